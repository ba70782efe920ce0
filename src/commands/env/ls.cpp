// env ls: the user's environments, as a table or a JSON document.
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/tables.hpp"
#include "commands/env/env.hpp"
#include "logger/logger.hpp"

namespace kestro::commands::envcmd {

namespace bm = backend_model;

// Builds the ls command and carries out its run. NewCmdList ties the flags to one options record
// and gives BindRun both the caller's run function and listRun. listRun then works from that
// record alone: it starts the run, passes the sign-in gate, fetches the environments and prints
// them.
void NewCmdList(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<ListOptions> runF) {
  auto opts = cmdutil::NewOptions<ListOptions>(f);
  cmd.Use = "ls";
  cmd.Short = "List available environments";
  cmd.BoolVarP(&opts->all, "all", "a", false, "Include inactive and deleted environments");
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &listRun);
}

Err listRun(ListOptions& opts) {
  cmdutil::Factory* c = opts.f;
  nlohmann::json fields = cmdutil::ArgsField(opts.args);
  fields["a"] = opts.all;
  auto end = c->Start("kestro environment ls command", fields, "kestro environment ls");
  // Must precede the gate and the request, so the output mode is set before either can lead to
  // output.
  if (opts.json) c->KeepStdoutForJSON();
  if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro environment ls")) return e;
  auto list = c->backendAPI->GetEnvironments(bm::GetEnvironmentsRequest{opts.all});
  // Taken only when the request failed; an empty list is a success and is printed like any other.
  if (!list) {
    logger::Error("GetEnvironments", list.error());
    return model::Wrapf(list.error(), "☓ failed to list environments: {}\n", list.error());
  }
  if (opts.json) {
    c->PrintJSON(bm::ToJSON(*list));
  } else {
    c->Print(cmdutil::FormatEnvironments(*list));
  }
  return nullptr;
}

}  // namespace kestro::commands::envcmd
