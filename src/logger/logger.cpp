#include "logger/logger.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "platform/files.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"

namespace kestro::logger {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

std::string Dump(const ordered& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void AddFields(ordered& rec, const Fields& fields) {
  if (!fields.is_object()) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) rec[it.key()] = it.value();
}

// The log may hold property values and the error output of other programs:
// it is the user's alone, like the settings folder that holds it.
constexpr unsigned kLogMode = 0600;
constexpr unsigned kFolderMode = 0700;

// How long a rotation or `logger disable` waits for other kestro processes
// to let go of the settings folder, as long as a record waits for its turn.
constexpr std::chrono::seconds kRotationLockWait{2};

// Gives the log file the rotated name of the current time: moved there
// (keep == false), or linked there while an empty log takes its own name in
// one step (keep == true), so that a writer of another process never finds
// the log missing, which would read as logging switched off and drop its
// record. A rotated file of that name (a rotation and a `logger disable` in
// the same second) is never replaced: the name gets a number.
Err MoveAside(const std::string& dir, const std::string& cur, bool keep) {
  const std::string stem = std::string(kRotatedPrefix) + platform::NowForFileName();
  bool linking = keep;
  for (int n = 0; n < 1000; ++n) {
    // Appended piece by piece: GCC 12 warns (-Wstringop-overflow, a false
    // positive) when it inlines `"-" + std::to_string(n)`.
    std::string name = stem;
    if (n > 0) {
      name += '-';
      name += std::to_string(n);
    }
    name += ".log";
    std::string aside = (platform::FsPath(dir) / platform::FsPath(name)).string();
    if (linking) {
      Err e = platform::LinkNoReplace(cur, aside);
      if (platform::NameTaken(e)) continue;
      if (!e) {
        if (Err put = platform::WriteFileAtomic(cur, "", kLogMode)) {
          (void)platform::RemoveFile(aside);
          return put;
        }
        return nullptr;
      }
      // A file system without hard links: moved, then a new log is made.
      linking = false;
    }
    Err e = platform::RenameNoReplace(cur, aside);
    if (!platform::NameTaken(e)) return e;
  }
  return model::Errorf("rename {}: every rotated name of this second is taken", cur);
}

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(platform::FsPath(p), ec)) || fs::exists(platform::FsPath(p), ec);
}

// Opens (for the caller to append) the log file when logging is on, rotating
// it first when it grew past the threshold. Returns the path, or empty.
std::string Validate2MB() {
  auto found = GetKestroLogIfExist();
  if (!found || found->empty()) return "";
  const std::string& path = *found;
  std::error_code ec;
  auto size = fs::file_size(platform::FsPath(path), ec);
  if (!ec && size > kRotateThreshold) CreateNewKestroLogFile();
  return path;
}

// A full disk refuses every record of the run: say so once, not once a record.
std::atomic<bool> writeFailureShown{false};

// The log's own failures are told on standard output, each on a line of
// its own: without a line end, the command's next output ran on after it.
void Say(const std::string& what, const Err& e) { std::cout << what << " " << e->Error() << "\n" << std::flush; }

