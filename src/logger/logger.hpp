// The local diagnostic log: JSON lines in ~/.kestro/kestro-cli.log, rotated
// past 2 MiB. Logging is on exactly while the log file exists.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include "logger/source_location.hpp"

#include "model/errors.hpp"

namespace kestro::logger {

// A field map: a JSON object (keys come out sorted), or null for none.
using Fields = nlohmann::json;

inline constexpr std::uintmax_t kRotateThreshold = 2097152;
inline constexpr const char* kLogFileName = "kestro-cli.log";
inline constexpr const char* kRotatedPrefix = "kestro-cli-by-";

void Info(std::string_view message, const Fields& fields = nullptr);
void Error(std::string_view action, const Err& err = nullptr, const Fields& fields = nullptr,
           SourceLocation loc = SourceLocation::current());
// An information record with one field whose value is the JSON text that
// `append` adds to the line, called only when the record is written: for a
// value that would take much memory as a document (a whole answer). It may
// hand what it has made to flush now and then, which writes it out and
// empties the text, so the record is never whole in memory.
using AppendJSON = std::function<void(std::string& text, const std::function<void(std::string& text)>& flush)>;
void InfoJSON(std::string_view message, std::string_view key, const AppendJSON& append);

// Where the records go instead of the log file, whether or not it exists: a
// test's capture. An empty sink gives them back to the file.
using Sink = std::function<void(const std::string& line)>;
void SetSink(Sink sink);
// The time stamp of the records ("2006-01-02T15:04:05Z07:00"); an empty clock
// gives back the system's.
using Clock = std::function<std::string()>;
void SetClock(Clock clock);

Err CreateKestroLogFileIfNotExist();
void DisableLogger();
// The settings folder's path without creating it; empty when the home folder is unknown.
std::string GetBaseDir();
// The log file's path; empty when there is none.
Result<std::string> GetKestroLogIfExist();
void CreateNewKestroLogFile();
Result<std::string> createOrGetBaseDir();

// Exposed for tests: the record lines exactly as written.
std::string FormatInfo(std::string_view message, const Fields& fields, const std::string& time);
std::string FormatInfoJSON(std::string_view message, std::string_view key, const AppendJSON& append,
                           const std::string& time);
std::string FormatError(std::string_view action, const Err& err, const Fields& fields, const std::string& file,
                        const std::string& function, const std::string& time);
// "void kestro::x::Foo(int)" -> "Foo"
std::string ShortFunctionName(std::string_view pretty);

}  // namespace kestro::logger
