// Running a helper program directly (no shell), with its output captured and
// a time limit, for tools such as an AWS credential_process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "model/errors.hpp"

namespace kestro::platform {

struct ProcessResult {
  int exitCode = -1;      // the exit status, or -1 when it did not exit normally
  bool timedOut = false;  // killed because the time limit passed
  bool outTooLarge = false;
  std::string out;  // standard output, up to maxOut bytes
  std::string err;  // standard error, up to 64 KiB
};

// Runs argv[0] (looked up on PATH when it has no slash) with the given
// arguments, standard input empty, and waits at most `timeout`. Past the time
// limit, or past maxOut bytes of output, the program and its process group
// are killed. An error only when the program could not be started.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 size_t maxOut);

// Ends this process at once with the status: no exit handlers, no library
// clean-up. The caller has flushed what must reach the user.
[[noreturn]] void EndProcess(int status);

}  // namespace kestro::platform
