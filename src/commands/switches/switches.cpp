// The three setting switches: telemetry, logger and auto-update.
#include <filesystem>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "logger/logger.hpp"
#include "platform/platform.hpp"
#include "platform/fs_path.hpp"

namespace kestro::commands {

namespace fs = std::filesystem;

namespace {

struct SwitchTexts {
  const char* key;
  const char* startLog;     // "" = none
  const char* onText;
  const char* offText;
  bool logged;
  const char* failText;     // "{}" stands for the cause
  const char* event;
};

struct GroupTexts {
  const char* use;
  const char* shortText;
  bool hidden;
  const char* statusShort;
  const char* enableShort;
  const char* disableShort;
  SwitchTexts status, enable, disable;
  // How the status command reports a read failure: logged under
  // "error get environment config" with "%v\n", or "%w" without a log line.
  bool statusLogsReadFailure;
};

const GroupTexts kTelemetry{
    "telemetry", "Manage telemetry settings", false,
    "Provide an indication if telemetry activity is active", "Enable telemetry activity", "Disable telemetry activity",
    {"telemetry", "kestro telemetry status command", "Telemetry is on\n", "Telemetry is off\n", true, "", "kestro telemetry status"},
    {"telemetry", "kestro telemetry enable command", "Telemetry is on\n", "", true, "failed to enable telemetry: {}", "kestro telemetry enable"},
    {"telemetry", "kestro telemetry disable command", "Telemetry is off\n", "", true, "failed to disable telemetry: {}", "kestro telemetry disable"},
    true};

const GroupTexts kLogger{
    "logger", "Manage logger settings", false,
    "Indicating the logger's activeness", "Enable logger activity", "Disable logger activity",
    {"log", "kestro logger status command", "Kestro logging is on\n", "Kestro logging is off\n", true, "", "kestro logger status"},
    {"log", "kestro logger enable command", "Kestro logging is on\n", "", true, "failed to enable logger: {}", "kestro logger enable"},
    // The start line and event of this command are those of telemetry disable.
    {"log", "kestro telemetry disable command", "Kestro logging is off\n", "", true, "failed to disable logger: {}", "kestro telemetry disable"},
    true};

const GroupTexts kAutoUpdate{
    "auto-update", "Manage auto-update settings", true,
    "Provide an indication if auto-update is active", "Enable auto updates", "Disable auto updates",
    {"autoupdate", "kestro auto-update status command", "Auto-Update is on\n", "Auto-Update is off\n", true, "", "kestro update disable"},
    {"autoupdate", "", "Auto-update is on\n", "", false, "failed to enable auto-update: {}", "kestro update enable"},
    {"autoupdate", "", "Auto-update is off\n", "", false, "failed to disable auto-update: {}", "kestro update disable"},
    false};

std::string WithoutLineEnd(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool KeyOf(const config_manager::EnvConfig& e, const std::string& key) {
  if (key == "telemetry") return e.Telemetry;
  if (key == "log") return e.Log;
  return e.AutoUpdate;
}

class switchGroup : public LoggerCommand {
 public:
  switchGroup(cmdutil::Factory* c, const GroupTexts& t, bool withCleanup) : c(c), t(t), withCleanup(withCleanup) {}

  cli::Command* Get() override { return &comm; }
  cli::Command* GetDisable() override { return &commDisable; }
  cli::Command* GetEnable() override { return &commEnable; }
  cli::Command* GetStatus() override { return &commStatus; }
  cli::Command* GetCleanup() override { return withCleanup ? &commCleanup : nullptr; }

  void SetUp() override {
    comm.Use = t.use;
    comm.Short = t.shortText;
    comm.Hidden = t.hidden;
    comm.Args = cli::ArgsRule::Group;
    comm.RunE = c->GroupRun();
  }

  void SetUpStatus() override {
    commStatus.Use = "status";
    commStatus.Short = t.statusShort;
    commStatus.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      const SwitchTexts& s = t.status;
      auto end = c->Start(s.startLog, cmdutil::ArgsField(args), s.event);
      auto env = c->cfgManager->ReadEnvConfig();
      if (!env) {
        Err e = env.error();
        if (t.statusLogsReadFailure) {
          logger::Error("error get environment config", e);
          return model::Wrapf(e, "error get environment config: {}\n", e);
        }
        return model::Wrapf(e, "failed to read env config: {}", e);
      }
      std::string text = KeyOf(*env, s.key) ? s.onText : s.offText;
      c->Print(text);
      if (s.logged) logger::Info(WithoutLineEnd(text));
      return nullptr;
    };
  }

  void SetUpEnable() override { SetUpSwitch(commEnable, "enable", t.enableShort, t.enable, true); }
  void SetUpDisable() override { SetUpSwitch(commDisable, "disable", t.disableShort, t.disable, false); }

  void SetUpCleanup() override {
    commCleanup.Use = "cleanup";
    commCleanup.Short = "Delete the rotated log files";
    commCleanup.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto end = c->Start("kestro logger cleanup command", cmdutil::ArgsField(args), "kestro logger cleanup");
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
          c->Print(fmt::format("error delete file {}: remove {}: {}\n", path, path,
                               platform::ErrorText(ec2 ? ec2 : std::make_error_code(std::errc::no_such_file_or_directory))));
          ++kept;
          continue;
        }
        ++deleted;
      }
      c->Print(fmt::format("{} log files deleted\n", deleted));
      if (kept > 0) return model::Reported(model::Errorf("{} log files not deleted", kept));
      return nullptr;
    };
  }

 private:
  void SetUpSwitch(cli::Command& cmd, const char* use, const char* shortText, const SwitchTexts& s, bool value) {
    cmd.Use = use;
    cmd.Short = shortText;
    cmd.RunE = [this, &s, value](cli::Command&, const std::vector<std::string>& args) -> Err {
      if (*s.startLog) logger::Info(s.startLog, cmdutil::ArgsField(args));
      auto end = c->Finally(s.event);
      // Switching logging off closes the current log file first, so nothing
      // more is logged from here on.
      if (std::string(s.key) == "log" && !value) logger::DisableLogger();
      Err e = config_manager::UpdateEnvSettings(*c->cfgManager, {{s.key, value}});
      if (model::As<config_manager::SettingsNotPreparedError>(e))
        return model::Wrapf(e, "failed to set env config: {}", e);
      if (e) return model::Wrapf(e, fmt::runtime(s.failText), e);
      c->Print(s.onText);
      if (s.logged) logger::Info(WithoutLineEnd(s.onText));
      return nullptr;
    };
  }

  cmdutil::Factory* c;
  const GroupTexts& t;
  bool withCleanup;
  cli::Command comm, commStatus, commDisable, commEnable, commCleanup;
};

}  // namespace

