/*
 * Turns the environment, two INI-style files and, where a profile asks for them, a child process
 * or STS requests into one Config with region, profile name and credentials. LoadDefaultConfig
 * drives it: it loads and parses both files, picks the profile, settles the region, then takes
 * keys from the environment or hands over to a Resolver. The Resolver follows source_profile links
 * down to a profile with credentials of its own and assumes the roles on the way back up. The
 * region has to be settled first because the STS clients use it. A source that is chosen and then
 * fails ends the load; no other is tried instead.
 */
#include "aws/config.hpp"

#include "util/strings.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs_path.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "util/nesting.hpp"

namespace kestro::aws {

namespace fs = std::filesystem;

namespace {

// ReadFileIfExists allocates this much plus one byte for each file it opens, so raising it costs
// memory even when the files are small.
constexpr size_t kMaxSharedFile = 4 * 1024 * 1024;
// Process reports this limit as the fixed text "1 MiB"; change both together.
constexpr size_t kMaxProcessOutput = 1024 * 1024;

// Unset and set-but-empty look the same to callers, so AWS_REGION="" falls through to
// AWS_DEFAULT_REGION.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\f' || s[b] == '\v')) ++b;
  // For a text of white space only, b has already reached e, so this loop does not run and the
  // result is empty.
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == '\f' ||
                   s[e - 1] == '\v'))
    --e;
  return std::string(s.substr(b, e - b));
}

// A value's comment: '#' or ';' after white space.
std::string StripInlineComment(const std::string& v) {
  // Starts at 1 because the character before the mark is tested. "abc #x" becomes "abc", while
  // "abc#x" and a value that begins with '#' stay whole.
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '#' || v[i] == ';') && (v[i - 1] == ' ' || v[i - 1] == '\t')) return Trim(v.substr(0, i));
  }
  return v;
}

// Only "~" itself and "~/..." are expanded; "~user/x" stays as written. Dropping just the tilde
// keeps the slash, so "~/x" with home "/home/a" gives "/home/a/x". Without a home folder the path
// is returned unchanged.
std::string ExpandHome(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    if (auto home = platform::HomeDir()) return *home + path.substr(1);
  }
  return path;
}

