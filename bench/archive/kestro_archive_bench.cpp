// Drives the archiver without the command line, for timing and memory
// measurements:
//   kestro_archive_bench archive <source> <destination.zip> [ignoreFileName] [extraFile]
//   kestro_archive_bench extract <archive.zip> <destination>
#include <cstdio>
#include <string>
#include <vector>

#include "archiver/zip_archiver.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kestro::platform::TuneAllocator();  // as the program does at start-up
  kestro::archiver::zipArchiver a;
  kestro::Err err;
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
  return 0;
}
