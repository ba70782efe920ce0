// The blueprint group, `init` and `create tf`.
#include "commands/bprint/bprint.hpp"

#include <filesystem>

#include "config_manager/kestro_config.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "platform/platform.hpp"
#include "platform/fs_path.hpp"

namespace kestro::commands {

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

void bPrint::SetUp() {
  comm.Use = "bprint";
  comm.Aliases = {"blueprint"};
  comm.Short = "Blueprint management";
  comm.Args = cli::ArgsRule::Group;
  comm.RunE = c->GroupRun();
}

void bPrint::SetUpInit() {
  commInit.Use = "init";
  commInit.Short = "Create new empty blueprint";
  commInit.Long = "Help information for blueprint init";
  commInit.RunE = [this](cli::Command&, const std::vector<std::string>& args) { return runInit(args); };
}

void bPrint::SetUpCreate() {
  commCreate.Use = "create";
  commCreate.Short = "Create new IaC module for an exiting blueprint";
  commCreate.Args = cli::ArgsRule::Group;
  commCreate.RunE = c->GroupRun();
}

void bPrint::SetUpCreateTF() {
  commCreateTF.Use = "tf";
  commCreateTF.Short = "Scaffolding a Terraform module and updating kestro.json accordingly.";
  commCreateTF.Long = "Help information for blueprint create tf";
  commCreateTF.StringVarP(&createProject, "project", "", "",
                          "If provided, CLI create the template inside a directory that is named with project value.");
  commCreateTF.RunE = [this](cli::Command&, const std::vector<std::string>& args) { return runCreateTF(args); };
}

Err bPrint::runInit(const std::vector<std::string>& args) {
  auto end = c->Start("kestro blueprint init command", cmdutil::ArgsField(args), "kestro blueprint init");
  term::IO& io = *c->io;

  c->Print(
      "This utility will walk you through creating a kestro.json file.\n"
      "It only covers the most common items, and tries to guess sensible defaults.\n\n"
      "See `kestro blueprint init --help` for documentation on these fields\n"
      "and all other options.\n\n"
      "Press ^C at any time to quit.\n");

  // Without a working folder there is nothing to suggest.
  std::string suggestion = suggestProjectName().value_or("");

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
    return TellInit(*c, "ToPrettyJson", pretty.error(), {fmt::format("Error to print output: {}", pretty.error()), kCmdErrorCode});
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
  logger::Info("save kestro.json file", {{"name", name},
                                         {"version", version},
                                         {"description", description},
                                         {"author", author},
                                         {"license", licence}});
  c->Print("Configuration saved successfully.\n");
  return nullptr;
}

Err bPrint::runCreateTF(const std::vector<std::string>& args) {
  nlohmann::json fields = cmdutil::ArgsField(args);
  fields["projectName"] = createProject;
  auto end = c->Start("kestro blueprint create tf command", fields, "kestro blueprint create tf");
  term::IO& io = *c->io;

  auto wdRead = c->Getwd();
  if (!wdRead) {
    Err e = wdRead.error();
    return TellCreate(*c, "Getwd", e, {fmt::format("Error getting current working directory: {}", e), kCmdErrorCode});
  }
  std::string wd = std::move(*wdRead);

  std::string module = "./src/terraform";
  if (!createProject.empty()) {
    std::string project = projectNameNormalize(createProject);
    module = "./src/terraform/" + project;
    c->Print(fmt::format(
        "\u2713 Terraform template added to {}\n\t- add your code to main.tf\n\t- set all variables in variables.tf\n",
        platform::ShownPath(wd + "/src/terraform/" + project)));
  } else {
    c->Print(fmt::format(
        "\u2713 Terraform template added to {}\n\t- add your code to main.tf\n\t- set all variables in variables.tf\n",
        platform::ShownPath(wd + "/src/terraform")));
  }

  if (Err e = helpers::CreateFolder(module, 0755)) {
    logger::Error("createDir", e, {{"path", module}});
    ErrorCreate(io, {fmt::format("Error create directory: {}", e), kCmdErrorCode});
    return Told();
  }

  for (const char* file : {"main.tf", "variables.tf"}) {
    std::string path = module + "/" + file;
    // A module file that already exists holds the user's code: it is kept
    // as it is, never emptied.
    if (helpers::FileExists(path) && !helpers::FolderExists(path)) continue;
    if (Err e = helpers::CreateFile(path)) {
      logger::Error("createFile", e, {{"path", path}});
      ErrorCreate(io, {fmt::format("Error create file: {}", e), kCmdErrorCode});
      return Told();
    }
  }

  auto lock = c->cfgManager->Lock();
  if (auto cfg = c->cfgManager->ReadKestroConfig(wd); !cfg) {
    return TellCreate(*c, "ReadInConfig", cfg.error(), {fmt::format("Error reading config file: {}", cfg.error()), kCmdErrorCode});
  }
  c->cfgManager->Set("native", config_manager::ToOrderedJson(config_manager::Native{"terraform", "./src/terraform/"}));
  if (Err e = c->cfgManager->WriteConfig()) {
    return TellCreate(*c, "WriteConfig", e, {fmt::format("Error writing config file: {}", e), kCmdErrorCode});
  }
  logger::Info("create TF successful");
  return nullptr;
}

std::unique_ptr<BPrintCommand> NewBPrint(cmdutil::Factory& f) {
  auto b = std::make_unique<bPrint>(&f);
  b->SetUp();
  b->SetUpInit();
  b->SetUpCreate();
  b->SetUpCreateTF();
  b->SetUpAdd();
  b->SetUpUpdate();
  b->SetUpRemove();
  b->SetUpAddRepo();
  b->SetUpPublish();
  b->SetUpSearch();
  b->SetUpStatus();
  b->SetUpPrepare();
  b->SetUpView();
  b->GetCreate()->AddCommand(b->GetCreateTF());
  for (auto* sub : {b->GetInit(), b->GetAdd(), b->GetUpdate(), b->GetAddRepo(), b->GetRemove(), b->GetPublish(),
                    b->GetSearch(), b->GetStatus(), b->GetPrepare(), b->GetView(), b->GetCreate()}) {
    b->Get()->AddCommand(sub);
  }
  return b;
}

}  // namespace kestro::commands
