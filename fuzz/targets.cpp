/*
 * Runs the program's parsers, ignore matcher and zip extractor on arbitrary bytes. A target
 * returns 0 for input that the code rejects, and goes through Broken, which prints the case and
 * aborts, when a checked property fails. Some targets only have to survive the input, while others
 * compare two results, such as a document written twice or two ways of matching a path. Targets
 * that need two documents cut the input at its first NUL. State kept between calls is limited to
 * values built once, plus Extract's sandbox folder, which is emptied of its destination after a
 * run.
 */
#include "targets.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <string_view>

#include "archiver/gitignore.hpp"
#include "archiver/zip_archiver.hpp"
#include "auth/jwt.hpp"
#include "aws/client.hpp"
#include "aws/config.hpp"
#include "backend/backend.hpp"
#include "commands/root/command.hpp"
#include "config_manager/config_manager.hpp"
#include "config_manager/document.hpp"
#include "config_manager/json_text.hpp"
#include "config_manager/kestro_config.hpp"
#include "logger/logger.hpp"
#include "term/io.hpp"

namespace fs = std::filesystem;

namespace kestro::fuzz {

namespace {

std::string Text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Splits the input at its first NUL byte: two documents from one input.
std::pair<std::string, std::string> Halves(const uint8_t* data, size_t size) {
  // Only the first NUL splits: "a", NUL, "b", NUL, "c" gives "a" and a second part that still
  // holds the other NUL. Without one, the second part is empty.
  std::string all = Text(data, size);
  size_t nul = all.find('\0');
  if (nul == std::string::npos) return {all, ""};
  return {all.substr(0, nul), all.substr(nul + 1)};
}

// Aborting is what makes a fuzzer record the input as a crash. Because this never returns, callers
// may dereference a result right after a check such as "if (!again) Broken(...)".
[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Nothing the targets do may reach the user's log.
struct Quiet {
  Quiet() { logger::DisableLogger(); }
};
// The constructor does the work during static initialisation, so no target has to switch the
// logger off itself.
const Quiet quiet;

// A 1024-bit RSA key of the tests; the seed corpus holds a token it signed.
const char* kModulusHex =
    "BC79FFCBA2AC90E80535DCC9FB309E60C54CB5D94484F2FC6670DE9C67A964119B00C2C6D3A6ADD5296C6B74BB2EEDB238379BCCA967F6CEBCBBBFF4F84D98666C8363F09753E71243316D495067C65BE1209216A59E55C76553193E13D1E184F75BAFE80F578FE15DC3FF09AA30EF667E355A65C18DA88A44A930E623503CCB";

auth::jwt::RSAKey TestKey() {
  auth::jwt::RSAKey key;
  std::string hex = kModulusHex;
  // Two hex digits make one byte, most significant first: the leading "BC" becomes 188. The bound
  // i + 1 keeps substr on whole pairs.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) key.modulus.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  key.exponent = 65537;
  return key;
}

}  // namespace

int Settings(const uint8_t* data, size_t size) {
  auto doc = config_manager::ParseYAMLDocument(Text(data, size));
  if (!doc) return 0;
  // A document that does not decode as settings still goes on to the rewrite check, which needs
  // only the parsed document.
  if (auto env = config_manager::DecodeEnvConfig(*doc)) (void)env->GetStatusIntervalDuration();
  // What the store writes it must read back as the same document.
  std::string written = config_manager::EmitYAML(*doc);
  auto again = config_manager::ParseYAMLDocument(written);
  if (!again) Broken("written settings do not read back", written + "\n" + again.error()->Error());
  std::string rewritten = config_manager::EmitYAML(*again);
  // The two written texts are compared, not the input with the first: the input may use another
  // layout for the same document, but the emitter's own output must be stable.
  if (rewritten != written) Broken("settings change on a second rewrite", written + "\n----\n" + rewritten);
  return 0;
}

int Manifest(const uint8_t* data, size_t size) {
  auto doc = config_manager::ParseJSONDocument(Text(data, size));
  if (!doc) return 0;
  // Parsing, decoding and serialising may each refuse the input. The checks start only once a
  // record has produced its text, and from there each step has to succeed.
  auto cfg = config_manager::DecodeKestroConfig(*doc);
  if (!cfg) return 0;
  (void)cfg->IsValid();
  auto pretty = cfg->ToPrettyJson();
  if (!pretty) return 0;
  // The record form is itself a manifest that decodes to the same record.
  auto doc2 = config_manager::ParseJSONDocument(*pretty);
  if (!doc2) Broken("record form is not JSON", *pretty + "\n" + doc2.error()->Error());
  auto cfg2 = config_manager::DecodeKestroConfig(*doc2);
  if (!cfg2) Broken("record form does not decode", *pretty + "\n" + cfg2.error()->Error());
  auto pretty2 = cfg2->ToPrettyJson();
  // A failed second serialisation counts as broken too; value_or then supplies an empty text for
  // the report.
  if (!pretty2 || *pretty2 != *pretty)
    Broken("record form changes on a rewrite", *pretty + "\n----\n" + pretty2.value_or(""));
  return 0;
}

int KeySet(const uint8_t* data, size_t size) {
  // The false turns exceptions off, so malformed JSON comes back as a discarded value, tested
  // next, instead of throwing out of the target.
  nlohmann::json set = nlohmann::json::parse(Text(data, size), nullptr, false);
  if (set.is_discarded()) return 0;
  (void)auth::jwt::KeyFromSet(set);
  return 0;
}

int Token(const uint8_t* data, size_t size) {
  static const auth::jwt::RSAKey key = TestKey();
  // A fixed time keeps the outcome for an input the same on every run; with the real clock, a
  // stored token's time checks could change their result.
  static const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  std::string text = Text(data, size);
  (void)auth::jwt::VerifyToken(text, key, now);
  (void)auth::jwt::decodeBase64URL(text);
  return 0;
}

int PackageRef(const uint8_t* data, size_t size) {
  std::string ref = Text(data, size), name, version;
  commands::command::extractPackageAndVersion(ref, name, version);
  if (!version.empty()) {
    std::string tail = "@" + version;
    // The length is compared first because the sizes are unsigned: a tail longer than the
    // reference would wrap the subtraction. With version "1.2" the last four characters must be
    // "@1.2".
    if (ref.size() < tail.size() || ref.compare(ref.size() - tail.size(), tail.size(), tail) != 0)
      Broken("version is not the end of the reference", ref);
  }
  // An empty name passes, since find locates an empty string at position 0.
  if (ref.find(name) == std::string::npos) Broken("name is not part of the reference", ref);
  return 0;
}

int Properties(const uint8_t* data, size_t size) {
  std::istringstream in;
  std::ostringstream out, err;
  // In-memory streams keep prompts and output away from the real terminal. They and io are
  // declared before the command, so they outlive the pointer it holds.
  term::IO io(in, out, err, false, false, false);
  commands::command c;
  c.io = &io;
  c.cfgManager = std::make_unique<config_manager::vCfg>();
  if (auto props = c.getProperties("", Text(data, size))) {
    if (!props->is_object()) Broken("properties are not an object");
    (void)config_manager::DumpJSON(*props, 0);
  }
  return 0;
}

int ErrorBody(const uint8_t* data, size_t size) {
  (void)backend::DecodeStatusError(Text(data, size));
  return 0;
}

// Counted in slashes: a path with 16 is still checked against the definition, one with 17 is not.
constexpr long kMaxCheckedLevels = 16;

int GitIgnore(const uint8_t* data, size_t size) {
  auto [patterns, paths] = Halves(data, size);
  archiver::GitIgnore gi = archiver::GitIgnore::CompileText(patterns);
  // A view into paths, consumed line by line: "a\nb" yields "a" then "b", and a final newline adds
  // no empty path.
  std::string_view rest = paths;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view path = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The archive walk matches each entry alone, handing each folder's last
    // matching line down (LastMatchingLine with `after`); Matches and that
    // are held to their definition, the last line that matches the path or
    // a folder above it, on shallow paths only, where its cost stays small.
    for (bool isDir : {false, true}) {
      // Called before the filter below, so malformed and very deep paths still exercise the
      // matcher even though their result is not compared.
      bool matches = gi.Matches(path, isDir);
      // Held only for paths the archiver forms: no empty element.
      bool clean = !path.empty() && path.front() != '/' && path.back() != '/' && path.find("//") == std::string_view::npos;
      if (!clean || std::count(path.begin(), path.end(), '/') > kMaxCheckedLevels) continue;
      int line = -1;
      for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1)) {
        std::string_view folder = path.substr(0, pos);
        line = std::max(line, gi.LastMatchingLine(folder, true));
        // The walk leaves an ignored folder alone only when nothing below it can come back.
        if (gi.Ignores(line) && !gi.MayReincludeBelow(folder, line) && !matches)
          Broken("a path below a folder the walk passes over is not ignored", std::string(path));
      }
      line = std::max(line, gi.LastMatchingLine(path, isDir));
      if (matches != gi.Ignores(line)) Broken("Matches differs from the last line matching its folders and it", std::string(path));
    }
  }
  // Reuses the pattern half for the bare matcher: its first line is one argument and the remainder
  // the other, so "a*\nabc" passes "a*" and "abc".
  size_t nl = patterns.find('\n');
  (void)archiver::WildMatch(patterns.substr(0, nl), nl == std::string::npos ? "" : patterns.substr(nl + 1), true);
  return 0;
}

