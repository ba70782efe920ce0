// Catalogue queries: search, view and status.
#include "commands/bprint/bprint.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "logger/logger.hpp"
#include "util/strings.hpp"
#include "util/table.hpp"

namespace kestro::commands::bprintcmd {

namespace bm = backend_model;

std::string formatPackageSearchResult(const bm::PostPackageSearchResponse& r) {
  std::string out = fmt::format("total {}\n", r.Results);
  util::AppendTable(out, r.Packages.size(), 5,
                    [&](size_t row, size_t column, std::string& scratch) -> std::string_view {
                      const bm::Package& p = r.Packages[row];
                      // Cells are measured and printed as shown: escaped, so that a name can
                      // neither redraw the screen nor break its row.
                      switch (column) {
                        case 0:
                          return scratch = util::EscapeControls(p.Version);
                        case 1:
                          return scratch = util::EscapeControls(p.Name);
                        case 2:
                          return scratch = std::to_string(p.Downloads);
                        case 3:
                          return scratch = util::EscapeControls(p.Created);
                        default:
                          return scratch = util::EscapeControls(p.Url);
                      }
                    });
  out += "\n";
  return out;
}

std::string formatPackageVersionsResult(const bm::GetPackageVersionsResponse& r) {
  std::string out = fmt::format("total {}\n", r.Versions.size());
  util::AppendTable(out, r.Versions.size(), 3,
                    [&](size_t row, size_t column, std::string& scratch) -> std::string_view {
                      const bm::PkgVersion& v = r.Versions[row];
                      switch (column) {
                        case 0:
                          return scratch = util::EscapeControls(v.Version);
                        case 1:
                          return scratch = std::to_string(v.Downloads);
                        default:
                          return scratch = util::EscapeControls(v.Created);
                      }
                    });
  out += "\n";
  return out;
}

void printPackageSearchResult(cmdutil::Factory& f, const bm::PostPackageSearchResponse& r) {
  f.Print(formatPackageSearchResult(r));
}

void printPackageVersionsResult(cmdutil::Factory& f, const bm::GetPackageVersionsResponse& r) {
  f.Print(formatPackageVersionsResult(r));
}

void NewCmdSearch(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<SearchOptions> runF) {
  auto opts = cmdutil::NewOptions<SearchOptions>(f);
  opts->cmd = &cmd;
  cmd.Use = "search";
  cmd.Short = "Conduct a blueprint search";
  cmd.Long = "Conduct a blueprint search\n\nProvide a search query to find blueprints that match the query.";
  cmd.StringVarP(&opts->query, "query", "q", "", "Search query");
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &searchRun);
}

void NewCmdView(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<ViewOptions> runF) {
  auto opts = cmdutil::NewOptions<ViewOptions>(f);
  cmd.Use = "view [package]";
  cmd.Short = "View blueprint";
  cmd.Long = "Help information for blueprint view";
  cmd.Args = cli::ArgsRule::Exact;
  cmd.ExactN = 1;
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &viewRun);
}

void NewCmdStatus(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<StatusOptions> runF) {
  auto opts = cmdutil::NewOptions<StatusOptions>(f);
  cmd.Use = "status";
  cmd.Short = "Provide installation info on a blueprint";
  cmd.ArgsUsed = 1;
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &statusRun);
}

Err searchRun(SearchOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  cli::Command& cmd = *opts.cmd;
  nlohmann::json fields = cmdutil::ArgsField(args);
  fields["q"] = opts.query;
  auto end = c->Start("kestro blueprint search command", fields, "kestro blueprint search");
  if (opts.json) c->KeepStdoutForJSON();

  if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro blueprint search")) return e;
  if (opts.query.empty()) {
    logger::Info("q is mandatory");
    cli::PrintHelp(cmd, *c->io);
    return model::Reported(model::New("q is mandatory"));
  }

  auto foundAnswer = c->backendAPI->PostPackageSearch({opts.query, "desc"});
  if (!foundAnswer) {
    Err e = foundAnswer.error();
    return cmdutil::Tell(*c, "PostPackageSearch", e, fmt::format("Error get packages from backend: {}\n", e));
  }
  const bm::PostPackageSearchResponse& found = *foundAnswer;
  if (opts.json) {
    // The answer as it came, an empty one included: the script decides.
    c->PrintJSON(bm::ToJSON(found));
  } else if (found.Results != 0 && !found.Packages.empty()) {
    printPackageSearchResult(*c, found);
  } else {
    logger::Info("not results");
    c->Print("not results\n");
  }
  return nullptr;
}

Err viewRun(ViewOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  auto end = c->Start("kestro blueprint view", cmdutil::ArgsField(args), "kestro blueprint view");
  if (opts.json) c->KeepStdoutForJSON();

  c->backendAPI->Preconnect();  // open while the token is checked
  if (Err e = cmdutil::SignInGate(*c).requireValidToken(cmdutil::SignInGate::TokenReport::ToParser)) return e;

  if (Err e = cmdutil::checkPackageVersion(args.at(0))) {
    logger::Error("extractPackageAndVersion", e);
    return model::Wrapf(e, "Error extract pkg version: {}\n", e);
  }
  std::string name, version;
  cmdutil::extractPackageAndVersion(args.at(0), name, version);

  auto versionsAnswer = c->backendAPI->GetPackageVersions({name});
  if (!versionsAnswer) {
    Err e = versionsAnswer.error();
    logger::Error("GetPackageVersions", e);
    return model::Wrapf(e, "failed to fetch package versions: {}\n", e);
  }
  const bm::GetPackageVersionsResponse& versions = *versionsAnswer;
  if (opts.json) {
    c->PrintJSON(bm::ToJSON(versions));
  } else {
    printPackageVersionsResult(*c, versions);
  }
  return nullptr;
}

Err statusRun(StatusOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  auto end = c->Start("kestro blueprint status command", cmdutil::ArgsField(args), "kestro blueprint status");
  if (opts.json) c->KeepStdoutForJSON();

  if (args.empty()) {
    logger::Info("Please provide a package name to get status.");
    c->Print("Please provide a package name to get status.\n");
    return model::Reported(model::New("no package name"));
  }
  if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro blueprint status")) return e;

  const std::string& pkg = args[0];
  auto statusAnswer = c->backendAPI->PostPackageStatus({pkg});
  if (!statusAnswer) {
    Err e = statusAnswer.error();
    return cmdutil::Tell(*c, "PostPackageStatus", e,
                         fmt::format("Failed to get status for `{}`. Ended with error: {}.\n", pkg, e));
  }
  const bm::PostPackageStatusResponse& status = *statusAnswer;
  if (opts.json) {
    // The record, with the package it was asked for (as typed).
    nlohmann::json doc = bm::ToJSON(status);
    doc["package"] = pkg;
    c->PrintJSON(doc);
    return nullptr;
  }
  std::string text = fmt::format("\nInformation about `{}`.\n", pkg);
  if (!status.Version.empty()) {
    text += fmt::format("  Version: {}\n", util::EscapeControls(status.Version));
    text += fmt::format("  In use: {}\n", status.InUse);
  }
  text += fmt::format("  Downloaded: {}\n", status.Downloaded);
  c->Print(text);
  return nullptr;
}

}  // namespace kestro::commands::bprintcmd
