// logger cleanup: the rotated log files deleted.
#include <filesystem>

#include "commands/switches/switches.hpp"
#include "logger/logger.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"

namespace kestro::commands::switchcmd {

namespace fs = std::filesystem;

void NewCmdCleanup(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<CleanupOptions> runF) {
  auto opts = cmdutil::NewOptions<CleanupOptions>(f);
  cmd.Use = "cleanup";
  cmd.Short = "Delete the rotated log files";
  cmdutil::BindRun(cmd, opts, std::move(runF), &cleanupRun);
}

Err cleanupRun(CleanupOptions& opts) {
  cmdutil::Factory* c = opts.f;
  auto end = c->Start("kestro logger cleanup command", cmdutil::ArgsField(opts.args), "kestro logger cleanup");
  std::string dir = logger::GetBaseDir();
  std::error_code ec;
  fs::directory_iterator it(platform::FsPath(dir), ec);
  if (ec) {
    c->Print(fmt::format("error get kestro log file {}: open {}: {}\n", dir, dir, platform::ErrorText(ec)));
    return model::Reported(model::New("log folder unreadable"));
  }
  int deleted = 0;
  int kept = 0;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& p : entries) {
    std::error_code ec2;
    if (fs::is_directory(fs::symlink_status(p, ec2))) continue;
    std::string name = p.filename().string();
    if (name.size() < 13 || name.rfind("kestro-cli-by", 0) != 0) continue;
    std::string path = (platform::FsPath(dir) / platform::FsPath(name)).string();
    if (!fs::remove(platform::FsPath(path), ec2) || ec2) {
      c->Print(
          fmt::format("error delete file {}: remove {}: {}\n", path, path,
                      platform::ErrorText(ec2 ? ec2 : std::make_error_code(std::errc::no_such_file_or_directory))));
      ++kept;
      continue;
    }
    ++deleted;
  }
  c->Print(fmt::format("{} log files deleted\n", deleted));
  if (kept > 0) return model::Reported(model::Errorf("{} log files not deleted", kept));
  return nullptr;
}

}  // namespace kestro::commands::switchcmd
