// env create: a new environment on the platform.
#include "commands/cmdutil/gate.hpp"
#include "commands/env/env.hpp"
#include "logger/logger.hpp"
#include "util/strings.hpp"

namespace kestro::commands::envcmd {

namespace bm = backend_model;

void NewCmdCreate(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<CreateOptions> runF) {
  auto opts = cmdutil::NewOptions<CreateOptions>(f);
  cmd.Use = "create";
  cmd.Short = "Create a new environment";
  cmd.BoolVarP(&opts->isDefault, "default", "", false,
               "Indicate if environment should become the default for commands that aren\u2019t mention "
               "explicitly the environment");
  cmd.StringVarP(&opts->name, "name", "", "", "Readable name for the new environment");
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &createRun);
}

// Runs in a fixed order: log the start, pass the sign-in gate, check the name, call the platform,
// then print a table-free success line or the JSON document.
Err createRun(CreateOptions& opts) {
  cmdutil::Factory* c = opts.f;
  nlohmann::json fields = cmdutil::ArgsField(opts.args);
  fields["defaultVal"] = opts.isDefault;
  fields["name"] = opts.name;
  // The guard must stay in a named variable: it fires when destroyed, so each return below sends
  // the usage event and exit notification after its own output.
  auto end = c->Start("kestro environment create command", fields, "kestro environment create");
  // Set before the gate, so that the gate's questions and failure texts already stay off standard
  // output.
  if (opts.json) c->KeepStdoutForJSON();
  if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro environment create")) return e;
  // Without a name nothing is sent to the platform. The message is printed here, so Reported keeps
  // the parser from repeating it.
  if (opts.name.empty()) {
    const char* msg = "Creation failed, please provide an environment name by using --name";
    logger::Info(msg);
    c->Print(std::string(msg) + "\n");
    return model::Reported(model::New(msg));
  }
  auto res = Spin(*c->io, " creating environment...\n", [&] {
    return c->backendAPI->PostEnvironment(bm::PostEnvironmentRequest{opts.isDefault, opts.name});
  });
  if (!res) {
    logger::Error("PostEnvironment", res.error());
    // Returned without Reported and without printing, which leaves it to the parser to show this
    // text.
    return model::Wrapf(res.error(), "☓ failed to create environment: {}\n", res.error());
  }
  if (opts.json) {
    c->PrintJSON(bm::ToJSON(*res));
  } else {
    // The name and ID come from the platform's answer, so control characters are escaped before
    // they reach the terminal.
    c->Print(fmt::format("✓ `{}` environment created successfully with ID: {}\n", util::EscapeControls(res->Name),
                         util::EscapeControls(res->Id)));
  }
  return nullptr;
}

}  // namespace kestro::commands::envcmd
