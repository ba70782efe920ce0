// bprint create tf: a Terraform module scaffolded, and kestro.json pointed at it.
#include "commands/bprint/bprint.hpp"
#include "config_manager/kestro_config.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"

namespace kestro::commands::bprintcmd {

namespace {
constexpr int kCmdErrorCode = 101;
}  // namespace

void NewCmdCreateTF(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<CreateTFOptions> runF) {
  auto opts = cmdutil::NewOptions<CreateTFOptions>(f);
  cmd.Use = "tf";
  cmd.Short = "Scaffolding a Terraform module and updating kestro.json accordingly.";
  cmd.Long = "Help information for blueprint create tf";
  cmd.StringVarP(&opts->project, "project", "", "",
                 "If provided, CLI create the template inside a directory that is named with project value.");
  cmdutil::BindRun(cmd, opts, std::move(runF), &createTFRun);
}

Err createTFRun(CreateTFOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  nlohmann::json fields = cmdutil::ArgsField(args);
  fields["projectName"] = opts.project;
  auto end = c->Start("kestro blueprint create tf command", fields, "kestro blueprint create tf");

  auto wdRead = c->Getwd();
  if (!wdRead) {
    Err e = wdRead.error();
    return TellCreate(*c, "Getwd", e, {fmt::format("Error getting current working directory: {}", e), kCmdErrorCode});
  }
  std::string wd = std::move(*wdRead);

  std::string module = "./src/terraform";
  if (!opts.project.empty()) {
    std::string project = projectNameNormalize(opts.project);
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
    return TellCreate(*c, "createDir", e, {fmt::format("Error create directory: {}", e), kCmdErrorCode},
                      {{"path", module}});
  }

  for (const char* file : {"main.tf", "variables.tf"}) {
    std::string path = module + "/" + file;
    // A module file that already exists holds the user's code: it is kept
    // as it is, never emptied.
    if (helpers::FileExists(path) && !helpers::FolderExists(path)) continue;
    if (Err e = helpers::CreateFile(path)) {
      return TellCreate(*c, "createFile", e, {fmt::format("Error create file: {}", e), kCmdErrorCode},
                        {{"path", path}});
    }
  }

  auto lock = c->cfgManager->Lock();
  if (auto cfg = c->cfgManager->ReadKestroConfig(wd); !cfg) {
    return TellCreate(*c, "ReadInConfig", cfg.error(),
                      {fmt::format("Error reading config file: {}", cfg.error()), kCmdErrorCode});
  }
  c->cfgManager->Set("native", config_manager::ToOrderedJson(config_manager::Native{"terraform", "./src/terraform/"}));
  if (Err e = c->cfgManager->WriteConfig()) {
    return TellCreate(*c, "WriteConfig", e, {fmt::format("Error writing config file: {}", e), kCmdErrorCode});
  }
  logger::Info("create TF successful");
  return nullptr;
}

}  // namespace kestro::commands::bprintcmd
