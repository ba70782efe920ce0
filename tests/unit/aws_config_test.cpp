// Shared config and credentials files, the order of credential sources,
// assume-role chains and credential_process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "aws/config.hpp"
#include "result_assert.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestro;
using namespace kestro::aws;
using kestro::testing::Into;
using kestro::testing::Took;

// Exercises the loading of AWS settings from the bottom up: first the pure parsers for INI text,
// command lines and timestamps, which need no files, then LoadDefaultConfig on top of real files,
// variables and child processes. The AwsConfig fixture clears the variables listed here and moves
// HOME to a scratch folder; a test writes its files and variables there, loads a profile, and
// looks at the chosen keys and region or at the error. Sources are given different key ids, so the
// id in the result tells which source won. Where a role would be assumed, the endpoint is a closed
// port, and the failure text shows how far the load got.
const char* kAwsVars[] = {"AWS_PROFILE",        "AWS_DEFAULT_PROFILE",  "AWS_REGION",
                          "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID",    "AWS_SECRET_ACCESS_KEY",
                          "AWS_SESSION_TOKEN",  "AWS_CONFIG_FILE",      "AWS_SHARED_CREDENTIALS_FILE",
                          "AWS_ENDPOINT_URL",   "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_CLOUDFORMATION"};

// Every test gets a clean AWS environment and a home folder of its own.
class AwsConfig : public ::testing::Test {
 protected:
  // Clearing goes by kAwsVars, so a further variable that the loader reads must be added to that
  // list, or the developer's own environment leaks into the tests.
  void SetUp() override {
    for (const char* v : kAwsVars) {
      // The value is copied into a std::string before unsetenv, because the pointer from getenv
      // may not outlive the change.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    if (const char* h = std::getenv("HOME")) saved_.emplace_back("HOME", h);
    // The process id and the test name keep parallel runs apart.
    dir_ = fs::temp_directory_path() / ("kestro-aws-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run with the same process id may have left files here, and they would
    // count as settings.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / ".aws");
    ::setenv("HOME", dir_.c_str(), 1);
  }
  // First everything is unset, then the saved values return. In the other order the restored
  // values would be wiped again; without the first step, a variable that only the test had set
  // would stay.
  void TearDown() override {
    for (const char* v : kAwsVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Within the fixture this name hides the type of the same name, which is why the tests spell out
  // kestro::aws::Config.
  void Config(const std::string& text) { Write(dir_ / ".aws" / "config", text); }
  void Credentials(const std::string& text) { Write(dir_ / ".aws" / "credentials", text); }
  // Opening the stream empties an existing file, so a second call replaces the text. The temporary
  // stream closes at the end of the statement, so the text is on disk before a loader reads it.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // Makes an executable shell script in the scratch folder and returns its absolute path. The mode
  // 0755 is needed because the loader starts the file directly as a program.
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    Write(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(AwsIni, CommentsSpacingDuplicatesAndUnknownKeys) {
  // One text holds many oddities at once: a byte order mark, a CRLF line end, padded names and
  // values, nested settings below "s3 =" and a section that appears twice.
  const char* text =
      "\xEF\xBB\xBF# a comment\n"
      "; another comment\n"
      "\n"
      "[default]\n"
      "   aws_access_key_id   =   AKID1   \n"
      "aws_secret_access_key=SECRET1\r\n"
      "Region = eu-west-1 # where we work\n"
      "some_future_key = whatever\n"
      "s3 =\n"
      "    max_concurrent_requests = 10\n"
      "\t\n"
      "[  other  ]\n"
      "region=us-east-2\n"
      "[default]\n"
      "region = eu-central-1\n"
      "url = https://x/#anchor\n";
  IniFile ini;
  ASSERT_TRUE(Took(ParseIni(text, "cfg"), ini));
  // Two sections although there are three headers: the second [default] joins the first, and the
  // padding inside "[  other  ]" is dropped. The check stands before the lookups because
  // operator[] could add sections.
  ASSERT_EQ(ini.size(), 2u);
  auto& d = ini["default"];
  EXPECT_EQ(d["aws_access_key_id"], "AKID1");
  EXPECT_EQ(d["aws_secret_access_key"], "SECRET1");
  EXPECT_EQ(d["region"], "eu-central-1");  // the repeated section merges, later wins
  EXPECT_EQ(d["some_future_key"], "whatever");
  EXPECT_EQ(d["s3"], "");
  // The indented line below the empty "s3 =" belongs to s3 and is no key of the profile.
  // Indentation alone does not hide a key, as the padded aws_access_key_id right after its header
  // shows. count() is used since operator[] would create the entry.
  EXPECT_EQ(d.count("max_concurrent_requests"), 0u);
  // A # without a space before it is part of the value, so URLs with an anchor stay whole.
  EXPECT_EQ(d["url"], "https://x/#anchor");
  EXPECT_EQ(ini["other"]["region"], "us-east-2");
}

// Lines are counted from 1 and include the header: in "[default]\nregion x\n" the bad line is
// number 2.
TEST(AwsIni, BrokenFilesNameFileAndLine) {
  struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"[default\nregion=x\n", "line 1: section header without ']'"},
      {"[default]\nregion x\n", "line 2: expected \"key = value\""},
      {"region = x\n", "line 1: key outside of any section"},
      {"[]\n", "line 1: empty section name"},
      {"[a]\n = v\n", "line 2: empty key"},
  };
  for (const auto& c : cases) {
    // The parser gets the text itself; the path is there for the message, and no such file has to
    // exist.
    Err e = ErrOf(ParseIni(c.text, "/tmp/cfg"));
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(ErrorCode(e), "SharedConfigLoadError");
    EXPECT_EQ(e->Error(), std::string("SharedConfigLoadError: failed to load shared config file, /tmp/cfg: ") + c.why);
  }
}

// The first text is the config file, the second the credentials file, and their rules for section
// names differ. In the config file a section other than default needs the prefix "profile", so
// neither [stray] nor [sso-session s] becomes a profile.
TEST(AwsIni, ProfilesOfBothFiles) {
  SharedConfig sc;
  ASSERT_TRUE(
      Took(ParseSharedConfig("[default]\nregion=r1\n[profile  dev ]\nregion=r2\nrole_arn=arn:a\n[stray]\nregion=r3\n"
                             "[sso-session s]\nsso_region=r4\n[profile default]\noutput=json\n",
                             "[dev]\naws_access_key_id=K\n[profile odd]\nx=1\n"),
           sc));
  EXPECT_TRUE(sc.Has("default"));
  EXPECT_TRUE(sc.Has("dev"));
  EXPECT_FALSE(sc.Has("stray"));
  EXPECT_FALSE(sc.Has("s"));
  EXPECT_TRUE(sc.Has("profile odd"));  // the credentials file has no "profile" prefix
  // "[profile default]" comes later, so it is the default profile, whole.
  EXPECT_EQ(sc.Get("default", "region"), "");
  EXPECT_EQ(sc.Get("default", "output"), "json");
  // One profile is put together from both files: the region comes from "[profile  dev ]" in
  // config, spaces trimmed, and the key from [dev] in credentials.
  EXPECT_EQ(sc.Get("dev", "region"), "r2");
  EXPECT_EQ(sc.Get("dev", "aws_access_key_id"), "K");
}

// Quotes and backslashes group words, but nothing is expanded: $HOME, backquotes and ; stay
// ordinary characters. An empty pair of quotes still yields a word, so "tool ''" has two.
TEST(AwsIni, SplitCommandLineLikeAShell) {
  struct {
    const char* line;
    std::vector<std::string> words;
  } ok[] = {
      {"tool --flag value", {"tool", "--flag", "value"}},
      {"  '/path with space/tool'   \"a \\\"b\\\" c\" d\\ e ", {"/path with space/tool", "a \"b\" c", "d e"}},
      {"tool ''", {"tool", ""}},
      {"tool $HOME `x` ;rm", {"tool", "$HOME", "`x`", ";rm"}},
  };
  for (const auto& c : ok) {
    std::vector<std::string> w;
    ASSERT_TRUE(Took(SplitCommandLine(c.line), w)) << c.line;
    EXPECT_EQ(w, c.words) << c.line;
  }
  // An open quote or a lone backslash at the end is refused rather than guessed at, since the
  // program would otherwise get arguments that nobody wrote.
  EXPECT_FALSE(SplitCommandLine("tool 'open"));
  EXPECT_FALSE(SplitCommandLine("tool \"open"));
  EXPECT_FALSE(SplitCommandLine("tool \\"));
}

TEST(AwsIni, RFC3339Times) {
  auto t = ParseRFC3339("2015-08-30T12:36:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1440938160);
  // The same moment as above: 14:36 at an offset of +02:00 is 12:36 UTC. The fraction of .123
  // seconds must be accepted and does not change the whole seconds.
  t = ParseRFC3339("2015-08-30T14:36:00.123+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1440938160);
  // Beyond the clock's range: the latest time it holds, not an overflow.
  t = ParseRFC3339("2999-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  // Where the system clock counts nanoseconds in 64 bits, it ends in the year 2262. Capping keeps
  // a far expiry in the future; an overflow could turn it into a date in the past.
  EXPECT_EQ(*t, std::chrono::system_clock::time_point::max());
  EXPECT_FALSE(ParseRFC3339("2015-08-30"));
  EXPECT_FALSE(ParseRFC3339("yesterday"));
  // A time without Z or an offset is refused, because the moment it means would depend on the
  // local time zone.
  EXPECT_FALSE(ParseRFC3339("2015-08-30T12:36:00"));
}

// Every source has keys of its own: environment, [default] and [dev]. The session token is set
// only in the environment, so it also shows whether two sources get mixed.
TEST_F(AwsConfig, EnvironmentKeysComeFirstUnlessAProfileIsNamed) {
  Credentials(
      "[default]\naws_access_key_id=AKIDFILE\naws_secret_access_key=FILESECRET\n"
      "[dev]\naws_access_key_id=AKIDDEV\naws_secret_access_key=DEVSECRET\n");
  Config("[default]\nregion=eu-west-1\n[profile dev]\nregion=us-west-2\n");
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  ::setenv("AWS_SESSION_TOKEN", "ENVTOKEN", 1);

  kestro::aws::Config cfg;
  ASSERT_TRUE(Took(LoadDefaultConfig(""), cfg));
  EXPECT_EQ(cfg.Creds.AccessKeyID, "AKIDENV");
  EXPECT_EQ(cfg.Creds.SessionToken, "ENVTOKEN");
  // Keys and region are resolved separately: the keys come from the environment, while the region
  // comes from the file because no region variable is set.
  EXPECT_EQ(cfg.Region, "eu-west-1");
  EXPECT_EQ(cfg.Profile, "default");

  // AWS_PROFILE selects the region's profile, the keys still come from the environment.
  ::setenv("AWS_PROFILE", "dev", 1);
  ASSERT_TRUE(Took(LoadDefaultConfig(""), cfg));
  EXPECT_EQ(cfg.Creds.AccessKeyID, "AKIDENV");
  EXPECT_EQ(cfg.Region, "us-west-2");

  // A profile named by the caller wins over the environment's keys.
  ::unsetenv("AWS_PROFILE");
  ASSERT_TRUE(Took(LoadDefaultConfig("dev"), cfg));
  EXPECT_EQ(cfg.Creds.AccessKeyID, "AKIDDEV");
  EXPECT_EQ(cfg.Creds.SecretAccessKey, "DEVSECRET");
  // The environment's token must not be joined to the profile's keys. A token belongs to the keys
  // it was issued with, and AWS would reject the mixture.
  EXPECT_EQ(cfg.Creds.SessionToken, "");
  EXPECT_EQ(cfg.Region, "us-west-2");
}

// Sources are added from the weakest to the strongest and none is removed, so each step proves
// that the new one wins: the config file, then AWS_DEFAULT_REGION, then AWS_REGION.
TEST_F(AwsConfig, RegionOrder) {
  // Keys are needed although only the region is of interest, since a load without credentials
  // fails.
  Credentials("[default]\naws_access_key_id=A\naws_secret_access_key=S\n");
  Config("[default]\nregion=eu-west-1\n");
  kestro::aws::Config cfg;
  ASSERT_TRUE(Took(LoadDefaultConfig(""), cfg));
  EXPECT_EQ(cfg.Region, "eu-west-1");
  ::setenv("AWS_DEFAULT_REGION", "ap-south-1", 1);
  ASSERT_TRUE(Took(LoadDefaultConfig(""), cfg));
  EXPECT_EQ(cfg.Region, "ap-south-1");
  ::setenv("AWS_REGION", "sa-east-1", 1);
  ASSERT_TRUE(Took(LoadDefaultConfig(""), cfg));
  EXPECT_EQ(cfg.Region, "sa-east-1");
  ::setenv("AWS_REGION", "evil.example.com/", 1);
  // The region becomes part of the endpoint's host name. A slash in it would end the host early
  // and the request would go to a different server, so such a value must fail here.
  Err e = Into(LoadDefaultConfig(""), cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ErrorCode(e), "InvalidRegion");
}

TEST_F(AwsConfig, FilesNamedByTheEnvironment) {
  Write(dir_ / "my-config", "[profile x]\nregion=eu-north-1\n");
  Write(dir_ / "my-creds", "[x]\naws_access_key_id=AKIDX\naws_secret_access_key=SX\n");
  ::setenv("AWS_CONFIG_FILE", (dir_ / "my-config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "~/my-creds", 1);
  kestro::aws::Config cfg;
  // The files lie outside .aws, so only the two variables can lead to them. The second path starts
  // with ~, which setenv does not expand; the loader has to replace it with HOME.
  ASSERT_TRUE(Took(LoadDefaultConfig("x"), cfg));
  EXPECT_EQ(cfg.Creds.AccessKeyID, "AKIDX");
  EXPECT_EQ(cfg.Region, "eu-north-1");
}

// A settings file is read no further than its limit: a device that never
// ends is refused, not read into memory.
TEST_F(AwsConfig, FilesAreReadUpToTheirLimit) {
  ::setenv("AWS_CONFIG_FILE", "/dev/zero", 1);
  // No keys are set up either, so the exact text below also shows that the file's failure is
  // reported ahead of missing credentials.
  Err e = ErrOf(LoadDefaultConfig(""));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "SharedConfigLoadError: failed to load shared config file, /dev/zero: file too large");
  ::unsetenv("AWS_CONFIG_FILE");
}

// Profile p has keys in both files and q only in config, so the config file's keys are a fallback
// and not ignored. The region comes from config in both cases.
TEST_F(AwsConfig, CredentialsFileWinsOverConfigKeys) {
  Config(
      "[profile p]\nregion=us-east-1\naws_access_key_id=FROMCONFIG\naws_secret_access_key=C\n"
      "[profile q]\nregion=us-east-1\naws_access_key_id=ONLYCONFIG\naws_secret_access_key=C\n");
  Credentials("[p]\naws_access_key_id=FROMCREDS\naws_secret_access_key=S\n");
  kestro::aws::Config cfg;
  ASSERT_TRUE(Took(LoadDefaultConfig("p"), cfg));
  EXPECT_EQ(cfg.Creds.AccessKeyID, "FROMCREDS");
  ASSERT_TRUE(Took(LoadDefaultConfig("q"), cfg));
  EXPECT_EQ(cfg.Creds.AccessKeyID, "ONLYCONFIG");
}

TEST_F(AwsConfig, ClearFailures) {
  // The profile noregion lacks keys as well, yet MissingRegion is expected: the region is checked
  // before the credentials.
  Config("[default]\nregion=us-east-1\n[profile noregion]\noutput=json\n[profile nokeys]\nregion=us-east-1\n");
  struct {
    const char* profile;
    // A null pointer means that AWS_PROFILE is unset for the row. With an empty profile argument
    // the variable decides, and without it the name is "default".
    const char* awsProfile;
    const char* code;
    const char* text;
  } cases[] = {
      {"ghost", nullptr, "SharedConfigLoadError", "SharedConfigLoadError: failed to get shared config profile, ghost"},
      {"", "ghost", "SharedConfigLoadError", "SharedConfigLoadError: failed to get shared config profile, ghost"},
      {"noregion", nullptr, "MissingRegion", "MissingRegion: no AWS region: set AWS_REGION or AWS_DEFAULT_REGION"},
      {"nokeys", nullptr, "NoCredentialProviders", "NoCredentialProviders: no AWS credentials in profile [nokeys]"},
      {"", nullptr, "NoCredentialProviders", "NoCredentialProviders: no AWS credentials in profile [default]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.awsProfile) {
      ::setenv("AWS_PROFILE", c.awsProfile, 1);
    } else {
      ::unsetenv("AWS_PROFILE");
    }
    kestro::aws::Config cfg;
    Err e = Into(LoadDefaultConfig(c.profile), cfg);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ErrorCode(e), c.code);
    EXPECT_EQ(e->Error().rfind(c.text, 0), 0u) << e->Error();
  }
  ::unsetenv("AWS_PROFILE");
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDONLY", 1);
  kestro::aws::Config cfg;
  // An access key id without its secret is an error and does not fall through to the files, which
  // could silently pick another account. The reverse case, a secret alone, is ignored, as
  // ResolvesAsTheAwsCli shows.
  Err e = Into(LoadDefaultConfig(""), cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(),
            "NoCredentialProviders: partial credentials in the environment: AWS_SECRET_ACCESS_KEY is not set");
  // An unreadable config file is a load failure of the profile.
  ::unsetenv("AWS_ACCESS_KEY_ID");
  fs::remove(dir_ / ".aws" / "config");
  // A directory in place of the file fails to read for every user, while a file without read
  // permission would still open for root. The file has to be removed first, as the directory takes
  // its name.
  fs::create_directories(dir_ / ".aws" / "config");
  e = Into(LoadDefaultConfig(""), cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ErrorCode(e), "SharedConfigLoadError");
}

// A profile that is there but cannot be used as written is an
// InvalidConfigError, told apart from an absent profile or an unreadable file
// (SharedConfigLoadError), and found before any request: the STS endpoint is
// a closed port, so a request would show as an AssumeRole failure.
TEST_F(AwsConfig, UnusableProfiles) {
  ::setenv("AWS_REGION", "us-east-1", 1);
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  // The profiles a, b and c form a ring, and selfish names itself without having keys. The chain
  // deeplong, middle, long carries its bad duration_seconds in the last link, so a check of the
  // selected profile alone would miss it.
  Config(
      "[default]\nregion=us-east-1\n"
      "[profile a]\nrole_arn=arn:aws:iam::1:role/a\nsource_profile=b\n"
      "[profile b]\nrole_arn=arn:aws:iam::1:role/b\nsource_profile=c\n"
      "[profile c]\nrole_arn=arn:aws:iam::1:role/c\nsource_profile=a\n"
      "[profile selfish]\nrole_arn=arn:aws:iam::1:role/s\nsource_profile=selfish\n"
      "[profile orphan]\nrole_arn=arn:aws:iam::1:role/o\nsource_profile=nowhere\n"
      "[profile nosource]\nrole_arn=arn:aws:iam::1:role/n\n"
      "[profile ec2]\nrole_arn=arn:aws:iam::1:role/e\ncredential_source=Ec2InstanceMetadata\n"
      "[profile both]\nrole_arn=arn:aws:iam::1:role/b\nsource_profile=keys\ncredential_source=Environment\n"
      "[profile long]\nrole_arn=arn:aws:iam::1:role/l\nsource_profile=keys\nduration_seconds=1h\n"
      "[profile deeplong]\nrole_arn=arn:aws:iam::1:role/d\nsource_profile=middle\n"
      "[profile middle]\nrole_arn=arn:aws:iam::1:role/m\nsource_profile=long\n"
      "[profile empty]\nregion=us-east-1\n"
      "[profile fromempty]\nrole_arn=arn:aws:iam::1:role/f\nsource_profile=empty\n"
      "[profile mfa]\nrole_arn=arn:aws:iam::1:role/m\nsource_profile=keys\nmfa_serial=arn:mfa\n");
  // The profile keys exists only in the credentials file and still serves as a source_profile, so
  // a source is looked up in both files together.
  Credentials("[keys]\naws_access_key_id=AKIDKEYS\naws_secret_access_key=KEYSSECRET\n");
  struct {
    const char* profile;
    const char* code;
    const char* text;
  } cases[] = {
      {"a", "InvalidConfigError", "infinite loop in credential configuration: source_profile a -> b -> c -> a"},
      {"selfish", "InvalidConfigError", "infinite loop in credential configuration: source_profile selfish -> selfish"},
      {"orphan", "InvalidConfigError", "source_profile [nowhere] of profile [orphan] does not exist"},
      {"nosource", "InvalidConfigError",
       "profile [nosource] has role_arn but neither source_profile nor "
       "credential_source"},
      {"ec2", "InvalidConfigError",
       "profile [ec2] uses credential_source Ec2InstanceMetadata, which is not "
       "supported; use source_profile"},
      {"both", "InvalidConfigError", "profile [both] has both source_profile and credential_source"},
      {"long", "InvalidConfigError", "profile [long]: duration_seconds must be a number of seconds"},
      // Found in the last profile of the chain, before the first AssumeRole.
      {"deeplong", "InvalidConfigError", "profile [long]: duration_seconds must be a number of seconds"},
      {"fromempty", "InvalidConfigError", "source_profile [empty] of profile [fromempty] has no credentials"},
      {"mfa", "InvalidConfigError", "profile [mfa] needs a multi-factor authentication code"},
      {"ghost", "SharedConfigLoadError", "failed to get shared config profile, ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    kestro::aws::Config cfg;
    // The chain is followed by name, and a name seen before ends the walk: from a it goes to b and
    // c and back to a, and the text lists that path in full.
    Err e = Into(LoadDefaultConfig(c.profile), cfg);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ErrorCode(e), c.code);
    // The code is put in front of the text here, so the table holds only the message itself.
    EXPECT_EQ(e->Error().rfind(std::string(c.code) + ": " + c.text, 0), 0u) << e->Error();
  }
}

// Where the AWS CLI (botocore) resolves otherwise than a plain reading
// would, kestro resolves as it does. Role cases reach a closed STS port, so
// the AssumeRole failure shows which profile's role was assumed and with
// which keys it would have been signed.
TEST_F(AwsConfig, ResolvesAsTheAwsCli) {
  // A row expects either a key or an error. Rows that assume a role set the closed endpoint in
  // their own env list, as each round starts with cleared variables.
  struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string config, credentials;
    const char* profile;
    // If this is not empty, the load must succeed with this key, and code and text are not looked
    // at.
    const char* key;   // the access key used, or
    const char* code;  // the error code
    // The role named here tells the order of a chain. If base has keys of its own, they are used,
    // its broken source_profile is not followed, and the failing role is top. Without keys, base
    // must assume its role first and fails there. The selected profile is different: top assumes
    // its role in spite of its own keys.
    const char* text;  // the error text begins so
  } cases[] = {
      {"a secret key alone in the environment is ignored",
       {{"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}},
       "[default]\nregion=us-east-1\n",
       "[default]\naws_access_key_id=AKIDFILE\naws_secret_access_key=FILESECRET\n",
       "",
       "AKIDFILE",
       "",
       ""},
      {"a quoted profile name",
       {},
       "[profile \"my dev\"]\nregion=us-east-1\naws_access_key_id=AKIDQUOTED\naws_secret_access_key=S\n",
       "",
       "my dev",
       "AKIDQUOTED",
       "",
       ""},
      {"a single-quoted profile name",
       {},
       "[profile 'ops team']\nregion=us-east-1\naws_access_key_id=AKIDOPS\naws_secret_access_key=S\n",
       "",
       "ops team",
       "AKIDOPS",
       "",
       ""},
      {"a later [default] replaces [profile default] whole",
       {},
       "[profile default]\nregion=us-east-1\naws_access_key_id=AKIDPROFILE\naws_secret_access_key=S\n"
       "[default]\nregion=eu-west-1\n",
       "",
       "",
       "",
       "NoCredentialProviders",
       "NoCredentialProviders: no AWS credentials in profile [default]"},
      {"a later [profile default] replaces [default] whole",
       {},
       "[default]\nregion=eu-west-1\naws_access_key_id=AKIDDEFAULT\naws_secret_access_key=S\n"
       "[profile default]\nregion=us-east-1\naws_access_key_id=AKIDPROFILE\naws_secret_access_key=S\n",
       "",
       "",
       "AKIDPROFILE",
       "",
       ""},
      {"AWS_DEFAULT_PROFILE comes before AWS_PROFILE",
       {{"AWS_DEFAULT_PROFILE", "dev"}, {"AWS_PROFILE", "ops"}},
       "[profile dev]\nregion=us-east-1\n[profile ops]\nregion=us-east-1\n",
       "[dev]\naws_access_key_id=AKIDDEV\naws_secret_access_key=S\n[ops]\naws_access_key_id=AKIDOPS\n"
       "aws_secret_access_key=S\n",
       "",
       "AKIDDEV",
       "",
       ""},
      {"AWS_DEFAULT_PROFILE alone",
       {{"AWS_DEFAULT_PROFILE", "ops"}},
       "[profile ops]\nregion=us-east-1\n",
       "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=S\n",
       "",
       "AKIDOPS",
       "",
       ""},
      {"a source profile's static keys come before its own role",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}},
       "[profile top]\nregion=us-east-1\nrole_arn=arn:aws:iam::1:role/top\nsource_profile=base\n"
       "[profile base]\nrole_arn=arn:aws:iam::1:role/base\nsource_profile=nowhere\n",
       "[base]\naws_access_key_id=AKIDBASE\naws_secret_access_key=BASESECRET\n",
       "top",
       "",
       "AssumeRoleError",
       "AssumeRoleError: failed to assume role arn:aws:iam::1:role/top of profile [top]: operation error STS: "
       "AssumeRole, https response error StatusCode: 0"},
      {"a source profile without keys assumes its own role first",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}},
       "[profile top]\nregion=us-east-1\nrole_arn=arn:aws:iam::1:role/top\nsource_profile=base\n"
       "[profile base]\nrole_arn=arn:aws:iam::1:role/base\nsource_profile=keys\n",
       "[keys]\naws_access_key_id=AKIDKEYS\naws_secret_access_key=KEYSSECRET\n",
       "top",
       "",
       "AssumeRoleError",
       "AssumeRoleError: failed to assume role arn:aws:iam::1:role/base of profile [base]: "},
      {"the selected profile assumes its role even with static keys",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}},
       "[profile top]\nregion=us-east-1\nrole_arn=arn:aws:iam::1:role/top\nsource_profile=keys\n"
       "aws_access_key_id=AKIDTOP\naws_secret_access_key=TOPSECRET\n",
       "[keys]\naws_access_key_id=AKIDKEYS\naws_secret_access_key=KEYSSECRET\n",
       "top",
       "",
       "AssumeRoleError",
       "AssumeRoleError: failed to assume role arn:aws:iam::1:role/top of profile [top]: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture clears the variables only once per test, so without this a row would inherit
    // those of the row before.
    for (const char* v : kAwsVars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    // Both files are written in every round, even with empty text, so that nothing remains from
    // the previous row.
    Config(c.config);
    Credentials(c.credentials);
    kestro::aws::Config cfg;
    Err e = Into(LoadDefaultConfig(c.profile), cfg);
    if (*c.key) {
      // The message is built only when the check fails, that is when e is not null, so e->Error()
      // is not called on a null error.
      EXPECT_EQ(e, nullptr) << e->Error();
      EXPECT_EQ(cfg.Creds.AccessKeyID, c.key);
      continue;
    }
    // Reported by hand and skipped, because the checks below need an error. Unlike an ASSERT this
    // lets the remaining rows run.
    if (!e) {
      ADD_FAILURE() << "no error; key " << cfg.Creds.AccessKeyID;
      continue;
    }
    EXPECT_EQ(ErrorCode(e), c.code);
    EXPECT_EQ(e->Error().rfind(c.text, 0), 0u) << e->Error();
  }
}

TEST_F(AwsConfig, SelfSourcedRoleUsesItsOwnKeysForAssumeRole) {
  // A profile that names itself as its source uses its own keys; the
  // AssumeRole call then fails against a closed port, which proves no loop
  // was reported and that no secret reaches the text.
  Config("[profile self]\nregion=us-east-1\nrole_arn=arn:aws:iam::1:role/s\nsource_profile=self\n");
  // These keys are what sets this profile apart from selfish in UnusableProfiles, which also names
  // itself but has none and is reported as a loop.
  Credentials("[self]\naws_access_key_id=AKIDSELF\naws_secret_access_key=SELFSECRET\n");
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  kestro::aws::Config cfg;
  Err e = Into(LoadDefaultConfig("self"), cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ErrorCode(e), "AssumeRoleError");
  EXPECT_NE(e->Error().find("failed to assume role arn:aws:iam::1:role/s of profile [self]: operation error STS: "
                            "AssumeRole, https response error StatusCode: 0, RequestID: , request send failed"),
            std::string::npos)
      << e->Error();
  EXPECT_EQ(e->Error().find("SELFSECRET"), std::string::npos);
}

TEST_F(AwsConfig, CredentialProcess) {
  // Lies beyond what a 64-bit nanosecond clock can hold, so the ok case also shows that a capped
  // Expiration counts as not yet expired.
  std::string future = "2999-01-01T00:00:00Z";
  struct {
    const char* name;
    // The shell script that plays the credential tool. In the case "hangs", exec replaces the
    // shell by sleep, so the process to be stopped is the sleeping one itself and no child is left
    // running.
    std::string body;
    const char* code;  // "" = success
    // Compared as a whole, not as a beginning. For "notjson" this proves that the tool's output,
    // which may hold secrets, is not quoted in the error; what "fails" writes to stderr is quoted,
    // since it explains the failure.
    std::string text;
  } cases[] = {
      {"ok",
       "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"PROCSECRET\", "
       "\"SessionToken\": \"PROCTOKEN\", \"Expiration\": \"" +
           future + "\"}'\n",
       "", ""},
      {"fails", "echo 'token service unreachable' >&2\nexit 3\n", "CredentialProcessError",
       "CredentialProcessError: credential_process of profile [p] failed with exit status 3: token service unreachable"},
      {"notjson", "echo 'AKIDLEAK PROCSECRETLEAK'\n", "CredentialProcessError",
       "CredentialProcessError: credential_process of profile [p] printed something that is not a JSON object"},
      {"truncated", "printf '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"Secret'\n", "CredentialProcessError",
       "CredentialProcessError: credential_process of profile [p] printed something that is not a JSON object"},
      {"version", "echo '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}'\n",
       "CredentialProcessError",
       "CredentialProcessError: credential_process of profile [p] printed an unsupported Version 2 (expected 1)"},
      {"noversion", "echo '{\"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}'\n", "CredentialProcessError",
       "CredentialProcessError: credential_process of profile [p] printed JSON without Version (expected 1)"},
      {"nosecret", "echo '{\"Version\": 1, \"AccessKeyId\": \"A\"}'\n", "CredentialProcessError",
       "CredentialProcessError: credential_process of profile [p] printed JSON without SecretAccessKey"},
      {"expired",
       "echo '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\", \"Expiration\": "
       "\"2001-01-01T00:00:00Z\"}'\n",
       "CredentialProcessError",
       "CredentialProcessError: credential_process of profile [p] returned expired credentials (Expiration "
       "2001-01-01T00:00:00Z)"},
      {"hangs", "exec sleep 30\n", "CredentialProcessError",
       "CredentialProcessError: credential_process of profile [p] did not finish within 300 ms and was stopped"},
  };
  LoadOptions opts;
  // Keeps the hanging case short: the script would sleep for 30 seconds. The number is also part
  // of the expected text, so both must change together.
  opts.processTimeout = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = Script(c.name, c.body);
    // The path stands in double quotes, so a temporary folder with spaces in its name still
    // arrives as one word.
    Config("[profile p]\nregion=us-east-1\ncredential_process = \"" + script + "\" --some-arg\n");
    kestro::aws::Config cfg;
    Err e = Into(LoadDefaultConfig("p", opts), cfg);
    // An empty code marks the success row; it ends with continue because the checks below need an
    // error.
    if (std::string(c.code).empty()) {
      ASSERT_EQ(e, nullptr) << e->Error();
      EXPECT_EQ(cfg.Creds.AccessKeyID, "AKIDPROC");
      EXPECT_EQ(cfg.Creds.SecretAccessKey, "PROCSECRET");
      EXPECT_EQ(cfg.Creds.SessionToken, "PROCTOKEN");
      // Only the presence is checked, as the exact time depends on the range of the clock.
      EXPECT_TRUE(cfg.Creds.Expires.has_value());
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ErrorCode(e), c.code);
    EXPECT_EQ(e->Error(), c.text);
  }
  Config("[profile p]\nregion=us-east-1\ncredential_process = /nonexistent/tool\n");
  kestro::aws::Config cfg;
  // A program that cannot be started is told apart from one that ran and failed: the text gives
  // the system's reason and no exit status.
  Err e = Into(LoadDefaultConfig("p", opts), cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(),
            "CredentialProcessError: credential_process of profile [p] could not be started: start /nonexistent/tool: "
            "no such file or directory");
}

TEST_F(AwsConfig, CredentialProcessRunsWithoutAShell) {
  // Shell syntax reaches the program as plain words.
  std::string script =
      Script("args", "printf '{\"Version\":1,\"AccessKeyId\":\"%s\",\"SecretAccessKey\":\"S\"}' \"$1$2\"\n");
  Config("[profile p]\nregion=us-east-1\ncredential_process = " + script + " '$HOME' ';x'\n");
  kestro::aws::Config cfg;
  ASSERT_TRUE(Took(LoadDefaultConfig("p"), cfg));
  // The single quotes are gone, taken off when the line was split, and the words $HOME and ;x
  // arrived unchanged as $1 and $2.
  EXPECT_EQ(cfg.Creds.AccessKeyID, "$HOME;x");
}

}  // namespace