int Extract(const uint8_t* data, size_t size) {
  // A sandbox of its own: the archive and the destination side by side, so
  // anything written beside the destination shows up.
  static const fs::path sandbox = [] {
    // Built once per process, with the process id keeping parallel fuzzers apart. The extra "jail"
    // level gives a parent folder that should hold nothing else, which the escape check further
    // down relies on.
    const char* tmp = std::getenv("TMPDIR");
    fs::path p = fs::path(tmp && *tmp ? tmp : "/tmp") / ("kestro-fuzz-extract-" + std::to_string(::getpid()));
    fs::create_directories(p / "jail");
    return p / "jail";
  }();
  const fs::path archive = sandbox / "in.zip", dest = sandbox / "out";
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::istringstream in;
  std::ostringstream out, err;
  term::IO io(in, out, err, false, false, false);
  archiver::zipArchiver z(io);
  // Every other input unpacks over a file of the user's.
  const bool existing = size % 2 == 1;
  // The parity of the input's length picks the case, so a given input replays the same way: 101
  // bytes meet an existing folder, 100 bytes none.
  if (existing) {
    fs::create_directories(dest);
    std::ofstream(dest / "keep.tf") << "kept";
  }
  Err failed = z.Extract(archive.string(), dest.string());
  std::error_code ec;
  // With an error code, a folder that cannot be opened yields an empty loop instead of an
  // exception. Only the archive and the destination may appear here.
  for (const auto& entry : fs::directory_iterator(sandbox, ec)) {
    if (entry.path() != archive && entry.path() != dest) Broken("extract wrote beside its destination", entry.path().string());
  }
  // All or nothing: a failed extraction leaves no trace, not even the
  // destination it would have made.
  if (failed && !existing && fs::exists(dest, ec)) Broken("a failed extract left its destination", model::Text(failed));
  if (failed && existing) {
    // The folder must list exactly keep.tf, with its content intact, so leftovers, a deletion and
    // an overwrite are all noticed.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dest, ec)) left.push_back(entry.path().filename().string());
    std::ifstream kept(dest / "keep.tf");
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    if (left != std::vector<std::string>{"keep.tf"} || text != "kept")
      Broken("a failed extract changed the destination", model::Text(failed));
  }
  // Catches an entry that climbed two levels, past the folder holding the destination.
  for (const auto& entry : fs::directory_iterator(sandbox.parent_path(), ec)) {
    if (entry.path() != sandbox) Broken("extract wrote outside its sandbox", entry.path().string());
  }
  if (fs::exists(dest, ec)) {
    for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Tested first, because is_directory and status follow a link and would describe its target.
      if (it->is_symlink(ec)) Broken("extract made a symbolic link", it->path().string());
      std::string base = it->path().filename().string();
      if (it->is_directory(ec) && !base.empty() && base[0] == '.') Broken("extract made a dot-folder", it->path().string());
      if (it->is_regular_file(ec)) {
        // One execute bit is enough to fail, whether for owner, group or others.
        if ((it->status(ec).permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
            fs::perms::none)
          Broken("extract made an executable file", it->path().string());
        if (base.rfind(".kestro-", 0) == 0) Broken("extract left a temporary file", it->path().string());
      }
    }
  }
  // The next input must start without a destination, or the check that a failed extract leaves
  // none would misfire. The archive stays, as the next run truncates it.
  fs::remove_all(dest, ec);
  return 0;
}

