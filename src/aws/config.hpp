// Credentials and region resolved the way the AWS CLI resolves them: the
// environment, the shared credentials and config files, credential_process
// and assume-role profiles.
#pragma once

#include <chrono>
#include <map>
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
// merged (later values win). `path` names the file in error texts.
Err ParseIni(std::string_view text, const std::string& path, IniFile& out);

// Both shared files as profiles: the config file's "[profile name]" and
// "[default]" sections, the credentials file's "[name]" sections.
struct SharedConfig {
  std::string configPath;
  std::string credentialsPath;
  std::map<std::string, std::map<std::string, std::string>> configProfiles;
  std::map<std::string, std::map<std::string, std::string>> credentialsProfiles;

  bool Has(const std::string& profile) const;
  // The value of a key in a profile; the credentials file wins.
  std::string Get(const std::string& profile, const std::string& key) const;
};

// Builds the profiles from the two files' texts.
Err ParseSharedConfig(std::string_view configText, std::string_view credentialsText, SharedConfig& out);
// Reads AWS_CONFIG_FILE (~/.aws/config) and AWS_SHARED_CREDENTIALS_FILE
// (~/.aws/credentials); a missing file counts as empty.
Err LoadSharedConfig(SharedConfig& out);

// Splits a command line into words as a POSIX shell would, without running
// one: quotes and backslashes group, nothing is expanded.
Err SplitCommandLine(const std::string& line, std::vector<std::string>& words);

// Parses an RFC 3339 time ("2026-01-02T15:04:05Z", fractions and offsets).
bool ParseRFC3339(const std::string& text, std::chrono::system_clock::time_point& out);

struct LoadOptions {
  // How long a credential_process may run.
  std::chrono::milliseconds processTimeout{std::chrono::seconds(60)};
};

// Resolves region and credentials. A non-empty profile is used as named
// (credentials in the environment are then ignored, as the AWS CLI does);
// otherwise AWS_PROFILE, else "default", after the environment's keys.
Err LoadDefaultConfig(const std::string& profile, Config& out, const LoadOptions& opts = {});

}  // namespace kestro::aws
