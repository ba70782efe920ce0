// Packing a project into a zip archive and unpacking archives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/errors.hpp"

namespace kestro::archiver {

// One entry of the archive that Archive would write: its name there (a
// folder's ends in "/") and, for a file, its size as it is now.
struct ListedEntry {
  std::string name;
  std::uint64_t size = 0;
  bool folder = false;
};

class IArchiver {
 public:
  virtual ~IArchiver() = default;
  virtual Err Archive(const std::vector<std::string>& sources, const std::string& destination,
                      const std::string& ignoreFileName, const std::string& excludedName,
                      const std::vector<std::string>& extraFiles) = 0;
  // The entries Archive would write from the same arguments, in its order:
  // the same walk, links and ignore rules. Nothing is written.
  virtual Result<std::vector<ListedEntry>> List(const std::vector<std::string>& sources,
                                                const std::string& ignoreFileName, const std::string& excludedName,
                                                const std::vector<std::string>& extraFiles) = 0;
  virtual Err Extract(const std::string& archivePath, const std::string& destination) = 0;
};

}  // namespace kestro::archiver