// The file's text; empty when nothing is there.
Result<std::string> ReadFileIfExists(const std::string& path) {
  std::error_code ec;
  // With ec given, status reports a failure there instead of throwing; such a failure is treated
  // like a missing file.
  auto st = fs::status(platform::FsPath(path), ec);
  if (ec || st.type() == fs::file_type::not_found) return std::string();
  // On some platforms a directory can be opened as a stream and only the read fails, which would
  // look like an empty file; hence the explicit test.
  if (st.type() == fs::file_type::directory) {
    return Fail(
        ClientError("SharedConfigLoadError", "failed to load shared config file, " + path + ": is a directory"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(ClientError("SharedConfigLoadError",
                            "failed to load shared config file, " + path + ": " + platform::LastErrorText()));
  }
  // At most one byte past the limit is read: a file that never ends (a
  // device named by AWS_CONFIG_FILE) is refused, not read into memory.
  std::string text(kMaxSharedFile + 1, '\0');
  // An ordinary file is shorter than the buffer, so read sets the fail bit at its end. gcount, not
  // the stream state, tells how much arrived. Exactly kMaxSharedFile bytes are accepted, one more
  // is refused.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxSharedFile) {
    return Fail(
        ClientError("SharedConfigLoadError", "failed to load shared config file, " + path + ": file too large"));
  }
  return text;
}

// The region goes into the client's configuration and from there into endpoints, so characters
// such as '/', '.' or ':' are kept out. "us-east-1" passes; "US-East-1" and an empty text do not.
bool ValidRegion(const std::string& r) {
  if (r.empty() || r.size() > 64) return false;
  for (unsigned char c : r) {
    if (!(std::islower(c) || std::isdigit(c) || c == '-')) return false;
  }
  return true;
}

// The profile a config-file section names, as the AWS CLI reads it:
// "default", or a section beginning with "profile" that splits, as a shell
// splits words, into exactly two ("profile \"my dev\"" names my dev).
// sso-session, services and stray sections name none.
std::string ConfigProfileName(const std::string& section) {
  if (section == "default") return section;
  if (section.rfind("profile", 0) != 0) return "";
  // A section that cannot be split, such as one with an unclosed quote, is ignored and does not
  // fail the load. So is "profile my dev" without quotes, which gives three words.
  auto words = SplitCommandLine(section);
  if (!words || words->size() != 2) return "";
  return (*words)[1];
}

// Finds the credentials of one profile for a single load. It borrows sc and opts, which must
// outlive it, and uses the one region for every STS request, whichever profile of the chain the
// request is for.
struct Resolver {
  const SharedConfig& sc;
  const LoadOptions& opts;
  std::string region;

  // The key pair of a section; nothing unless both keys are there.
  std::optional<Credentials> StaticKeys(const std::map<std::string, std::string>* p, const std::string& source) const {
    if (!p) return std::nullopt;
    auto id = p->find("aws_access_key_id");
    auto secret = p->find("aws_secret_access_key");
    // An empty value counts as a missing key. Both keys come from the same section, so an ID from
    // one file is never paired with a secret from the other.
    if (id == p->end() || secret == p->end() || id->second.empty() || secret->second.empty()) return std::nullopt;
    Credentials out;
    out.AccessKeyID = id->second;
    out.SecretAccessKey = secret->second;
    if (auto tok = p->find("aws_session_token"); tok != p->end()) out.SessionToken = tok->second;
    out.Source = source;
    return out;
  }

  // The pointer leads into sc's own map: null when the section is absent, otherwise valid as long
  // as sc is left unchanged.
  const std::map<std::string, std::string>* CredSection(const std::string& name) const {
    auto it = sc.credentialsProfiles.find(name);
    return it == sc.credentialsProfiles.end() ? nullptr : &it->second;
  }
  const std::map<std::string, std::string>* ConfigSection(const std::string& name) const {
    auto it = sc.configProfiles.find(name);
    return it == sc.configProfiles.end() ? nullptr : &it->second;
  }

  bool HasKey(const std::string& name, const char* key) const {
    for (const auto* section : {CredSection(name), ConfigSection(name)}) {
      // Presence is enough here: a key with an empty value counts, unlike in StaticKeys.
      if (section && section->count(key)) return true;
    }
    return false;
  }
  // Either key of a pair, as the AWS CLI tests it before it takes a source
  // profile's own keys over its role.
  bool HasStaticKey(const std::string& name) const {
    return HasKey(name, "aws_access_key_id") || HasKey(name, "aws_secret_access_key");
  }

  // Gives back the bare error value, so a method can return it directly whatever its Result holds.
  static tl::unexpected<Err> Invalid(const std::string& message) {
    return Fail(ClientError("InvalidConfigError", message));
  }

  // The profile's own credentials: static keys of the credentials file, a
  // credential_process, static keys of the config file.
  Result<Credentials> Own(const std::string& name) {
    if (auto keys = StaticKeys(CredSection(name), "profile " + name)) return *keys;
    std::string process = sc.Get(name, "credential_process");
    // A full key pair in the credentials file has already won by now, so the command is not run
    // needlessly. Once a command is set its outcome is final: if it fails, the config file's keys
    // are not tried.
    if (!process.empty()) return Process(name, process);
    if (auto keys = StaticKeys(ConfigSection(name), "profile " + name)) return *keys;
    return Fail(ClientError("NoCredentialProviders", "no AWS credentials in profile [" + name + "] of " +
                                                         sc.credentialsPath + " or " + sc.configPath));
  }

  // The profile selected resolves its role first; a profile reached as a
  // source_profile uses its own keys when it has any and its role only
  // otherwise, as the AWS CLI does. Every profile of a chain is checked
  // before the first AssumeRole is sent.
  // `visited` holds the profiles of the chain so far, to find a loop.
  Result<Credentials> Resolve(const std::string& name, std::vector<std::string>& visited, bool asSource = false) {
    // Pushed before any check, so the last entry is this profile and, when asSource is set, the
    // one before it is the profile that named it as its source.
    visited.push_back(name);
    std::string roleArn = sc.Get(name, "role_arn");
    // A profile with both role_arn and keys assumes its role when selected, but uses its keys when
    // reached as a source. A single key of the pair is enough to skip the role; Own then decides
    // whether usable credentials exist.
    if (roleArn.empty() || (asSource && HasStaticKey(name))) {
      auto own = Own(name);
      // Only the "nothing found" error is reworded to name the profile that points here. Others,
      // such as CredentialProcessError, keep their code and text.
      if (!own && asSource && ErrorCode(own.error()) == "NoCredentialProviders") {
        return Invalid("source_profile [" + name + "] of profile [" + visited[visited.size() - 2] +
                       "] has no credentials");
      }
      return own;
    }
    if (!sc.Get(name, "mfa_serial").empty()) {
      return Invalid("profile [" + name +
                     "] needs a multi-factor authentication code (mfa_serial), which kestro cannot ask for; use a "
                     "profile without mfa_serial");
    }
    std::string duration = sc.Get(name, "duration_seconds");
    if (!duration.empty()) {
      // At most six characters, all digits: "3600" passes, "1h" and "1000000" do not. Testing it
      // here finds a bad value before any request is sent; AssumeRole later sends the text as it
      // stands.
      bool digits = duration.size() < 7;
      for (unsigned char c : duration) digits = digits && std::isdigit(c);
      if (!digits) return Invalid("profile [" + name + "]: duration_seconds must be a number of seconds");
    }
    std::string source = sc.Get(name, "source_profile");
    std::string credSource = sc.Get(name, "credential_source");
    if (!source.empty() && !credSource.empty()) {
      return Invalid("profile [" + name + "] has both source_profile and credential_source");
    }
    if (!credSource.empty()) {
      return Invalid("profile [" + name + "] uses credential_source " + credSource +
                     ", which is not supported; use source_profile");
    }
    if (source.empty()) {
      return Invalid("profile [" + name + "] has role_arn but neither source_profile nor credential_source");
    }
    if (!sc.Has(source)) {
      return Invalid("source_profile [" + source + "] of profile [" + name + "] does not exist");
    }
    bool seen = false;
    for (const auto& v : visited) seen = seen || v == source;
    // A profile may name itself as the source of its own keys.
    if (seen && (source != name || !HasStaticKey(source))) {
      std::string chain;
      for (const auto& v : visited) chain += v + " -> ";
      return Invalid("infinite loop in credential configuration: source_profile " + chain + source);
    }
    // The recursion runs to the end of the chain before this level sends anything. With a and b
    // holding roles and c holding keys, the order is Own(c), AssumeRole for b with c's keys, then
    // AssumeRole for a with b's temporary credentials.
    auto sourceCreds = Resolve(source, visited, true);
    if (!sourceCreds) return sourceCreds;
    return AssumeRole(name, roleArn, *sourceCreds);
  }

  // `name` is the profile whose role settings are sent; `source` holds the credentials that sign
  // the request, which belong to the next profile down the chain.
  Result<Credentials> AssumeRole(const std::string& name, const std::string& roleArn, const Credentials& source) {
    Params params{{"RoleArn", roleArn}};
    std::string session = sc.Get(name, "role_session_name");
    // STS requires a session name, so one is made from the current time in seconds when the
    // profile sets none.
    if (session.empty()) session = "kestro-session-" + std::to_string(std::time(nullptr));
    params.emplace_back("RoleSessionName", session);
    std::string external = sc.Get(name, "external_id");
    if (!external.empty()) params.emplace_back("ExternalId", external);
    std::string duration = sc.Get(name, "duration_seconds");
    if (!duration.empty()) params.emplace_back("DurationSeconds", duration);
    Client sts(Config{region, name, source}, kSTS);
    auto answer = sts.Call("AssumeRole", params);
    if (!answer) {
      // The STS error is kept as the cause. ErrorCode still answers "AssumeRoleError", since it
      // takes the first AWSError in the chain.
      Err e = answer.error();
      return Fail(ClientError("AssumeRoleError",
                              "failed to assume role " + roleArn + " of profile [" + name + "]: " + e->Error(), e));
    }
    // In pugixml a missing child is a null node whose child_value is "", so absent elements become
    // empty strings here and are caught by the test below.
    pugi::xml_node c = answer->result.child("Credentials");
    Credentials out;
    out.AccessKeyID = c.child_value("AccessKeyId");
    out.SecretAccessKey = c.child_value("SecretAccessKey");
    out.SessionToken = c.child_value("SessionToken");
    out.Source = "assumed role of profile " + name;
    std::string expText = c.child_value("Expiration");
    // A missing or unreadable Expiration is no failure here, unlike in Process; Expires then keeps
    // its initial value.
    if (auto exp = expText.empty() ? std::nullopt : ParseRFC3339(expText)) out.Expires = *exp;
    // Keys issued by AssumeRole work only together with their session token, so an answer without
    // one is refused.
    if (!out.Valid() || out.SessionToken.empty()) {
      return Fail(ClientError("AssumeRoleError", "failed to assume role " + roleArn + " of profile [" + name +
                                                     "]: the answer holds no credentials"));
    }
    return out;
  }

  // Runs the command and reads credentials from the JSON it prints. The line is split into an
  // argument list, not handed to a shell, so pipes, redirections and variables in it are plain
  // words.
  Result<Credentials> Process(const std::string& name, const std::string& command) {
    // Each `why` continues the sentence "credential_process of profile [x] ...", so it starts with
    // a verb.
    auto fail = [&](const std::string& why) {
      return Fail(ClientError("CredentialProcessError", "credential_process of profile [" + name + "] " + why));
    };
    auto argv = SplitCommandLine(command);
    if (!argv) return fail("cannot be read: " + argv.error()->Error());
    if (argv->empty()) return fail("is empty");
    auto ran = platform::RunProcess(*argv, opts.processTimeout, kMaxProcessOutput);
    if (!ran) return fail("could not be started: " + ran.error()->Error());
    const platform::ProcessResult& res = *ran;
    // Tested before the exit status, so that a command stopped for running too long is reported as
    // that and not by its status.
    if (res.timedOut) {
      return fail(fmt::format("did not finish within {} ms and was stopped", opts.processTimeout.count()));
    }
    if (res.outTooLarge) return fail("printed more than 1 MiB");
    if (res.exitCode != 0) {
      std::string why = Trim(res.err);
      // res.err may be quoted to explain the failure, but is cut after 400 bytes to keep the error
      // text short.
      if (why.size() > 400) why = why.substr(0, 400) + "…";
      std::string status =
          res.exitCode < 0 ? "ended abnormally" : fmt::format("failed with exit status {}", res.exitCode);
      return fail(why.empty() ? status : status + ": " + why);
    }
    // The output holds secrets: never quote it.
    if (!util::JSONNestingWithin(res.out)) return fail("printed JSON nested too deeply");
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    nlohmann::json j = nlohmann::json::parse(res.out, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("printed something that is not a JSON object");
    // A missing key and a value that is not a string both read as "", so a numeric AccessKeyId is
    // reported as absent.
    auto text = [&](const char* key) -> std::string {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto ver = j.find("Version");
    if (ver == j.end()) return fail("printed JSON without Version (expected 1)");
    // Only the JSON integer 1 is accepted; the string "1" and the number 1.0 are refused.
    if (!ver->is_number_integer() || ver->get<int64_t>() != 1) {
      return fail("printed an unsupported Version " + ver->dump() + " (expected 1)");
    }
    Credentials out;
    out.AccessKeyID = text("AccessKeyId");
    out.SecretAccessKey = text("SecretAccessKey");
    out.SessionToken = text("SessionToken");
    out.Source = "credential_process of profile " + name;
    if (out.AccessKeyID.empty()) return fail("printed JSON without AccessKeyId");
    if (out.SecretAccessKey.empty()) return fail("printed JSON without SecretAccessKey");
    // text() has turned a token of the wrong type into "". Without this test it would be dropped
    // silently and the keys used without it. An absent or null token is fine.
    if (j.contains("SessionToken") && !j["SessionToken"].is_string() && !j["SessionToken"].is_null()) {
      return fail("printed a SessionToken that is not a text");
    }
    std::string exp = text("Expiration");
    // Without an Expiration text, Expires keeps its initial value. A time equal to now already
    // counts as expired.
    if (!exp.empty()) {
      auto t = ParseRFC3339(exp);
      if (!t) return fail("printed an Expiration that is not an RFC 3339 time");
      if (*t <= std::chrono::system_clock::now()) return fail("returned expired credentials (Expiration " + exp + ")");
      out.Expires = *t;
    }
    return out;
  }
};

}  // namespace

// Reads line by line, remembering the current section and whether the last key had an empty value,
// which is what marks a nested setting. The first malformed line fails the whole text; `order` may
// then be partly filled.
Result<IniFile> ParseIni(std::string_view text, const std::string& path, std::vector<std::string>* order) {
  IniFile out;
  if (order) order->clear();
  std::string section;
  bool inSection = false;
  std::string lastKey;
  bool lastKeyEmpty = false;
  size_t lineNo = 0;
  size_t pos = 0;
  // A UTF-8 byte order mark is not part of the first line.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  // The test is <= so that the text after the last newline is read too, even when empty; a line
  // without a newline sets pos to size + 1, which ends the loop. "a=1\n" gives "a=1" from 0 and an
  // empty line from 4.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    std::string line = Trim(raw);
    // Blank and comment lines leave lastKey alone, so they may stand between the sub-keys of a
    // nested setting.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Taken from raw, because Trim has removed the indentation from line.
    bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    if (line[0] == '[') {
      // The name ends at the first ']' and the rest of the line is ignored, so "[dev] # note" is
      // dev. An indented header starts a section too, as this branch comes before the sub-key
      // test.
      size_t close = line.find(']');
      if (close == std::string::npos) {
        return Fail(ClientError(
            "SharedConfigLoadError",
            fmt::format("failed to load shared config file, {}: line {}: section header without ']'", path, lineNo)));
      }
      section = Trim(line.substr(1, close - 1));
      if (section.empty()) {
        return Fail(ClientError(
            "SharedConfigLoadError",
            fmt::format("failed to load shared config file, {}: line {}: empty section name", path, lineNo)));
      }
      inSection = true;
      // Must come before out[section], which creates the entry and would make every section look
      // already seen.
      if (order && !out.count(section)) order->push_back(section);
      out[section];  // repeated sections merge
      // Otherwise an indented key right after the header could be taken for a sub-key of an empty
      // setting in the previous section.
      lastKey.clear();
      continue;
    }
    // After "s3 =", each indented line is skipped, whether or not it has a '=', until a key at the
    // margin or a new header. An indented line after a key that has a value is read as an ordinary
    // setting.
    if (indented && inSection && !lastKey.empty() && lastKeyEmpty) {
      // A sub-key of a nested setting (for example under "s3 ="); kept out
      // of the profile's own keys.
      continue;
    }
    // Only the first '=' separates, so a value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return Fail(ClientError(
          "SharedConfigLoadError",
          fmt::format("failed to load shared config file, {}: line {}: expected \"key = value\"", path, lineNo)));
    }
    if (!inSection) {
      return Fail(ClientError(
          "SharedConfigLoadError",
          fmt::format("failed to load shared config file, {}: line {}: key outside of any section", path, lineNo)));
    }
    // Lower-casing lets "Region" and "region" be one key; lookups must therefore use lower-case
    // names. Section names keep their case.
    std::string key = util::AsciiLower(Trim(line.substr(0, eq)));
    std::string value = StripInlineComment(Trim(line.substr(eq + 1)));
    if (key.empty()) {
      return Fail(ClientError("SharedConfigLoadError",
                              fmt::format("failed to load shared config file, {}: line {}: empty key", path, lineNo)));
    }
    out[section][key] = value;
    lastKey = key;
    lastKeyEmpty = value.empty();
  }
  return out;
}