void Write(const std::string& path, const std::string& line) {
  if (Err e = platform::AppendWhole(path, line, kLogMode)) {
    if (!writeFailureShown.exchange(true)) Say("error open file", e);
  }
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

namespace {

// The line FormatInfo writes for one field, in three parts: what comes
// before the value, the value's text as it is made, what comes after.
std::string InfoJSONHead(std::string_view key) {
  std::string head;
  head.append("{\"level\":\"info\",").append(Dump(ordered(std::string(key)))).push_back(':');
  return head;
}

std::string InfoJSONTail(std::string_view message, const std::string& time) {
  std::string tail;
  tail.append(",\"time\":").append(Dump(ordered(time)));
  if (!message.empty()) tail.append(",\"message\":").append(Dump(ordered(std::string(message))));
  tail.append("}\n");
  return tail;
}

}  // namespace

std::string FormatInfoJSON(std::string_view message, std::string_view key, const AppendJSON& append,
                           const std::string& time) {
  std::string line = InfoJSONHead(key);
  append(line, [](std::string&) {});
  line += InfoJSONTail(message, time);
  return line;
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

namespace {

// A test's hold on the records; empty members: the log file and the system clock.
struct Capture {
  Sink sink;
  Clock clock;
  std::string Stamp() const { return clock ? clock() : platform::NowRFC3339(); }
};

std::mutex captureMu;
Capture capture;

// A copy: records come from several threads.
Capture CurrentCapture() {
  std::lock_guard<std::mutex> lk(captureMu);
  return capture;
}

}  // namespace

void SetSink(Sink s) {
  std::lock_guard<std::mutex> lk(captureMu);
  capture.sink = std::move(s);
}

void SetClock(Clock c) {
  std::lock_guard<std::mutex> lk(captureMu);
  capture.clock = std::move(c);
}

void Info(std::string_view message, const Fields& fields) {
  Capture c = CurrentCapture();
  if (c.sink) return c.sink(FormatInfo(message, fields, c.Stamp()));
  std::string path = Validate2MB();
  if (path.empty()) return;
  Write(path, FormatInfo(message, fields, c.Stamp()));
}

void InfoJSON(std::string_view message, std::string_view key, const AppendJSON& append) {
  Capture c = CurrentCapture();
  if (c.sink) return c.sink(FormatInfoJSON(message, key, append, c.Stamp()));
  std::string path = Validate2MB();
  if (path.empty()) return;
  const std::string time = c.Stamp();
  // Written as it is made, each piece at once, the record still appended
  // whole or not at all.
  Err e = platform::AppendWholeFrom(
      path,
      [&](const platform::AppendPiece& put) {
        std::string text = InfoJSONHead(key);
        bool going = true;
        append(text, [&](std::string& piece) {
          if (going) going = put(piece);
          piece.clear();
        });
        text += InfoJSONTail(message, time);
        if (going) put(text);
      },
      kLogMode);
  if (e && !writeFailureShown.exchange(true)) Say("error open file", e);
}

void Error(std::string_view action, const Err& err, const Fields& fields, SourceLocation loc) {
  Capture c = CurrentCapture();
  std::string path = c.sink ? std::string() : Validate2MB();
  if (!c.sink && path.empty()) return;
  std::string file = loc.file_name() ? fs::path(loc.file_name()).filename().string() : "";
  std::string function = loc.function_name() ? ShortFunctionName(loc.function_name()) : "";
  std::string line = FormatError(action, err, fields, file, function, c.Stamp());
  if (c.sink) return c.sink(line);
  Write(path, line);
}

Result<std::string> createOrGetBaseDir() {
  auto home = platform::HomeDir();
  if (!home) {
    Say("error get user home dir", home.error());
    return Fail(model::Errorf("error get user home dir {}", home.error()));
  }
  std::string dir = (platform::FsPath(*home) / ".kestro").string();
  if (!Exists(dir)) {
    // The home folder's own missing parents as any folder; the settings
    // folder for its owner alone (it holds the token and the log).
    std::error_code ec;
    fs::create_directories(platform::FsPath(dir).parent_path(), ec);
    Err made = ec ? model::Errorf("mkdir {}: {}", platform::FsPath(dir).parent_path().string(), platform::ErrorText(ec))
                  : platform::MakeDir(dir, kFolderMode);
    if (made) {
      Say("error create folder", made);
      return Fail(model::Errorf("error create folder {}", made));
    }
  }
  return dir;
}

std::string GetBaseDir() {
  auto home = platform::HomeDir();
  if (!home) {
    Say("error get user home dir", home.error());
    return "";
  }
  return (platform::FsPath(*home) / ".kestro").string();
}

Result<std::string> GetKestroLogIfExist() {
  auto dir = createOrGetBaseDir();
  if (!dir) return dir;
  std::string p = (platform::FsPath(*dir) / kLogFileName).string();
  return Exists(p) ? p : std::string();
}

// Creates the log file empty (it is only called when the file is missing)
// with the log's mode; appending nothing creates it.
static Err CreateEmpty(const std::string& p) { return platform::AppendWhole(p, "", kLogMode); }

void CreateNewKestroLogFile() {
  auto base = createOrGetBaseDir();
  if (!base) return;
  const std::string& dir = *base;
  std::string cur = (platform::FsPath(dir) / kLogFileName).string();
  // Runs side by side all find the log grown past the threshold: one of
  // them rotates it, under the lock the settings folder's changes share,
  // and the others find it small again under that lock. A lock held this
  // long is no rotation: the record goes to the log as it is, and a later
  // one rotates it.
  auto lock = platform::LockFolder(dir, kRotationLockWait);
  if (!lock) return;
  std::error_code ec;
  auto size = fs::file_size(platform::FsPath(cur), ec);
  if (ec || size <= kRotateThreshold) return;
  if (Err e = MoveAside(dir, cur, true)) {
    Say("error rename file", e);
    return;
  }
  if (!Exists(cur)) {
    if (Err e = CreateEmpty(cur)) Error("Error creating logger file", e);
  }
}

void DisableLogger() {
  auto base = createOrGetBaseDir();
  if (!base) return;
  const std::string& dir = *base;
  std::string cur = (platform::FsPath(dir) / kLogFileName).string();
  // Not in the middle of another run's rotation, which would put a new log
  // back in place after this one moved it aside.
  auto lock = platform::LockFolder(dir, kRotationLockWait);
  if (!Exists(cur)) return;
  if (Err e = MoveAside(dir, cur, false)) Say("error rename file", e);
}

Err CreateKestroLogFileIfNotExist() {
  auto dir = createOrGetBaseDir();
  if (!dir) return dir.error();
  std::string cur = (platform::FsPath(*dir) / kLogFileName).string();
  if (!Exists(cur)) {
    if (Err e = CreateEmpty(cur)) {
      Error("Error creating config file", e);
      return e;
    }
  }
  return nullptr;
}

}  // namespace kestro::logger
