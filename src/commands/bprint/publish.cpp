// Uploads of a project folder: publish and prepare.
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "commands/bprint/bprint.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "config_manager/kestro_config.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"
#include "platform/temp_file.hpp"
#include "term/ask.hpp"
#include "term/progress.hpp"
#include "util/strings.hpp"

namespace kestro::commands::bprintcmd {

namespace fs = std::filesystem;
namespace bm = backend_model;

namespace {

// A temporary file of the command, created empty; what a zip writer leaves
// beside it goes with it.
Err CreateEmpty(platform::TemporaryFile& f, const std::string& path) {
  Err e = f.Create(path);
  if (Err ce = f.Close(); !e) e = ce;
  return e;
}

// A manifest is a small JSON document: a pipe, a device or anything larger
// is refused by name before it is read (reading one would hang or fill the
// memory).
constexpr std::uint64_t kMaxManifest = 1 << 20;

Err CheckManifest(const std::string& folder) {
  return platform::CheckRegularFile((platform::FsPath(folder) / "kestro.json").string(), kMaxManifest);
}

// The same folder, however it is spelled: "." and ".." elements, repeated
// and trailing separators, or a link to it.
bool SameFolder(const std::string& a, const std::string& b) {
  auto clean = [](const std::string& p) {
    std::string s = platform::FsPath(p).lexically_normal().generic_string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  if (clean(a) == clean(b)) return true;
  std::error_code ec;
  return fs::equivalent(platform::FsPath(a), platform::FsPath(b), ec) && !ec;
}

Err TempDir(std::string& out) {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return model::Errorf("temporary folder: {}", platform::ErrorText(ec));
  out = p.string();
  return nullptr;
}

// publish --dry-run: the entries the upload would hold, one a line (or,
// with --json, each with its size), from the walk of the real upload.
Err listUpload(cmdutil::Factory* c, const PublishOptions& opts, const std::string& project,
               const std::string& manifest) {
  // The walk of the real upload, with the same arguments: its list and the
  // archive's entries are the same.
  auto listed = c->archiverService->List({project}, ".kestroignore", "", {manifest});
  if (!listed) {
    logger::Error("Archive", listed.error());
    return model::Wrapf(listed.error(), "failed to archive: {}", listed.error());
  }
  if (opts.json) {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& entry : *listed) doc.push_back({{"path", entry.name}, {"size", entry.size}});
    c->PrintJSON(doc);
    return nullptr;
  }
  std::string text;
  // A file name is the project's: a cloned one's may hold anything.
  for (const auto& entry : *listed) text += util::EscapeControls(entry.name) + "\n";
  c->Print(text);
  return nullptr;
}

}  // namespace

void NewCmdPublish(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<PublishOptions> runF) {
  auto opts = cmdutil::NewOptions<PublishOptions>(f);
  cmd.Use = "publish";
  cmd.Short = "Publishing a new blueprint";
  cmd.Long = "Help information for blueprint publish";
  cmd.BoolVarP(&opts->isPrivate, "private", "", true,
               "Define if the package should be available for other users than the user\u2019s organization.");
  cmd.StringVarP(&opts->src, "src", "", "", "Blueprint location.");
  cmd.BoolVarP(&opts->dryRun, "dry-run", "", false,
               "List what the upload would hold, one path a line, and upload nothing (no sign-in needed)");
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &publishRun);
}

void NewCmdPrepare(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<PrepareOptions> runF) {
  auto opts = cmdutil::NewOptions<PrepareOptions>(f);
  cmd.Use = "prepare";
  cmd.Short = "Prepare terraform files";
  cmd.StringVarP(&opts->source, "source", "s", "", "files source");
  cmd.StringVarP(&opts->output, "output", "o", "", "files output");
  cmdutil::BindRun(cmd, opts, std::move(runF), &prepareRun);
}

