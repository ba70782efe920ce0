// Start-up and shutdown of kestro: one process runs one command.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.hpp"
#include "commands/cmdutil/lifecycle.hpp"
#include "commands/root/run.hpp"
#include "logger/logger.hpp"
#include "model/context.hpp"
#include "platform/platform.hpp"
#include "term/io.hpp"

using namespace kestro;

// main never returns: every way out ends the process through ExitNow, so its
// locals outlive every thread that points at them (the signal thread, the
// worker, the callback server).
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.push_back("kestro");
  std::ios::sync_with_stdio(true);
  platform::StartUp();
  platform::TuneAllocator();

  commands::Lifecycle lifecycle;
  model::Channel loginChan;
  // Signals are blocked before any thread exists, so every thread inherits
  // the mask and only the signal thread sees them.
  commands::command* ctxPtr = nullptr;
  std::atomic<bool> fromKeyboard{false};
  platform::HandleTerminationSignals([&](bool keyboard) {
    fromKeyboard = keyboard;
    lifecycle.Signal();
  });

  commands::RunSettings settings;
  if (!commands::ReadRunSettings(settings)) commands::FinalStep();
  term::IO& io = term::IO::System();
  std::unique_ptr<commands::command> svc = commands::NewRun(settings, lifecycle, loginChan, io);
  svc->osArgs = args;
  ctxPtr = svc.get();
  cli::Command* root = svc->RootCMD();
  bool versionFlag = false;
  bool helpMode = commands::ApplyStartupRules(*root, args, versionFlag, std::cout);

  // The worker runs the command tree; this thread waits for the end of the run.
  lifecycle.WorkerStarted();
  std::thread([&, root] {
    logger::Info("execute commands");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    cli::ExecResult r = cli::Execute(*root, rest, io);
    std::cout.flush();
    std::cerr.flush();
    lifecycle.WorkerDone(r.status, r.helpOnly);
    // The main thread ends the process now; this thread waits for that
    // instead of ending on its own. Under wine a thread that is still
    // tearing itself down when the process ends can crash it (SIGSEGV in
    // wine's own code, after all output was written), and the caller sees a
    // signal in place of the status the run decided.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }).detach();

  bool signalled = false;
  int status = lifecycle.Wait(helpMode, signalled);
  if (signalled) commands::EndOnSignal(lifecycle, loginChan, ctxPtr, io, fromKeyboard);
  commands::Finish(status);
}