// A section without any keys still counts, since ParseIni records it on its header.
bool SharedConfig::Has(const std::string& profile) const {
  return configProfiles.count(profile) > 0 || credentialsProfiles.count(profile) > 0;
}

std::string SharedConfig::Get(const std::string& profile, const std::string& key) const {
  if (auto it = credentialsProfiles.find(profile); it != credentialsProfiles.end()) {
    // A key that is present wins even when its value is empty: "region =" in the credentials file
    // hides the config file's region. Callers see "" for both an empty and an absent key.
    if (auto kv = it->second.find(key); kv != it->second.end()) return kv->second;
  }
  if (auto it = configProfiles.find(profile); it != configProfiles.end()) {
    if (auto kv = it->second.find(key); kv != it->second.end()) return kv->second;
  }
  return "";
}

Result<SharedConfig> ParseSharedConfig(std::string_view configText, std::string_view credentialsText,
                                       const std::string& configPath, const std::string& credentialsPath) {
  // The map iterates by sorted name, but which of two sections for one profile wins depends on
  // their place in the file, so that order is kept apart.
  std::vector<std::string> order;
  auto cfg = ParseIni(configText, configPath, &order);
  if (!cfg) return Fail(cfg.error());
  auto creds = ParseIni(credentialsText, credentialsPath);
  if (!creds) return Fail(creds.error());
  SharedConfig out;
  out.configPath = configPath;
  out.credentialsPath = credentialsPath;
  for (const auto& section : order) {
    std::string profile = ConfigProfileName(section);
    // A later section naming the same profile replaces it whole.
    if (!profile.empty()) out.configProfiles[profile] = (*cfg)[section];
  }
  // These names are taken as written, without ConfigProfileName: "[profile dev]" in the
  // credentials file is a profile called "profile dev".
  for (const auto& [name, kv] : *creds) out.credentialsProfiles[name] = kv;
  return out;
}

