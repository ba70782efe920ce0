// The blueprint command group `bprint` (alias `blueprint`): its command
// object, the error reports of init and create, and the naming and version
// rules the group shares.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "config_manager/kestro_config.hpp"
#include "model/backend_model.hpp"
#include "model/errors.hpp"

namespace kestro::commands {

using cmdutil::Tell;
using cmdutil::Told;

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
                      logger::SourceLocation loc = logger::SourceLocation::current()) {
  logger::Error(action, cause, nullptr, loc);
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

class bPrint : public BPrintCommand {
 public:
  explicit bPrint(cmdutil::Factory* c) : c(c) {}

  cli::Command* Get() override { return &comm; }
  cli::Command* GetAdd() override { return &commAdd; }
  cli::Command* GetAddRepo() override { return &commAddRepo; }
  cli::Command* GetCreate() override { return &commCreate; }
  cli::Command* GetCreateTF() override { return &commCreateTF; }
  cli::Command* GetInit() override { return &commInit; }
  cli::Command* GetPrepare() override { return &commPrepare; }
  cli::Command* GetPublish() override { return &commPublish; }
  cli::Command* GetRemove() override { return &commRemove; }
  cli::Command* GetSearch() override { return &commSearch; }
  cli::Command* GetStatus() override { return &commStatus; }
  cli::Command* GetUpdate() override { return &commUpdate; }
  cli::Command* GetView() override { return &commView; }

  void SetUp() override;
  void SetUpAdd() override;
  void SetUpAddRepo() override;
  void SetUpCreate() override;
  void SetUpCreateTF() override;
  void SetUpInit() override;
  void SetUpPrepare() override;
  void SetUpPublish() override;
  void SetUpRemove() override;
  void SetUpSearch() override;
  void SetUpStatus() override;
  void SetUpUpdate() override;
  void SetUpView() override;

  // The working folder's base name in kebab case; fails when the working
  // folder cannot be determined.
  Result<std::string> suggestProjectName();
  // Lower case; every run of characters outside a-z and 0-9 becomes one "-";
  // no "-" at either end.
  static std::string toKebabCase(const std::string& s);
  // Drops Unicode punctuation, turns spaces into "_", lower-cases (UTF-8).
  static std::string projectNameNormalize(const std::string& s);
  // Major.Minor.Patch without leading zeros, with an optional pre-release
  // and an optional build identifier (neither with dots).
  static bool isValidVersion(const std::string& s);

  // The catalogue tables, as printed by search and view.
  static std::string formatPackageSearchResult(const backend_model::PostPackageSearchResponse& r);
  static std::string formatPackageVersionsResult(const backend_model::GetPackageVersionsResponse& r);
  void printPackageSearchResult(const backend_model::PostPackageSearchResponse& r);
  void printPackageVersionsResult(const backend_model::GetPackageVersionsResponse& r);

 private:
  Err runInit(const std::vector<std::string>& args);
  Err runCreateTF(const std::vector<std::string>& args);
  Err runAdd(const std::vector<std::string>& args, const std::string& propsFile, const std::string& props);
  Err runAddRepo(const std::vector<std::string>& args);
  Err runUpdate(const std::vector<std::string>& args);
  Err runRemove(const std::vector<std::string>& args);
  Err runPublish(const std::vector<std::string>& args);
  // publish --dry-run: the entries the upload would hold, one a line (or,
  // with --json, each with its size), from the walk of the real upload.
  Err listUpload(const std::string& project, const std::string& manifest);
  Err runPrepare(const std::vector<std::string>& args);
  Err runSearch(cli::Command& cmd, const std::vector<std::string>& args);
  Err runView(const std::vector<std::string>& args);
  Err runStatus(const std::vector<std::string>& args);

  // The packages of the working folder's kestro.json changed in one step
  // under the settings lock: read, `change`, written back. A manifest that
  // could not be read fails with a ManifestNotReadError, one that could not
  // be written with the write's error; the callers word and log the two
  // their own way.
  Err changePackages(const std::string& wd, const std::function<void(std::vector<config_manager::Package>&)>& change);
  // How add, add-repo and remove say that: on standard output, the failed
  // read logged as `readStep`.
  Err toldPackagesFailure(const Err& e, std::string_view readStep);

  cmdutil::Factory* c;
  cli::Command comm, commInit, commCreate, commCreateTF, commAdd, commUpdate, commRemove, commAddRepo, commPublish,
      commSearch, commStatus, commPrepare, commView;

  // Flag values, bound by the builders.
  std::string createProject;
  std::string addPropsFile, addProps;
  std::string addRepoPropsFile, addRepoProps;
  std::string updateVersion;
  bool publishPrivate = true;
  bool publishDryRun = false, publishJSON = false;
  std::string publishSrc;
  std::string prepareSource, prepareOutput;
  std::string searchQuery;
  bool searchJSON = false, viewJSON = false, statusJSON = false;
};

std::unique_ptr<BPrintCommand> NewBPrint(cmdutil::Factory& f);

}  // namespace kestro::commands
