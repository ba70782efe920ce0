// The blueprint group `bprint` (alias `blueprint`): each command an options
// record and a run function (NewCmd… binds the flags into the record), the
// error reports of init and create, and the naming, version and catalogue
// rules the group shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "logger/logger.hpp"
#include "model/backend_model.hpp"
#include "model/errors.hpp"

namespace kestro::commands {

std::unique_ptr<BPrintCommand> NewBPrint(cmdutil::Factory& f);

namespace bprintcmd {

using cmdutil::RunF;
using cmdutil::Tell;
using cmdutil::Told;

struct InitOptions : cmdutil::Options {};
void NewCmdInit(cli::Command& cmd, cmdutil::Factory& f, RunF<InitOptions> runF = {});
Err initRun(InitOptions& opts);

struct CreateTFOptions : cmdutil::Options {
  std::string project;  // --project: the module's folder under src/terraform
};
void NewCmdCreateTF(cli::Command& cmd, cmdutil::Factory& f, RunF<CreateTFOptions> runF = {});
Err createTFRun(CreateTFOptions& opts);

struct AddOptions : cmdutil::Options {
  std::string propsFile, props;
};
void NewCmdAdd(cli::Command& cmd, cmdutil::Factory& f, RunF<AddOptions> runF = {});
Err addRun(AddOptions& opts);

struct AddRepoOptions : cmdutil::Options {
  std::string propsFile, props;
};
void NewCmdAddRepo(cli::Command& cmd, cmdutil::Factory& f, RunF<AddRepoOptions> runF = {});
Err addRepoRun(AddRepoOptions& opts);

struct UpdateOptions : cmdutil::Options {
  std::string version;  // --version
};
void NewCmdUpdate(cli::Command& cmd, cmdutil::Factory& f, RunF<UpdateOptions> runF = {});
// A dependency that kestro.json lacks is offered to add: the run is then add's.
Err updateRun(UpdateOptions& opts);

struct RemoveOptions : cmdutil::Options {};
void NewCmdRemove(cli::Command& cmd, cmdutil::Factory& f, RunF<RemoveOptions> runF = {});
Err removeRun(RemoveOptions& opts);

struct PublishOptions : cmdutil::Options {
  bool isPrivate = true;
  bool dryRun = false;  // the entries the upload would hold, one a line
  bool json = false;
  std::string src;
};
void NewCmdPublish(cli::Command& cmd, cmdutil::Factory& f, RunF<PublishOptions> runF = {});
Err publishRun(PublishOptions& opts);

struct PrepareOptions : cmdutil::Options {
  std::string source, output;
};
void NewCmdPrepare(cli::Command& cmd, cmdutil::Factory& f, RunF<PrepareOptions> runF = {});
Err prepareRun(PrepareOptions& opts);

struct SearchOptions : cmdutil::Options {
  cli::Command* cmd = nullptr;  // whose help a search without a query prints
  std::string query;
  bool json = false;
};
void NewCmdSearch(cli::Command& cmd, cmdutil::Factory& f, RunF<SearchOptions> runF = {});
Err searchRun(SearchOptions& opts);

struct ViewOptions : cmdutil::Options {
  bool json = false;
};
void NewCmdView(cli::Command& cmd, cmdutil::Factory& f, RunF<ViewOptions> runF = {});
Err viewRun(ViewOptions& opts);

struct StatusOptions : cmdutil::Options {
  bool json = false;
};
void NewCmdStatus(cli::Command& cmd, cmdutil::Factory& f, RunF<StatusOptions> runF = {});
Err statusRun(StatusOptions& opts);

// Prints "🔴 Blueprint init ended with an error:" and the report.
void ErrorInit(term::IO& io, const model::CmdError& e);
// Prints "🔴 Blueprint create ended with an error:" and the report.
void ErrorCreate(term::IO& io, const model::CmdError& e);

// The endings of init and create: `cause` logged under `action`, the report
// printed as above, the run failed as told.
inline Err TellInit(cmdutil::Factory& f, std::string_view action, const Err& cause, const model::CmdError& report,
                    logger::SourceLocation loc = logger::SourceLocation::current()) {
  logger::Error(action, cause, nullptr, loc);
  ErrorInit(*f.io, report);
  return Told(cause);
}
inline Err TellCreate(cmdutil::Factory& f, std::string_view action, const Err& cause, const model::CmdError& report,
                      const logger::Fields& fields = nullptr,
                      logger::SourceLocation loc = logger::SourceLocation::current()) {
  logger::Error(action, cause, fields, loc);
  ErrorCreate(*f.io, report);
  return Told(cause);
}

// The failure of a change of kestro.json's packages that could not read the
// manifest; its text is its cause's.
class ManifestNotReadError : public model::WrappedError {
 public:
  explicit ManifestNotReadError(Err cause) : WrappedError(model::Text(cause), cause) {}
};
inline bool ManifestNotRead(const Err& e) { return model::As<ManifestNotReadError>(e) != nullptr; }

// The working folder's base name in kebab case; fails when the working
// folder cannot be determined.
Result<std::string> suggestProjectName(cmdutil::Factory& f);
// Lower case; every run of characters outside a-z and 0-9 becomes one "-";
// no "-" at either end.
std::string toKebabCase(const std::string& s);
// Drops Unicode punctuation, turns spaces into "_", lower-cases (UTF-8).
std::string projectNameNormalize(const std::string& s);
// Major.Minor.Patch without leading zeros, with an optional pre-release
// and an optional build identifier (neither with dots).
bool isValidVersion(const std::string& s);

// The catalogue tables, as printed by search and view.
std::string formatPackageSearchResult(const backend_model::PostPackageSearchResponse& r);
std::string formatPackageVersionsResult(const backend_model::GetPackageVersionsResponse& r);
void printPackageSearchResult(cmdutil::Factory& f, const backend_model::PostPackageSearchResponse& r);
void printPackageVersionsResult(cmdutil::Factory& f, const backend_model::GetPackageVersionsResponse& r);

}  // namespace bprintcmd
}  // namespace kestro::commands