Err publishRun(PublishOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  nlohmann::json fields = cmdutil::ArgsField(args);
  fields["private"] = opts.isPrivate;
  if (opts.dryRun) fields["dryRun"] = true;
  auto end = c->Start("kestro blueprint publish command", fields, "kestro blueprint publish");
  if (opts.json) c->KeepStdoutForJSON();

  // A dry run asks the platform nothing, so it needs no sign-in.
  if (!opts.dryRun) {
    if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro blueprint publish")) return e;
  }

  auto wd = c->Getwd();
  if (!wd) return model::Wrapf(wd.error(), "get current working directory: {}", wd.error());

  std::string project = *wd;
  if (!opts.src.empty()) {
    if (!helpers::FolderExists(opts.src)) {
      return model::Errorf("unable to publish package. {}: No such directory", opts.src);
    }
    project = helpers::BuildAbsolutePath(opts.src, *wd);
  }

  if (Err e = CheckManifest(project)) return model::Wrapf(e, "Unable to publish package. {}\n", e);
  config_manager::KestroConfig cfg;
  {
    auto lock = c->cfgManager->Lock();
    auto read = c->cfgManager->ReadKestroConfig(project);
    if (!read) {
      // One that is there but does not parse is no missing one: its error
      // (with line and column) is what the user needs.
      if (helpers::FileExists((platform::FsPath(project) / "kestro.json").string())) {
        return model::Wrapf(read.error(), "Unable to publish package. kestro.json at {} can't be read: {}\n", project,
                            read.error());
      }
      return model::Wrapf(read.error(), "Unable to publish package. kestro.json not found at {}\n", project);
    }
    cfg = std::move(*read);
  }
  if (Err invalid = cfg.IsValid()) return model::New(invalid->Error() + "\n");

  std::string manifest = (platform::FsPath(project) / "kestro.json").string();
  if (opts.dryRun) return listUpload(c, opts, project, manifest);

  std::string tmpDir;
  Err tmpErr = TempDir(tmpDir);
  term::Progress progress(*c->io, fmt::format("Publishing `{}`...\n", cfg.Name));
  progress.Start();

  platform::TemporaryFile upload(platform::TemporaryFile::Leftovers::Beside);
  Err e = tmpErr ? tmpErr
                 : CreateEmpty(upload, (platform::FsPath(tmpDir) / (helpers::GenerateFileName() + ".zip")).string());
  if (!e) e = c->archiverService->Archive({project}, upload.Path(), ".kestroignore", "", {manifest});
  if (e) {
    progress.Stop();
    logger::Error("Archive", e);
    return model::Wrapf(e, "failed to archive: {}", e);
  }

  bm::PostPackageRequest req;
  req.Files = {{"package", upload.Path(), "application/zip"}, {"kestro", manifest, "application/json"}};
  req.Private = opts.isPrivate;
  auto published = c->backendAPI->PostPackage(req);
  if (!published) {
    Err pe = published.error();
    progress.Stop();
    logger::Error("PostPackage", pe);
    // The platform that answered was reached: what it said is the news.
    if (backend::Answered(pe)) {
      c->Print(fmt::format("The server refused the upload; request ended with an error: {}\n", pe));
    } else {
      c->Print(fmt::format("Can't reach server; request ended with an error: {}\n", pe));
    }
    return model::Wrapf(pe, "PostPackage: {}", pe);
  }

  progress.Stop();
  if (opts.json) {
    c->PrintJSON(bm::ToJSON(*published));
  } else {
    c->Print(fmt::format("\u2713 {} published successfully.\n", cfg.Name));
  }
  return nullptr;
}

