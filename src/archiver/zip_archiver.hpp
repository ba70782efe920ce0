// The archiver: packs folder trees into zip files (minizip's writer, fed by
// compressors on every core) and unpacks them (minizip's reader).
#pragma once

#include <string>
#include <vector>

#include "archiver/archiver.hpp"
#include "term/io.hpp"

namespace kestro::archiver {

class zipArchiver : public IArchiver {
 public:
  // Messages about unreadable ignore files go to io's standard output.
  explicit zipArchiver(term::IO& io = term::IO::System()) : io_(io) {}

  // Packs the sources (files or whole folder trees) into a new zip file at
  // destination, after the extra files. Folder entries end in "/" and are
  // stored; files are deflated at level 6 (what does not compress as stored
  // deflate blocks), on every core. Each entry keeps the modification
  // time and permission bits of what it was made from. Paths matched by the
  // ignore files named ignoreFileName, and base names equal to excludedName,
  // are left out; so is the destination itself when it lies in a source.
  Err Archive(const std::vector<std::string>& sources, const std::string& destination,
              const std::string& ignoreFileName, const std::string& excludedName,
              const std::vector<std::string>& extraFiles) override;

  // What Archive would pack, by the same walk with a listing in place of
  // the writer: each file opened once, as the packer opens it, for its size
  // (a file removed meanwhile is named on standard error and left out, as
  // Archive leaves it out).
  Result<std::vector<ListedEntry>> List(const std::vector<std::string>& sources, const std::string& ignoreFileName,
                                        const std::string& excludedName,
                                        const std::vector<std::string>& extraFiles) override;

  // Unpacks every entry below destination, refusing absolute names, names
  // that climb out of it, symbolic links, and paths that would pass through
  // a symbolic link already there.
  Err Extract(const std::string& archivePath, const std::string& destination) override;

 private:
  term::IO& io_;
};

}  // namespace kestro::archiver
