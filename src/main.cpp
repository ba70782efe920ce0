// Start-up and shutdown of kestro: one process runs one command.
#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.hpp"
#include "archiver/zip_archiver.hpp"
#include "auth/auth.hpp"
#include "aws/aws.hpp"
#include "backend/service.hpp"
#include "browser/browser.hpp"
#include "cli/command.hpp"
#include "commands/lifecycle.hpp"
#include "commands/service.hpp"
#include "commands/startup.hpp"
#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "platform/cleanup.hpp"
#include "logger/logger.hpp"
#include "model/context.hpp"
#include "platform/platform.hpp"
#include "releases/release.hpp"
#include "telemetry/telemetry.hpp"
#include "term/io.hpp"

namespace {

using namespace kestro;

[[noreturn]] void Finish(int status) {
  platform::RunCleanups();
  platform::ExitNow(status);
}

// The final step of every way out that is not a command's own end. Each of
// them is a run that did not do what was asked: a failed start-up, or an
// interrupted or terminated command.
[[noreturn]] void FinalStep() {
  platform::RunCleanups();
  logger::Info("<<< finishing kestro");
  platform::ExitNow(1);
}

// Ctrl+C at a question leaves "^C" (or the question) where the cursor was;
// the shell's prompt then belongs on a line of its own. An animation that
// erased its frame meanwhile took the "^C" with it.
void EndTheLine(term::IO& io, bool caretShown, unsigned erasuresBefore) {
  if (!io.IsStdoutTTY()) return;
  if (io.MidLine() || (caretShown && io.Erasures() == erasuresBefore)) io.Print("\n");
}

}  // namespace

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
  // Signals wait for step 13; block them before any thread exists so every
  // thread inherits the mask and only the signal thread sees them.
  commands::command* ctxPtr = nullptr;
  std::atomic<bool> fromKeyboard{false};
  platform::HandleTerminationSignals([&](bool keyboard) {
    fromKeyboard = keyboard;
    lifecycle.Signal();
  });

  // 1. The first record; it also creates the settings folder.
  logger::Info(">>> starting kestro");

  // 2. The built-in configuration.
  config::Configs conf;
  config::Load(conf);

  // 3. The user settings.
  auto cfgManager = std::make_unique<config_manager::vCfg>();
  config_manager::EnvConfig env;
  if (Err e = cfgManager->ReadEnvConfig(env)) {
    logger::Error("GetEnvironmentConfig", e);
    std::cout << fmt::format("failed to read env config: {}\n", e);
    FinalStep();
  }

  // 4. Telemetry.
  std::unique_ptr<telemetry::IClient> client;
  if (env.Telemetry) {
    client = std::make_unique<telemetry::MixpanelClient>(conf.MixPanelConfig.ApiKey, conf.Services.MixpanelApiUrl,
                                                         conf.Version);
    logger::Info("Set up telemetry");
  }

  // 5. The log file.
  if (env.Log) {
    if (Err e = logger::CreateKestroLogFileIfNotExist()) {
      std::cout << fmt::format("Error create logger file: {}\n", e);
      FinalStep();
    }
    logger::Info("Log file exist");
  }

  // 6. The signed-in user.
  if (!env.UserID.empty()) {
    conf.SetUserID(env.UserID);
    logger::Info("set user id", {{"userID", env.UserID}});
  }

  // 7. The callback listen address.
  std::string port = env.Port.empty() ? conf.ServerPort : ":" + env.Port;
  logger::Info("set port for callback", {{"port", port}});

  // 8, 9. The services and the command service.
  commands::NewArgs na;
  na.conf = &conf;
  na.client = std::move(client);
  na.port = port;
  na.loginChan = &loginChan;
  na.apiServer = api::NewServer(port, &conf, cfgManager.get(), &loginChan);
  na.authService = std::make_unique<auth::authService>(cfgManager.get());
  na.browser = std::make_unique<browser::realBrowser>();
  na.awsSTSService = std::make_unique<aws::stsService>();
  na.awsCloudFormationService = std::make_unique<aws::cf>();
  na.archiverService = std::make_unique<archiver::zipArchiver>();
  na.release = std::make_unique<releases::Release>(&conf, cfgManager.get(), &term::IO::System());
  na.backendAPI = std::make_unique<backend::service>(&conf, env.Token, cfgManager.get());
  na.cfgManager = std::move(cfgManager);
  na.exitChan = &lifecycle;
  na.io = &term::IO::System();
  std::unique_ptr<commands::command> svc = commands::New(std::move(na));
  svc->osArgs = args;
  ctxPtr = svc.get();

  // 10. The command tree.
  svc->Attach();
  cli::Command* root = svc->RootCMD();

  // 11, 12. The version flag, help mode and the logo.
  bool versionFlag = false;
  if (commands::VersionFlagApplies(args)) {
    root->PersistentBoolVarP(&versionFlag, "version", "v", false, "Print kestro CLI version");
  }
  bool helpMode = commands::InHelpMode(args);
  if (commands::ShowsLogo(args)) std::cout << commands::kLogo << "\n" << std::flush;

  // 14. The worker runs the command tree.
  lifecycle.WorkerStarted();
  std::thread([&, root] {
    logger::Info("execute commands");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    cli::ExecResult r = cli::Execute(*root, rest, term::IO::System());
    std::cout.flush();
    std::cerr.flush();
    lifecycle.WorkerDone(r.status, r.helpOnly);
  }).detach();

  // 15, 16. Wait for the end of the run.
  bool signalled = false;
  int status = lifecycle.Wait(helpMode, signalled);
  if (signalled) {
    lifecycle.Close();
    loginChan.Close();
    if (ctxPtr) ctxPtr->ctx.Cancel();
    term::IO& io = term::IO::System();
    bool caretShown = fromKeyboard && io.IsStdoutTTY() && platform::TerminalEchoesControlKeys(1);
    unsigned erasures = io.Erasures();
    platform::RunCleanups();
    EndTheLine(io, caretShown, erasures);
    FinalStep();
  }
  Finish(status);
}
