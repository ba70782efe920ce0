// env enable and env disable: an environment switched on or off.
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/env/env.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "util/strings.hpp"

namespace kestro::commands::envcmd {

namespace bm = backend_model;

namespace {

// How enable and disable name the environment: its name, else its slug.
std::string ShownName(const bm::EnvironmentResponse& e) {
  // An environment with an empty name and the slug "dev" is shown as `dev`. Escaping happens here,
  // so callers can put the result straight into their text.
  return util::EscapeControls(e.Name.empty() ? e.Slug : e.Name);
}

}  // namespace

void NewCmdEnable(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<EnableOptions> runF) {
  auto opts = cmdutil::NewOptions<EnableOptions>(f);
  cmd.Use = "enable";
  cmd.Short = "Enable an environment";
  cmd.StringVarP(&opts->slug, "slug", "", "", "The environment slug to enable");
  cmd.StringVarP(&opts->id, "id", "", "", "The environment id to enable");
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &enableRun);
}

// Follows the same order as createRun, with the environment picked by slug or id and a platform
// failure told to the user here instead of by the parser.
Err enableRun(EnableOptions& opts) {
  cmdutil::Factory* c = opts.f;
  nlohmann::json fields = cmdutil::ArgsField(opts.args);
  fields["slug"] = opts.slug;
  fields["id"] = opts.id;
  auto end = c->Start("kestro environment enable command", fields, "kestro environment enable");
  if (opts.json) c->KeepStdoutForJSON();
  if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro environment enable")) return e;
  // One of the two is enough. Both fields go into the request as they are, the one not given as an
  // empty string.
  if (opts.slug.empty() && opts.id.empty()) {
    logger::Info("Enable failed, either slug or id must be provided");
    c->Print("☓ either slug or id must be provided\n");
    return model::Reported(model::New("either slug or id must be provided"));
  }
  auto res = Spin(*c->io, " enabling environment...\n", [&] {
    return c->backendAPI->PutEnvironment(bm::PutEnvironmentRequest{opts.slug, opts.id});
  });
  if (!res) {
    // Tell logs the error, prints the text and returns a Reported error, so the run fails with
    // status 1 and the user sees the message once.
    return cmdutil::Tell(*c, "PutEnvironment", res.error(),
                         fmt::format("☓ failed to enable environment: {}\n", res.error()));
  }
  if (opts.json) {
    c->PrintJSON(bm::ToJSON(*res));
  } else {
    c->Print(fmt::format("✓ `{}` environment is enabled\n", ShownName(*res)));
  }
  return nullptr;
}

void NewCmdDisable(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<DisableOptions> runF) {
  auto opts = cmdutil::NewOptions<DisableOptions>(f);
  cmd.Use = "disable";
  cmd.Short = "Disable an environment";
  cmd.StringVarP(&opts->slug, "slug", "", "", "The environment slug to disable");
  cmd.StringVarP(&opts->id, "id", "", "", "The environment id to disable");
  // Two separate variables back the two spellings, and disableRun treats either one as consent.
  cmd.BoolVarP(&opts->yes, "y", "", false, "Skip the confirmation step");
  // The spelling other tools use for the same thing.
  cmd.BoolVarP(&opts->yesLong, "yes", "", false, "Skip the confirmation step (the same as --y)");
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &disableRun);
}

// Works like enableRun, but demands exactly one selector and asks for confirmation before the
// platform is called.
Err disableRun(DisableOptions& opts) {
  cmdutil::Factory* c = opts.f;
  nlohmann::json fields = cmdutil::ArgsField(opts.args);
  fields["slug"] = opts.slug;
  fields["id"] = opts.id;
  const bool skip = opts.yes || opts.yesLong;
  // The log records the combined choice, so --y and --yes leave the same record.
  fields["y"] = skip;
  auto end = c->Start("kestro environment disable command", fields, "kestro environment disable");
  if (opts.json) c->KeepStdoutForJSON();
  if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro environment disable")) return e;
  // Equal emptiness means none or both were given: with slug "dev" and no id the test is false ==
  // true and the run goes on, while "dev" plus an id gives false == false and stops here. This
  // comes before the question, so nobody confirms a request that would be turned down.
  if (opts.slug.empty() == opts.id.empty()) {
    logger::Info("Disable failed, either slug or id must be provided");
    c->Print("☓ either slug or id must be provided\n");
    return model::Reported(model::New("either slug or id must be provided"));
  }
  if (!skip) {
    // Only an explicit yes goes on: YOnly, unlike the gate's YOrEnter, does not take a bare Enter
    // as consent, which matches the capital N in the prompt.
    if (!term::Ask(*c->io,
                   "Disabling an environment will immediately block any related activity. \nAre you sure? [yN] ",
                   term::YesRule::YOnly, term::NoAnswer::Flag("--yes"))) {
      c->Print("☓ operation aborted\n");
      // A declined question counts as a failure, so a script can tell it from an environment that
      // was really disabled.
      return model::Reported(model::New("operation aborted"));
    }
    logger::Info("Disable environment confirmed");
  }
  // Reached only with consent, by flag or by answer. Despite the request's name, the outcome is
  // presented to the user as disabling, and the answer carries the environment that the success
  // line names.
  auto res = Spin(*c->io, " disabling environment...\n", [&] {
    return c->backendAPI->DeleteEnvironment(bm::DeleteEnvironmentRequest{opts.slug, opts.id});
  });
  if (!res) {
    return cmdutil::Tell(*c, "DeleteEnvironment", res.error(),
                         fmt::format("☓ failed to disable environment: {}\n", res.error()));
  }
  if (opts.json) {
    c->PrintJSON(bm::ToJSON(*res));
  } else {
    c->Print(fmt::format("✓ `{}` environment is disabled\n", ShownName(*res)));
  }
  return nullptr;
}

}  // namespace kestro::commands::envcmd
