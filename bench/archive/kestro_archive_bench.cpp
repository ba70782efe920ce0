// Drives the archiver without the command line, for timing and memory
// measurements:
//   kestro_archive_bench archive <source> <destination.zip> [ignoreFileName] [extraFile]
//   kestro_archive_bench extract <archive.zip> <destination>
// With BENCH_REPORT_MS set, prints the call's own wall time in milliseconds
// (without the process's start and end) on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archiver/zip_archiver.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kestro::platform::TuneAllocator();  // as the program does at start-up
  kestro::archiver::zipArchiver a;
  kestro::Err err;
  auto start = std::chrono::steady_clock::now();
  if (args.size() >= 3 && args.size() <= 5 && args[0] == "archive") {
    std::vector<std::string> extra;
    if (args.size() == 5) extra.push_back(args[4]);
    err = a.Archive({args[1]}, args[2], args.size() >= 4 ? args[3] : "", "", extra);
  } else if (args.size() == 3 && args[0] == "extract") {
    err = a.Extract(args[1], args[2]);
  } else {
    std::fprintf(stderr,
                 "usage: kestro_archive_bench archive <source> <destination.zip> [ignoreFileName] [extraFile]\n"
                 "       kestro_archive_bench extract <archive.zip> <destination>\n");
    return 2;
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  if (std::getenv("BENCH_REPORT_MS")) {
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", took.count());
  }
  return 0;
}