int AwsXml(const uint8_t* data, size_t size) {
  std::string body = Text(data, size);
  (void)aws::ParseErrorBody(body);
  // The same body is read as the answer to either action. A missing child gives an empty string
  // from pugixml, not null, so building the std::string is valid.
  for (const char* action : {"GetCallerIdentity", "CreateStack"}) {
    if (auto answer = aws::ParseAnswerBody(body, action)) {
      (void)std::string(answer->result.child_value("Arn"));
      (void)std::string(answer->result.child_value("StackId"));
    }
  }
  return 0;
}

int AwsConfig(const uint8_t* data, size_t size) {
  auto [config, credentials] = Halves(data, size);
  auto shared = aws::ParseSharedConfig(config, credentials);
  if (!shared) return 0;
  for (const char* profile : {"default", "dev"}) {
    // Input reaches the calls below only if it defines a profile named "default" or "dev".
    if (!shared->Has(profile)) continue;
    (void)aws::SplitCommandLine(shared->Get(profile, "credential_process"));
    (void)aws::ParseRFC3339(shared->Get(profile, "expiration"));
    (void)shared->Get(profile, "region");
  }
  return 0;
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<NamedTarget>& AllTargets() {
  static const std::vector<NamedTarget> all = {
      {"settings", Settings},     {"manifest", Manifest},     {"keyset", KeySet},        {"token", Token},
      {"package_ref", PackageRef}, {"properties", Properties}, {"error_body", ErrorBody}, {"gitignore", GitIgnore},
      {"extract", Extract},       {"aws_xml", AwsXml},        {"aws_config", AwsConfig},
  };
  return all;
}

}  // namespace kestro::fuzz
