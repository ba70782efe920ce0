// Packing a project into a zip archive and unpacking archives.
#pragma once

#include <string>
#include <vector>

#include "model/errors.hpp"

namespace kestro::archiver {

class IArchiver {
 public:
  virtual ~IArchiver() = default;
  virtual Err Archive(const std::vector<std::string>& sources, const std::string& destination,
                      const std::string& ignoreFileName, const std::string& excludedName,
                      const std::vector<std::string>& extraFiles) = 0;
  virtual Err Extract(const std::string& archivePath, const std::string& destination) = 0;
};

}  // namespace kestro::archiver