std::unique_ptr<TelemetryCommand> NewTelemetry(cmdutil::Factory& f) {
  auto g = std::make_unique<switchGroup>(&f, kTelemetry, false);
  g->SetUp();
  g->SetUpStatus();
  g->SetUpEnable();
  g->SetUpDisable();
  for (auto* sub : {g->GetStatus(), g->GetDisable(), g->GetEnable()}) g->Get()->AddCommand(sub);
  return g;
}

std::unique_ptr<AutoUpdateCommand> NewAutoUpdate(cmdutil::Factory& f) {
  auto g = std::make_unique<switchGroup>(&f, kAutoUpdate, false);
  g->SetUp();
  g->SetUpEnable();
  g->SetUpDisable();
  g->SetUpStatus();
  for (auto* sub : {g->GetEnable(), g->GetDisable(), g->GetStatus()}) g->Get()->AddCommand(sub);
  return g;
}

std::unique_ptr<LoggerCommand> NewLogger(cmdutil::Factory& f) {
  auto g = std::make_unique<switchGroup>(&f, kLogger, true);
  g->SetUp();
  g->SetUpStatus();
  g->SetUpEnable();
  g->SetUpDisable();
  g->SetUpCleanup();
  for (auto* sub : {g->GetStatus(), g->GetEnable(), g->GetDisable(), g->GetCleanup()}) g->Get()->AddCommand(sub);
  return g;
}

}  // namespace kestro::commands
