// Path forms and zip attribute bits shared by the archive writer and the
// extractor.
#pragma once

#include <string>

namespace kestro::archiver::detail {

// Unix file type bits and MS-DOS attributes of the external attributes.
constexpr unsigned kTypeMask = 0170000, kTypeDir = 0040000, kTypeFile = 0100000, kTypeLink = 0120000;
constexpr unsigned kDosReadOnly = 0x01, kDosDir = 0x10;

// Absolute, with "." and ".." resolved lexically, "/" as the separator on
// every platform (Windows takes it too) and no trailing separator: the one
// form in which the walks, the ignore map and the destination meet.
std::string AbsoluteClean(const std::string& p);
std::string Parent(const std::string& p);
std::string Base(const std::string& p);
std::string Join(const std::string& dir, const std::string& name);

}  // namespace kestro::archiver::detail
