// Credentials and region resolved the way the AWS CLI resolves them: the
// environment, the shared credentials and config files, credential_process
// and assume-role profiles.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.hpp"
#include "model/errors.hpp"

namespace kestro::aws {

// Section name (trimmed, as written) -> key (lower case) -> value.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;

// Reads the shared file format: "[section]" headers, "key = value" lines,
// full-line comments with '#' or ';', comments after a value when led by
// white space, indented sub-keys of a key without value, repeated sections
// merged (later values win). `path` names the file in error texts. `order`,
// when given, receives the section names in the order they first appear.
Result<IniFile> ParseIni(std::string_view text, const std::string& path, std::vector<std::string>* order = nullptr);

// Both shared files as profiles, read as the AWS CLI reads them: the config
// file's "[default]" and "[profile name]" sections (the name may be quoted,
// "[profile \"my dev\"]"), the credentials file's "[name]" sections. When
// two config sections name the same profile ("[profile default]" and
// "[default]"), the later one is the profile, whole.
struct SharedConfig {
  std::string configPath;
  std::string credentialsPath;
  std::map<std::string, std::map<std::string, std::string>> configProfiles;
  std::map<std::string, std::map<std::string, std::string>> credentialsProfiles;

  bool Has(const std::string& profile) const;
  // The value of a key in a profile; the credentials file wins.
  std::string Get(const std::string& profile, const std::string& key) const;
};

// Builds the profiles from the two files' texts; the paths name the files
// in error texts.
Result<SharedConfig> ParseSharedConfig(std::string_view configText, std::string_view credentialsText,
                                       const std::string& configPath = "", const std::string& credentialsPath = "");
// Reads AWS_CONFIG_FILE (~/.aws/config) and AWS_SHARED_CREDENTIALS_FILE
// (~/.aws/credentials); a missing file counts as empty.
Result<SharedConfig> LoadSharedConfig();

// Splits a command line into words as a POSIX shell would, without running
// one: quotes and backslashes group, nothing is expanded.
Result<std::vector<std::string>> SplitCommandLine(const std::string& line);

// Parses an RFC 3339 time ("2026-01-02T15:04:05Z", fractions and offsets);
// nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& text);

struct LoadOptions {
  // How long a credential_process may run.
  std::chrono::milliseconds processTimeout{std::chrono::seconds(60)};
};

// Resolves region and credentials. A non-empty profile is used as named
// (credentials in the environment are then ignored, as the AWS CLI does);
// otherwise AWS_DEFAULT_PROFILE, else AWS_PROFILE, else "default", after the
// environment's keys.
//
// Error codes: "SharedConfigLoadError" when a file cannot be read or the
// named profile is in neither file; "InvalidConfigError" when the profile
// is there but cannot be used as written (credential_source, role_arn
// without a source, a missing source_profile, a loop, a bad
// duration_seconds, mfa_serial, a source profile without credentials);
// both are found before any request is sent.
Result<Config> LoadDefaultConfig(const std::string& profile, const LoadOptions& opts = {});

}  // namespace kestro::aws
