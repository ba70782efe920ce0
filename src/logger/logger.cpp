#include "logger/logger.hpp"

#include <filesystem>
#include <iostream>

#include "platform/platform.hpp"

namespace kestro::logger {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

std::string Dump(const ordered& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AddFields(ordered& rec, const Fields& fields) {
  if (!fields.is_object()) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) rec[it.key()] = it.value();
}

std::string RotatedName() { return std::string(kRotatedPrefix) + platform::NowForFileName() + ".log"; }

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// Opens (for the caller to append) the log file when logging is on, rotating
// it first when it grew past the threshold. Returns the path, or empty.
std::string Validate2MB() {
  std::string path;
  if (GetKestroLogIfExist(path) || path.empty()) return "";
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > kRotateThreshold) CreateNewKestroLogFile();
  return path;
}

void Write(const std::string& path, const std::string& line) {
  if (Err e = platform::AppendWhole(path, line, 0644)) std::cout << "error open file " << e->Error() << std::flush;
}

}  // namespace

std::string ShortFunctionName(std::string_view pretty) {
  // Drop the parameter list, then the return type and qualification.
  size_t paren = pretty.find('(');
  std::string_view head = pretty.substr(0, paren);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  size_t colon = head.rfind("::");
  if (colon != std::string_view::npos) head = head.substr(colon + 2);
  size_t dot = head.rfind('.');
  if (dot != std::string_view::npos) head = head.substr(dot + 1);
  return std::string(head);
}

std::string FormatInfo(std::string_view message, const Fields& fields, const std::string& time) {
  ordered rec;
  rec["level"] = "info";
  AddFields(rec, fields);
  rec["time"] = time;
  if (!message.empty()) rec["message"] = std::string(message);
  return Dump(rec) + "\n";
}

std::string FormatError(std::string_view action, const Err& err, const Fields& fields, const std::string& file,
                        const std::string& function, const std::string& time) {
  ordered rec;
  rec["level"] = "error";
  rec["action"] = std::string(action);
  rec["filename"] = file;
  rec["function"] = function;
  AddFields(rec, fields);
  if (err) rec["error"] = err->Error();
  rec["time"] = time;
  return Dump(rec) + "\n";
}

void Info(std::string_view message, const Fields& fields) {
  std::string path = Validate2MB();
  if (path.empty()) return;
  Write(path, FormatInfo(message, fields, platform::NowRFC3339()));
}

void Error(std::string_view action, const Err& err, const Fields& fields, SourceLocation loc) {
  std::string path = Validate2MB();
  if (path.empty()) return;
  std::string file = loc.file_name() ? fs::path(loc.file_name()).filename().string() : "";
  std::string function = loc.function_name() ? ShortFunctionName(loc.function_name()) : "";
  Write(path, FormatError(action, err, fields, file, function, platform::NowRFC3339()));
}

Err createOrGetBaseDir(std::string& out) {
  std::string home;
  if (Err e = platform::HomeDir(home)) {
    std::cout << "error get user home dir " << e->Error() << std::flush;
    return model::Errorf("error get user home dir {}", e);
  }
  std::string dir = (fs::path(home) / ".kestro").string();
  if (!Exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      std::string cause = fmt::format("mkdir {}: {}", dir, ec.message());
      std::cout << "error create folder " << cause << std::flush;
      return model::Errorf("error create folder {}", cause);
    }
  }
  out = dir;
  return nullptr;
}

std::string GetBaseDir() {
  std::string home;
  if (Err e = platform::HomeDir(home)) {
    std::cout << "error get user home dir " << e->Error() << std::flush;
    return "";
  }
  return (fs::path(home) / ".kestro").string();
}

Err GetKestroLogIfExist(std::string& path) {
  path.clear();
  std::string dir;
  if (Err e = createOrGetBaseDir(dir)) return e;
  std::string p = (fs::path(dir) / kLogFileName).string();
  if (Exists(p)) path = p;
  return nullptr;
}

static Err CreateEmpty(const std::string& p) {
  std::FILE* f = std::fopen(p.c_str(), "w+");
  if (!f) return model::Errorf("open {}: {}", p, platform::LastErrorText());
  std::fclose(f);
  return nullptr;
}

void CreateNewKestroLogFile() {
  std::string dir;
  if (createOrGetBaseDir(dir)) return;
  std::string cur = (fs::path(dir) / kLogFileName).string();
  std::error_code ec;
  fs::rename(cur, fs::path(dir) / RotatedName(), ec);
  if (ec) {
    std::cout << "error rename file " << fmt::format("rename {}: {}", cur, ec.message()) << std::flush;
    return;
  }
  if (!Exists(cur)) {
    if (Err e = CreateEmpty(cur)) Error("Error creating logger file", e);
  }
}

void DisableLogger() {
  std::string dir;
  if (createOrGetBaseDir(dir)) return;
  std::string cur = (fs::path(dir) / kLogFileName).string();
  if (!Exists(cur)) return;
  std::error_code ec;
  fs::rename(cur, fs::path(dir) / RotatedName(), ec);
  if (ec) std::cout << "error rename file " << fmt::format("rename {}: {}", cur, ec.message()) << std::flush;
}

Err CreateKestroLogFileIfNotExist() {
  std::string dir;
  if (Err e = createOrGetBaseDir(dir)) return e;
  std::string cur = (fs::path(dir) / kLogFileName).string();
  if (!Exists(cur)) {
    if (Err e = CreateEmpty(cur)) {
      Error("Error creating config file", e);
      return e;
    }
  }
  return nullptr;
}

}  // namespace kestro::logger