Result<SharedConfig> LoadSharedConfig() {
  // Without a home folder the files are looked for relative to the working folder.
  std::string home = platform::HomeDir().value_or("");
  std::string cfgPath = Env("AWS_CONFIG_FILE");
  std::string credPath = Env("AWS_SHARED_CREDENTIALS_FILE");
  // A path from the environment may carry a '~' that no shell has expanded, so it goes through
  // ExpandHome; the default path is built from the home folder directly.
  std::string configPath =
      cfgPath.empty() ? (platform::FsPath(home) / ".aws" / "config").string() : ExpandHome(cfgPath);
  std::string credentialsPath =
      credPath.empty() ? (platform::FsPath(home) / ".aws" / "credentials").string() : ExpandHome(credPath);
  auto cfgText = ReadFileIfExists(configPath);
  if (!cfgText) return Fail(cfgText.error());
  auto credText = ReadFileIfExists(credentialsPath);
  if (!credText) return Fail(credText.error());
  return ParseSharedConfig(*cfgText, *credText, configPath, credentialsPath);
}

Result<std::vector<std::string>> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur, because quotes can make an empty word: a "" b gives three words, the
  // middle one empty. Pieces without white space between them join, so x'y z'"w" is the single
  // word "xy zw".
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
    } else if (c == '\'') {
      // Between single quotes nothing is special, not even a backslash; the text is copied up to
      // the next single quote.
      size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return Fail(model::New("unterminated single quote"));
      cur += line.substr(i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Inside double quotes a backslash is dropped only before these four characters, so
        // "C:\dir" keeps it. Outside quotes it always is, and C:\dir becomes C:dir.
        if (line[j] == '\\' && j + 1 < line.size() &&
            (line[j + 1] == '"' || line[j + 1] == '\\' || line[j + 1] == '$' || line[j + 1] == '`')) {
          cur.push_back(line[++j]);
        } else {
          cur.push_back(line[j]);
        }
      }
      if (j >= line.size()) return Fail(model::New("unterminated double quote"));
      // Leaves i on the closing quote; the loop's own step moves past it.
      i = j;
      inWord = true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return Fail(model::New("a backslash ends the line"));
      cur.push_back(line[++i]);
      inWord = true;
    } else {
      cur.push_back(c);
      inWord = true;
    }
  }
  // The last word has no white space after it to push it.
  if (inWord) words.push_back(cur);
  return words;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& text) {
  int Y, M, D, h, m, s;
  char T;
  int n = 0;
  // %n is not counted in sscanf's result, so seven fields are expected. It stores where the
  // seconds end: 19 for "2026-01-02T15:04:05Z", which leaves "Z" as the rest.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &Y, &M, &D, &T, &h, &m, &s, &n) != 7) return std::nullopt;
  if (T != 'T' && T != 't' && T != ' ') return std::nullopt;
  // 60 is let through for leap seconds; 23:59:60 simply adds up to midnight of the next day.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  std::string rest = text.substr(static_cast<size_t>(n));
  size_t i = 0;
  // Fractions are skipped, not rounded: 05.999 counts as 05.
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
  }
  long offset = 0;
  std::string zone = rest.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(zone.c_str() + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted below: 15:04:05+02:00 has offset
    // 7200 and is 13:04:05 UTC. A text without a zone is refused.
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // An out-of-range day (February 31st) runs on into the next month, as timegm does.
  namespace chr = std::chrono;
  chr::sys_days day{chr::year{Y} / chr::month{static_cast<unsigned>(M)} / chr::day{static_cast<unsigned>(D)}};
  long long secs =
      chr::duration_cast<chr::seconds>(day.time_since_epoch()).count() + h * 3600LL + m * 60LL + s - offset;
  // Far-future expirations (year 2999 is common in tools) exceed the clock's
  // range: they count as "never".
  using std::chrono::system_clock;
  // The limit is in whole seconds and one second short of the clock's end, so the conversion in
  // the last line cannot overflow. A clock counting nanoseconds in 64 bits ends in the year 2262.
  constexpr long long kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  if (secs >= kLimit) return system_clock::time_point::max();
  if (secs <= -kLimit) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(secs)));
}

