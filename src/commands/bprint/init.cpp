// bprint init: kestro.json written from the answers to a few questions;
// and the error reports of init and create.
#include "commands/bprint/bprint.hpp"

#include <filesystem>

#include "config_manager/kestro_config.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"
#include "term/ask.hpp"

namespace kestro::commands::bprintcmd {

namespace fs = std::filesystem;

namespace {
void PrintCmdError(term::IO& io, const char* title, const model::CmdError& e) {
  io.Print(fmt::format("{}{} (Code: {})\n", title, e.Message, e.Code));
}
constexpr int kCmdErrorCode = 101;
}  // namespace

void ErrorInit(term::IO& io, const model::CmdError& e) {
  PrintCmdError(io, "\U0001F534 Blueprint init ended with an error:\n", e);
}

void ErrorCreate(term::IO& io, const model::CmdError& e) {
  PrintCmdError(io, "\U0001F534 Blueprint create ended with an error:\n", e);
}

void NewCmdInit(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<InitOptions> runF) {
  auto opts = cmdutil::NewOptions<InitOptions>(f);
  cmd.Use = "init";
  cmd.Short = "Create new empty blueprint";
  cmd.Long = "Help information for blueprint init";
  cmdutil::BindRun(cmd, opts, std::move(runF), &initRun);
}

Err initRun(InitOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  auto end = c->Start("kestro blueprint init command", cmdutil::ArgsField(args), "kestro blueprint init");
  term::IO& io = *c->io;

  c->Print(
      "This utility will walk you through creating a kestro.json file.\n"
      "It only covers the most common items, and tries to guess sensible defaults.\n\n"
      "See `kestro blueprint init --help` for documentation on these fields\n"
      "and all other options.\n\n"
      "Press ^C at any time to quit.\n");

  // Without a working folder there is nothing to suggest.
  std::string suggestion = suggestProjectName(*c).value_or("");

  std::string name = term::AskText(io, fmt::format("package name: [{}] ", suggestion));
  if (name.empty()) name = suggestion;

  std::string version;
  for (;;) {
    version = term::AskText(io, "version: [1.0.0] ");
    if (version.empty()) version = "1.0.0";
    if (isValidVersion(version)) break;
    logger::Error("isValidVersion", model::Errorf("invalid version {}", version));
    c->Print("Invalid version format. Use Major.Minor.Path structure (i.e.1.0.0)\n");
  }

  std::string description = term::AskText(io, "description: ");

  std::string userID = c->conf->GetUserID();
  std::string author = term::AskText(io, "author: " + userID);
  if (author.empty()) author = userID;

  std::optional<config_manager::Repository> repository;
  std::string repoURL = term::AskText(io, "git repository: ");
  if (!repoURL.empty()) repository = config_manager::Repository{"git", repoURL};

  std::string licence = term::AskText(io, "licence: [ISC] ");
  if (licence.empty()) licence = "ISC";

  auto wdRead = c->Getwd();
  if (!wdRead) {
    Err e = wdRead.error();
    return TellInit(*c, "Getwd", e, {fmt::format("Error getting current working directory: {}", e), kCmdErrorCode});
  }
  std::string wd = std::move(*wdRead);

  config_manager::KestroConfig cfg;
  cfg.Author = author;
  cfg.Name = name;
  cfg.Description = description;
  cfg.Licence = licence;
  cfg.Version = version;
  cfg.Repository = repository;
  auto pretty = cfg.ToPrettyJson();
  if (!pretty) {
    return TellInit(*c, "ToPrettyJson", pretty.error(),
                    {fmt::format("Error to print output: {}", pretty.error()), kCmdErrorCode});
  }

  c->Print(fmt::format("\nAbout to write to {}:\n\n", (platform::FsPath(wd) / "kestro.json").string()));
  c->Print(*pretty + "\n");

  // The fields above take their defaults at the end of input; this question
  // does not: no answer writes nothing over an existing manifest.
  if (!term::Ask(io, "Is this OK? [yes] ", term::YesRule::YYesOrEnter, term::NoAnswer::Pipe())) {
    logger::Info("Aborted.");
    return cmdutil::Tell(*c, "Aborted.\n");
  }

  auto lock = c->cfgManager->Lock();
  if (Err e = c->cfgManager->SetKestroConfig(wd)) {
    return TellInit(*c, "SetKestroConfig", e, {fmt::format("Error to set config file: {}", e), kCmdErrorCode});
  }
  c->cfgManager->Set("name", name);
  c->cfgManager->Set("version", version);
  c->cfgManager->Set("description", description);
  c->cfgManager->Set("author", author);
  c->cfgManager->Set("license", licence);
  if (repository) c->cfgManager->Set("repository", config_manager::ToOrderedJson(*repository));
  if (Err e = c->cfgManager->WriteOrOverwriteConfig()) {
    return TellInit(*c, "WriteConfig", e, {fmt::format("Error writing config file: {}", e), kCmdErrorCode});
  }
  logger::Info(
      "save kestro.json file",
      {{"name", name}, {"version", version}, {"description", description}, {"author", author}, {"license", licence}});
  c->Print("Configuration saved successfully.\n");
  return nullptr;
}

}  // namespace kestro::commands::bprintcmd
