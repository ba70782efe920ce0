#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "platform/windows_text.hpp"

namespace kestro::platform {

using win::Handle;

namespace {

constexpr size_t kMaxErr = 64 * 1024;

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 size_t maxOut) {
  ProcessResult res;
  if (argv.empty() || argv[0].empty()) return Fail(model::New("no program to run"));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outR, outW, errR, errW, nul;
  if (!CreatePipe(&outR.h, &outW.h, &inherit, 0) || !CreatePipe(&errR.h, &errW.h, &inherit, 0))
    return Fail(model::Errorf("pipe: {}", win::LastError()));
  // Only the child's ends are inherited.
  SetHandleInformation(outR.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR.h, HANDLE_FLAG_INHERIT, 0);
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  // A job holds the program and whatever it starts, so a time-out ends them all.
  Handle job;
  job.h = CreateJobObjectW(nullptr, nullptr);
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }

  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += win::QuoteArg(win::Wide(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = outW.h;
  si.hStdError = errW.h;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return Fail(model::Errorf("start {}: {}", argv[0], win::LastError()));
  Handle proc, thread;
  proc.h = pi.hProcess;
  thread.h = pi.hThread;
  if (job.h) AssignProcessToJobObject(job.h, proc.h);
  ResumeThread(thread.h);
  outW.Close();
  errW.Close();

  std::mutex mu;
  bool tooLarge = false;
  auto reader = [&](HANDLE h, bool isOut) {
    char buf[8192];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> lk(mu);
      if (isOut) {
        if (res.out.size() + got > maxOut) {
          tooLarge = true;
        } else {
          res.out.append(buf, got);
        }
      } else if (res.err.size() < kMaxErr) {
        res.err.append(buf, std::min<size_t>(got, kMaxErr - res.err.size()));
      }
    }
  };
  std::thread outThread(reader, outR.h, true), errThread(reader, errR.h, false);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (true) {
    DWORD w = WaitForSingleObject(proc.h, 50);
    {
      std::lock_guard<std::mutex> lk(mu);
      if (tooLarge) res.outTooLarge = true;
    }
    if (res.outTooLarge || (w == WAIT_TIMEOUT && std::chrono::steady_clock::now() >= deadline)) {
      if (!res.outTooLarge) res.timedOut = true;
      if (job.h) TerminateJobObject(job.h, 1);
      TerminateProcess(proc.h, 1);
      killed = true;
      WaitForSingleObject(proc.h, INFINITE);
      break;
    }
    if (w != WAIT_TIMEOUT) break;
  }
  // Descendants that still hold the pipes end with the job.
  if (job.h) TerminateJobObject(job.h, 1);
  outThread.join();
  errThread.join();
  DWORD code = 0;
  if (!killed && GetExitCodeProcess(proc.h, &code)) res.exitCode = static_cast<int>(code);
  return res;
}

void EndProcess(int status) {
  // TerminateProcess, not ExitProcess (what _exit calls): the program has
  // nothing left to hand to a library at exit, and ExitProcess first runs
  // every DLL's detach code, which under wine can outlast the grace the
  // wine server gives an ended process before it kills it, so the caller
  // would see a kill signal instead of the status.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace kestro::platform
#endif
