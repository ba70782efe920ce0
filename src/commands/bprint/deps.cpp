// Nested blueprints of the manifest: add, add-repo, update and remove.
#include <filesystem>

#include "commands/bprint/bprint.hpp"
#include "config_manager/kestro_config.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "platform/fs_path.hpp"
#include "util/strings.hpp"

namespace kestro::commands {

namespace fs = std::filesystem;
namespace bm = backend_model;
using config_manager::Package;

namespace {

const char* kPropsFileHelp = "A pointer to a JSON file that include the properties to associate with the package.";
const char* kPropsHelp =
    "A JSON string of properties to associate with the package. This way a IaC turning opinionated.";

nlohmann::json StartFields(const std::vector<std::string>& args, const std::string& propsFile,
                           const std::string& props) {
  nlohmann::json f = cmdutil::ArgsField(args);
  f["propsFile"] = propsFile;
  f["props"] = props;
  return f;
}

// Every entry of the name moves to the version, with these properties.
// Whether there was one.
bool SetVersion(std::vector<Package>& list, const std::string& name, const std::string& version,
                const std::optional<nlohmann::json>& properties) {
  bool matched = false;
  for (Package& p : list) {
    if (p.Name == name) {
      p.Version = version;
      p.Properties = properties;
      matched = true;
    }
  }
  return matched;
}

// The update command's report of a manifest it could not read: missing, or
// there but unreadable (a parse error names its line and column).
Err ManifestUnreadable(const Err& e, const std::string& manifest) {
  if (helpers::FileExists(manifest)) return model::Wrapf(e, "Unable to read kestro.json at {}: {}\n", manifest, e);
  return model::Wrapf(e, "Unable to find kestro.json at {}\n", manifest);
}

}  // namespace

Err bPrint::changePackages(const std::string& wd, const std::function<void(std::vector<Package>&)>& change) {
  auto lock = c->cfgManager->Lock();
  auto cfg = c->cfgManager->ReadKestroConfig(wd);
  if (!cfg) return std::make_shared<ManifestNotReadError>(cfg.error());
  change(cfg->Packages);
  c->cfgManager->Set("packages", config_manager::ToOrderedJson(cfg->Packages));
  return c->cfgManager->WriteConfig();
}

Err bPrint::toldPackagesFailure(const Err& e, std::string_view readStep) {
  if (ManifestNotRead(e)) {
    logger::Error(readStep, e);
    c->Print(fmt::format("error getting kestro cfg: {}\n", e));
  } else {
    logger::Error("WriteConfig", e);
    c->Print(fmt::format("error writing config JSON: {}\n", e));
  }
  return Told();
}

void bPrint::SetUpAdd() {
  commAdd.Use = "add [package]";
  commAdd.Short = "Adding remote blueprint to local blueprint";
  commAdd.Long = "Help information for blueprint add";
  commAdd.Args = cli::ArgsRule::Exact;
  commAdd.ExactN = 1;
  commAdd.StringVarP(&addPropsFile, "props-file", "", "", kPropsFileHelp);
  commAdd.StringVarP(&addProps, "props", "", "", kPropsHelp);
  commAdd.RunE = [this](cli::Command&, const std::vector<std::string>& args) {
    return runAdd(args, addPropsFile, addProps);
  };
}

void bPrint::SetUpAddRepo() {
  commAddRepo.Use = "add-repo [url]";
  commAddRepo.Short = "Adding github repository url to local blueprint";
  commAddRepo.Long = "Help information for blueprint add-repo";
  commAddRepo.Args = cli::ArgsRule::Exact;
  commAddRepo.ExactN = 1;
  commAddRepo.StringVarP(&addRepoPropsFile, "props-file", "", "", kPropsFileHelp);
  commAddRepo.StringVarP(&addRepoProps, "props", "", "", kPropsHelp);
  commAddRepo.RunE = [this](cli::Command&, const std::vector<std::string>& args) { return runAddRepo(args); };
}

void bPrint::SetUpUpdate() {
  commUpdate.Use = "update [package]";
  commUpdate.Short = "Update blueprint";
  commUpdate.Long = "Help information for blueprint update";
  commUpdate.Args = cli::ArgsRule::Exact;
  commUpdate.ExactN = 1;
  commUpdate.StringVarP(&updateVersion, "version", "", "", "Package version.");
  commUpdate.RunE = [this](cli::Command&, const std::vector<std::string>& args) { return runUpdate(args); };
}

void bPrint::SetUpRemove() {
  commRemove.Use = "remove [package]";
  commRemove.Short = "Removing blueprint";
  commRemove.Long = "Help information for blueprint remove";
  commRemove.Args = cli::ArgsRule::Exact;
  commRemove.ExactN = 1;
  commRemove.RunE = [this](cli::Command&, const std::vector<std::string>& args) { return runRemove(args); };
}

Err bPrint::runAdd(const std::vector<std::string>& args, const std::string& propsFile, const std::string& props) {
  auto end = c->Start("kestro blueprint add command", StartFields(args, propsFile, props), "kestro blueprint add");
  const std::string& ref = args.at(0);

  c->backendAPI->Preconnect();  // open while the token is checked
  if (Err e = cmdutil::SignInGate(*c).requireValidToken(cmdutil::SignInGate::TokenReport::Printed)) return e;

  auto propertiesRead = cmdutil::getProperties(*c, propsFile, props);
  if (!propertiesRead) {
    Err e = propertiesRead.error();
    return cmdutil::Tell(*c, "GetProperties", e, fmt::format("failed to get properties: {}\n", e));
  }
  nlohmann::json properties = std::move(*propertiesRead);

  if (Err e = cmdutil::checkPackageVersion(ref)) {
    return cmdutil::Tell(*c, "extractPackageAndVersion", e, fmt::format("Error extract pkg version: {}\n", e));
  }
  std::string name, version;
  cmdutil::extractPackageAndVersion(ref, name, version);

  auto versionsAnswer = c->backendAPI->GetPackageVersions({name});
  if (!versionsAnswer) {
    Err e = versionsAnswer.error();
    const auto* status = model::As<model::BackStatusError>(e);
    if (status && status->StatusCode == 404) {
      auto foundAnswer = c->backendAPI->PostPackageSearch({fmt::format("*{}*", name), "desc"});
      if (!foundAnswer) {
        Err se = foundAnswer.error();
        return cmdutil::Tell(*c, "PostPackageSearch", se, fmt::format("Error get packages from backend: {}\n", se));
      }
      const bm::PostPackageSearchResponse& found = *foundAnswer;
      if (found.Results < 1) {
        return cmdutil::Tell(*c, "No such blueprint.\n");
      }
      std::string text = fmt::format("no results for '{}', did you mean:\n", name);
      for (const auto& p : found.Packages) text += "  -  " + util::EscapeControls(p.Name) + "\n";
      c->Print(text);
      logger::Info("Please choose one package from list");
      return Told();
    }
    return cmdutil::Tell(*c, "GetPackageVersions", e, fmt::format("Error get package versions: {}\n", e));
  }
  const bm::GetPackageVersionsResponse& versions = *versionsAnswer;

  if (!version.empty()) {
    bool known = false;
    for (const auto& v : versions.Versions) known = known || v.Version == version;
    if (!known) {
      return cmdutil::Tell(*c, fmt::format("No such version `{}` for `{}`. Use `kestro bprint add {}` to add the latest version.\n",
                           version, name, name));
    }
  }
  std::string target = version.empty() ? versions.Info.Version : version;

  auto wdRead = c->Getwd();
  if (!wdRead) {
    Err e = wdRead.error();
    return cmdutil::Tell(*c, "Getwd", e, fmt::format("Error getting current working directory: {}\n", e));
  }
  std::string wd = std::move(*wdRead);

  bool matched = false;
  Err e = changePackages(wd, [&](std::vector<Package>& list) {
    matched = SetVersion(list, name, target, properties);
    if (!matched) list.push_back(Package{"", name, target, properties});
  });
  if (e) return toldPackagesFailure(e, "ReadKestroConfig");
  if (matched) {
    c->Print(fmt::format("\u2713 {} updated successfully.\n", ref));
  } else {
    c->Print(fmt::format("\u2713 {} added successfully.\n", ref));
  }
  return nullptr;
}

Err bPrint::runAddRepo(const std::vector<std::string>& args) {
  auto end = c->Start("kestro blueprint add-repo command", StartFields(args, addRepoPropsFile, addRepoProps),
                      "kestro blueprint add-repo");
  const std::string& url = args.at(0);

  if (Err e = cmdutil::SignInGate(*c).requireValidToken(cmdutil::SignInGate::TokenReport::Printed)) return e;

  auto propertiesRead = cmdutil::getProperties(*c, addRepoPropsFile, addRepoProps);
  if (!propertiesRead) {
    Err e = propertiesRead.error();
    return cmdutil::Tell(*c, "GetProperties", e, fmt::format("failed to get properties: {}\n", e));
  }
  nlohmann::json properties = std::move(*propertiesRead);

  if (!helpers::IsValidUrl(url)) {
    return cmdutil::Tell(*c, fmt::format("Unable to add package, invalid repository URL: '{}'", url));
  }

  auto wdRead = c->Getwd();
  if (!wdRead) {
    Err e = wdRead.error();
    return cmdutil::Tell(*c, "Getwd", e, fmt::format("Error getting current working directory: {}\n", e));
  }
  std::string wd = std::move(*wdRead);

  Err e = changePackages(wd, [&](std::vector<Package>& list) {
    bool matched = false;
    for (Package& p : list) {
      if (p.Path == url) {
        p.Properties = properties;
        matched = true;
      }
    }
    if (!matched) list.push_back(Package{url, "", "", properties});
  });
  if (e) return toldPackagesFailure(e, "getKestroCfg");
  c->Print(
      "WARNING: URL-based blueprint added. Velakestro can't ensure runtime immutability.\n"
      "         Consider wrapping the URL in a separate blueprint.\n"
      "\n"
      "\u2713 Repository added successfully.\n");
  return nullptr;
}

Err bPrint::runUpdate(const std::vector<std::string>& args) {
  nlohmann::json fields = cmdutil::ArgsField(args);
  fields["version"] = updateVersion;
  // The ending is handed over to add's own when the user chooses to add a
  // missing entry.
  auto end = c->Start("kestro blueprint update command", fields, "kestro blueprint update");
  const std::string& ref = args.at(0);

  c->backendAPI->Preconnect();  // open while the token is checked
  if (Err e = cmdutil::SignInGate(*c).requireValidToken(cmdutil::SignInGate::TokenReport::ToParser)) return e;

  auto wdRead = c->Getwd();
  if (!wdRead) {
    Err e = wdRead.error();
    logger::Error("Getwd", e);
    return model::Wrapf(e, "Error getting current working directory: {}\n", e);
  }
  std::string wd = std::move(*wdRead);

  std::string manifest = (platform::FsPath(wd) / "kestro.json").string();
  config_manager::KestroConfig cfg;
  {
    // Only a look: the change below reads the file afresh, so an edit made
    // while the user is asked is not written over.
    auto lock = c->cfgManager->Lock();
    auto read = c->cfgManager->ReadKestroConfig(wd);
    if (!read) {
      logger::Error("ReadKestroConfig", read.error());
      return ManifestUnreadable(read.error(), manifest);
    }
    cfg = std::move(*read);
  }

  if (Err e = cmdutil::checkPackageVersion(ref)) {
    logger::Error("extractPackageAndVersion", e);
    return model::Wrapf(e, "Error extract pkg version: {}\n", e);
  }
  std::string name, version;
  cmdutil::extractPackageAndVersion(ref, name, version);

  const Package* found = nullptr;
  for (const auto& p : cfg.Packages) {
    if (p.Name == name) {
      found = &p;
      break;
    }
  }
  if (!found) {
    if (!term::Ask(*c->io,
                   fmt::format("`{}` is not included in `kestro.json` and can't be updated. Do you want to add it? [Yn] ",
                               name),
                   term::YesRule::YOrEnter, term::NoAnswer::Pipe())) {
      return Told();
    }
    c->Print(fmt::format("kestro bprint add {}\n", ref));
    // From here on the run is add's: its ending records its event and ends
    // the process.
    end.Release();
    return runAdd({ref}, "", "");
  }

  auto versionsAnswer = c->backendAPI->GetPackageVersions({name});
  if (!versionsAnswer) {
    Err e = versionsAnswer.error();
    logger::Error("GetPackageVersions", e);
    return model::Wrapf(e, "failed to fetch package versions: {}\n", e);
  }
  const bm::GetPackageVersionsResponse& versions = *versionsAnswer;

  std::string target = !updateVersion.empty() ? updateVersion : !version.empty() ? version : versions.Info.Version;
  if (found->Version == target) {
    c->Print("No updates available.\n");
    return nullptr;
  }

  if (!term::Ask(*c->io,
                 fmt::format("Version {} is the latest. Proceed with update? [Yn] ",
                             util::EscapeControls(versions.Info.Version)),
                 term::YesRule::YOrEnter, term::NoAnswer::Pipe())) {
    return Told();
  }

  std::optional<nlohmann::json> properties = found->Properties;
  Err e = changePackages(wd, [&](std::vector<Package>& list) { SetVersion(list, name, target, properties); });
  if (ManifestNotRead(e)) {
    logger::Error("ReadKestroConfig", e);
    return ManifestUnreadable(e, manifest);
  }
  if (e) {
    logger::Error("WriteConfig", e);
    return model::Wrapf(e, "error writing config JSON: {}\n", e);
  }
  return nullptr;
}

Err bPrint::runRemove(const std::vector<std::string>& args) {
  auto end = c->Start("kestro blueprint remove", cmdutil::ArgsField(args), "kestro blueprint remove");
  const std::string& ref = args.at(0);

  if (Err e = cmdutil::SignInGate(*c).requireValidToken(cmdutil::SignInGate::TokenReport::Printed)) return e;

  auto wdRead = c->Getwd();
  if (!wdRead) {
    Err e = wdRead.error();
    return cmdutil::Tell(*c, "Getwd", e, fmt::format("Error getting current working directory: {}\n", e));
  }
  std::string wd = std::move(*wdRead);

  std::string manifest = (platform::FsPath(wd) / "kestro.json").string();
  if (!helpers::FileExists(manifest)) {
    return cmdutil::Tell(*c, fmt::format("Unable to find kestro.json at {}", manifest));
  }

  if (Err e = cmdutil::checkPackageVersion(ref)) {
    return cmdutil::Tell(*c, "extractPackageAndVersion", e, fmt::format("Error extract pkg version: {}\n", e));
  }
  std::string name, version;
  cmdutil::extractPackageAndVersion(ref, name, version);

  size_t removed = 0;
  Err e = changePackages(wd, [&](std::vector<Package>& list) {
    removed = std::erase_if(
        list, [&](const Package& p) { return p.Name == name && (version.empty() || p.Version == version); });
  });
  if (e) return toldPackagesFailure(e, "getKestroCfg");
  // The run did what was asked (the file is rewritten as always), but a
  // silent success would hide a mistyped name.
  if (removed == 0) {
    c->io->ErrOut() << fmt::format("Warning: `{}` is no dependency in {}: nothing was removed.\n", ref, manifest)
                    << std::flush;
  }
  return nullptr;
}

}  // namespace kestro::commands