Err prepareRun(PrepareOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const std::vector<std::string>& args = opts.args;
  auto end = c->Start("kestro blueprint prepare", cmdutil::ArgsField(args), "kestro blueprint prepare");

  if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro blueprint prepare")) return e;

  c->Print(fmt::format("** Terraform Prepare Command is still in BETA - feedback here: {} **\n",
                       c->conf->Services.FeedbackUrl));

  auto wdRead = c->Getwd();
  if (!wdRead) {
    Err e = wdRead.error();
    logger::Error("Getwd", e);
    return model::Wrapf(e, "failed to get current working directory.\n");
  }
  std::string wd = std::move(*wdRead);

  std::string source = helpers::BuildAbsolutePath(opts.source.empty() ? wd : opts.source, wd);
  std::string output = helpers::BuildAbsolutePath(opts.output.empty() ? wd : opts.output, wd);

  if (SameFolder(source, output) &&
      !term::Ask(*c->io, "You current .tf files will be overwritten. Are you sure you want to continue ? [Yn] ",
                 term::YesRule::YYesOrEnter, term::NoAnswer::Pipe())) {
    return Told();
  }

  if (helpers::FileExists((platform::FsPath(source) / "kestro.json").string())) {
    config_manager::KestroConfig cfg;
    if (Err e = CheckManifest(source)) {
      logger::Error("getKestroCfg", e);
      return model::Wrapf(e, "error getting kestro cfg: {}\n", e);
    }
    {
      auto lock = c->cfgManager->Lock();
      auto read = c->cfgManager->ReadKestroConfig(source);
      if (!read) {
        logger::Error("getKestroCfg", read.error());
        return model::Wrapf(read.error(), "error getting kestro cfg: {}\n", read.error());
      }
      cfg = std::move(*read);
    }
    if (!cfg.Native) {
      return cmdutil::Tell(*c, "native.type is empty\n");
    }
    if (cfg.Native->Type != "terraform") {
      return cmdutil::Tell(
          *c, fmt::format("`{}` is not supported yet. `kestro bprint prepare` supports only Terraform language\n",
                          cfg.Native->Type));
    }
  }

  auto hasTF = helpers::HasFilesWithExtension(source, ".tf");
  if (!hasTF) {
    logger::Error("HasFilesWithExtension", hasTF.error());
    return model::Wrapf(hasTF.error(), "failed to read files from folder: {}\n", hasTF.error());
  }
  if (!*hasTF) {
    return cmdutil::Tell(*c, fmt::format("Unable to locate `.tf` files at `{}\n`", source));
  }

  term::Progress progress(*c->io, fmt::format("Refactoring `{}`...", source));
  progress.Start();

  std::string tmpDir;
  Err tmpErr = TempDir(tmpDir);
  platform::TemporaryFile upload(platform::TemporaryFile::Leftovers::Beside);
  Err e = tmpErr ? tmpErr
                 : CreateEmpty(upload, (platform::FsPath(tmpDir) / (helpers::GenerateFileName() + ".zip")).string());
  if (!e) e = c->archiverService->Archive({source}, upload.Path(), "", "", {});
  if (e) {
    logger::Error("Archive", e);
    return model::Wrapf(e, "failed to archive: {}", e);
  }

  // The answer goes to its file as it arrives: a refactored archive may be
  // far larger than what the memory should hold.
  platform::TemporaryFile received(platform::TemporaryFile::Leftovers::Beside);
  if (Err se =
          CreateEmpty(received, (platform::FsPath(tmpDir) / (helpers::GenerateFileName() + "_output.zip")).string())) {
    logger::Error("Create file", se);
    return model::Wrapf(se, "failed to save output file: {}", se);
  }
  bm::PostRescueExtractRequest req;
  req.Files = {{"terraform", upload.Path(), "application/zip"}};
  auto extracted = c->backendAPI->PostRescueExtract(req, received.Path());
  if (!extracted) {
    Err pe = extracted.error();
    if (model::As<backend::AnswerNotSavedError>(pe)) return model::Wrapf(pe, "failed to save output file: {}", pe);
    logger::Error("PostRescueExtract", pe);
    return model::Wrapf(pe, "failed to post rescue extraction: {}", pe);
  }

  if (Err xe = c->archiverService->Extract(received.Path(), output)) {
    logger::Error("Extract", xe);
    // Kept for the user to look into what the platform sent.
    received.Keep();
    return model::Wrapf(xe, "failed to unpack output file: {} (the received archive is kept at {})", xe,
                        received.Path());
  }

  progress.SetFinalMSG(fmt::format("Refactored files saved to {}\n", output));
  progress.Stop();
  return nullptr;
}

}  // namespace kestro::commands::bprintcmd
