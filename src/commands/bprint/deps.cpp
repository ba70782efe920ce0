// Nested blueprints of the manifest: add, add-repo, update and remove.
#include <filesystem>

#include "commands/bprint/bprint.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "config_manager/kestro_config.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "platform/fs_path.hpp"
#include "term/ask.hpp"
#include "util/strings.hpp"

namespace kestro::commands::bprintcmd {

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

Err changePackages(cmdutil::Factory* c, const std::string& wd,
                   const std::function<void(std::vector<Package>&)>& change) {
  auto lock = c->cfgManager->Lock();
  auto cfg = c->cfgManager->ReadKestroConfig(wd);
  if (!cfg) return std::make_shared<ManifestNotReadError>(cfg.error());
  change(cfg->Packages);
  c->cfgManager->Set("packages", config_manager::ToOrderedJson(cfg->Packages));
  return c->cfgManager->WriteConfig();
}

Err toldPackagesFailure(cmdutil::Factory* c, const Err& e, std::string_view readStep) {
  if (ManifestNotRead(e)) {
    logger::Error(readStep, e);
    c->Print(fmt::format("error getting kestro cfg: {}\n", e));
  } else {
    logger::Error("WriteConfig", e);
    c->Print(fmt::format("error writing config JSON: {}\n", e));
  }
  return Told(e);
}

}  // namespace

void NewCmdAdd(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<AddOptions> runF) {
  auto opts = cmdutil::NewOptions<AddOptions>(f);
  cmd.Use = "add [package]";
  cmd.Short = "Adding remote blueprint to local blueprint";
  cmd.Long = "Help information for blueprint add";
  cmd.Args = cli::ArgsRule::Exact;
  cmd.ExactN = 1;
  cmd.StringVarP(&opts->propsFile, "props-file", "", "", kPropsFileHelp);
  cmd.StringVarP(&opts->props, "props", "", "", kPropsHelp);
  cmdutil::BindRun(cmd, opts, std::move(runF), &addRun);
}

void NewCmdAddRepo(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<AddRepoOptions> runF) {
  auto opts = cmdutil::NewOptions<AddRepoOptions>(f);
  cmd.Use = "add-repo [url]";
  cmd.Short = "Adding github repository url to local blueprint";
  cmd.Long = "Help information for blueprint add-repo";
  cmd.Args = cli::ArgsRule::Exact;
  cmd.ExactN = 1;
  cmd.StringVarP(&opts->propsFile, "props-file", "", "", kPropsFileHelp);
  cmd.StringVarP(&opts->props, "props", "", "", kPropsHelp);
  cmdutil::BindRun(cmd, opts, std::move(runF), &addRepoRun);
}

void NewCmdUpdate(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<UpdateOptions> runF) {
  auto opts = cmdutil::NewOptions<UpdateOptions>(f);
  cmd.Use = "update [package]";
  cmd.Short = "Update blueprint";
  cmd.Long = "Help information for blueprint update";
  cmd.Args = cli::ArgsRule::Exact;
  cmd.ExactN = 1;
  cmd.StringVarP(&opts->version, "version", "", "", "Package version.");
  cmdutil::BindRun(cmd, opts, std::move(runF), &updateRun);
}

void NewCmdRemove(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<RemoveOptions> runF) {
  auto opts = cmdutil::NewOptions<RemoveOptions>(f);
  cmd.Use = "remove [package]";
  cmd.Short = "Removing blueprint";
  cmd.Long = "Help information for blueprint remove";
  cmd.Args = cli::ArgsRule::Exact;
  cmd.ExactN = 1;
  cmdutil::BindRun(cmd, opts, std::move(runF), &removeRun);
}

Err addRun(AddOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  const std::string& propsFile = opts.propsFile;
  const std::string& props = opts.props;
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
      return cmdutil::Tell(
          *c, fmt::format("No such version `{}` for `{}`. Use `kestro bprint add {}` to add the latest version.\n",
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
  Err e = changePackages(c, wd, [&](std::vector<Package>& list) {
    matched = SetVersion(list, name, target, properties);
    if (!matched) list.push_back(Package{"", name, target, properties});
  });
  if (e) return toldPackagesFailure(c, e, "ReadKestroConfig");
  if (matched) {
    c->Print(fmt::format("\u2713 {} updated successfully.\n", ref));
  } else {
    c->Print(fmt::format("\u2713 {} added successfully.\n", ref));
  }
  return nullptr;
}

Err addRepoRun(AddRepoOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  auto end = c->Start("kestro blueprint add-repo command", StartFields(args, opts.propsFile, opts.props),
                      "kestro blueprint add-repo");
  const std::string& url = args.at(0);

  if (Err e = cmdutil::SignInGate(*c).requireValidToken(cmdutil::SignInGate::TokenReport::Printed)) return e;

  auto propertiesRead = cmdutil::getProperties(*c, opts.propsFile, opts.props);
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

  Err e = changePackages(c, wd, [&](std::vector<Package>& list) {
    bool matched = false;
    for (Package& p : list) {
      if (p.Path == url) {
        p.Properties = properties;
        matched = true;
      }
    }
    if (!matched) list.push_back(Package{url, "", "", properties});
  });
  if (e) return toldPackagesFailure(c, e, "getKestroCfg");
  c->Print(
      "WARNING: URL-based blueprint added. Velakestro can't ensure runtime immutability.\n"
      "         Consider wrapping the URL in a separate blueprint.\n"
      "\n"
      "\u2713 Repository added successfully.\n");
  return nullptr;
}

Err updateRun(UpdateOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  nlohmann::json fields = cmdutil::ArgsField(args);
  fields["version"] = opts.version;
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
    if (!term::Ask(
            *c->io,
            fmt::format("`{}` is not included in `kestro.json` and can't be updated. Do you want to add it? [Yn] ",
                        name),
            term::YesRule::YOrEnter, term::NoAnswer::Pipe())) {
      return Told();
    }
    c->Print(fmt::format("kestro bprint add {}\n", ref));
    // From here on the run is add's: its ending records its event and ends
    // the process.
    end.Release();
    AddOptions add;
    add.f = c;
    add.args = {ref};
    return addRun(add);
  }

  auto versionsAnswer = c->backendAPI->GetPackageVersions({name});
  if (!versionsAnswer) {
    Err e = versionsAnswer.error();
    logger::Error("GetPackageVersions", e);
    return model::Wrapf(e, "failed to fetch package versions: {}\n", e);
  }
  const bm::GetPackageVersionsResponse& versions = *versionsAnswer;

  std::string target = !opts.version.empty() ? opts.version : !version.empty() ? version : versions.Info.Version;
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
  Err e = changePackages(c, wd, [&](std::vector<Package>& list) { SetVersion(list, name, target, properties); });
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

Err removeRun(RemoveOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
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
  Err e = changePackages(c, wd, [&](std::vector<Package>& list) {
    removed = std::erase_if(
        list, [&](const Package& p) { return p.Name == name && (version.empty() || p.Version == version); });
  });
  if (e) return toldPackagesFailure(c, e, "getKestroCfg");
  // The run did what was asked (the file is rewritten as always), but a
  // silent success would hide a mistyped name.
  if (removed == 0) {
    c->io->ErrOut() << fmt::format("Warning: `{}` is no dependency in {}: nothing was removed.\n", ref, manifest)
                    << std::flush;
  }
  return nullptr;
}

}  // namespace kestro::commands::bprintcmd