Result<Config> LoadDefaultConfig(const std::string& profile, const LoadOptions& opts) {
  Config out;
  // Both files are read even when the environment holds full keys, because the profile may supply
  // the region; a malformed file therefore fails the load in that case too.
  auto shared = LoadSharedConfig();
  if (!shared) return Fail(shared.error());
  const SharedConfig& sc = *shared;

  bool explicitProfile = !profile.empty();
  // The AWS CLI reads the older AWS_DEFAULT_PROFILE before AWS_PROFILE.
  std::string envProfile = Env("AWS_DEFAULT_PROFILE");
  if (envProfile.empty()) envProfile = Env("AWS_PROFILE");
  std::string name = explicitProfile ? profile : (envProfile.empty() ? "default" : envProfile);
  bool named = explicitProfile || !envProfile.empty();
  // A missing "default" that nobody asked for is no error yet, since the environment may supply
  // everything.
  if (named && !sc.Has(name)) {
    return Fail(ClientError("SharedConfigLoadError", "failed to get shared config profile, " + name));
  }
  out.Profile = name;

  // The environment's region wins even over a profile named explicitly. Only the selected profile
  // is asked for a region, not its source profiles. Failing here comes before any command is run
  // or request sent.
  out.Region = Env("AWS_REGION");
  if (out.Region.empty()) out.Region = Env("AWS_DEFAULT_REGION");
  if (out.Region.empty()) out.Region = sc.Get(name, "region");
  if (out.Region.empty()) {
    return Fail(
        ClientError("MissingRegion", "no AWS region: set AWS_REGION or AWS_DEFAULT_REGION, or region in profile [" +
                                         name + "] of " + sc.configPath));
  }
  if (!ValidRegion(out.Region)) return Fail(ClientError("InvalidRegion", "not a valid AWS region: " + out.Region));

  // Keys in the environment come first, unless a profile was named on the
  // command line.
  if (!explicitProfile) {
    // The access key decides, as in the AWS CLI: with it the pair must be
    // whole; a secret key alone is ignored and the profile is used.
    std::string id = Env("AWS_ACCESS_KEY_ID"), secret = Env("AWS_SECRET_ACCESS_KEY");
    // These keys win over a profile chosen through AWS_PROFILE, which then still supplies the
    // region and the profile name.
    if (!id.empty()) {
      if (secret.empty()) {
        return Fail(ClientError("NoCredentialProviders",
                                "partial credentials in the environment: AWS_SECRET_ACCESS_KEY is not set"));
      }
      out.Creds.AccessKeyID = id;
      out.Creds.SecretAccessKey = secret;
      out.Creds.SessionToken = Env("AWS_SESSION_TOKEN");
      out.Creds.Source = "environment";
      return out;
    }
    // A named profile was checked above, so this catches only a "default" that is in neither file.
    if (!sc.Has(name)) {
      return Fail(
          ClientError("NoCredentialProviders",
                      "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or configure profile [" +
                          name + "] in " + sc.credentialsPath + " or " + sc.configPath));
    }
  }
  // sc and opts live until this function returns, longer than the Resolver that refers to them.
  Resolver r{sc, opts, out.Region};
  std::vector<std::string> visited;
  auto creds = r.Resolve(name, visited);
  if (!creds) return Fail(creds.error());
  out.Creds = std::move(*creds);
  return out;
}

}  // namespace kestro::aws
