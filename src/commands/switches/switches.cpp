// The switches' texts, their status, enable and disable, and the groups'
// command objects.
#include "commands/switches/switches.hpp"

#include "logger/logger.hpp"

namespace kestro::commands {

namespace switchcmd {

namespace {

std::string WithoutLineEnd(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool KeyOf(const config_manager::EnvConfig& e, const std::string& key) {
  if (key == "telemetry") return e.Telemetry;
  if (key == "log") return e.Log;
  return e.AutoUpdate;
}

}  // namespace

void NewCmdStatus(cli::Command& cmd, cmdutil::Factory& f, const char* shortText, const SwitchTexts& texts,
                  bool logsReadFailure, cmdutil::RunF<StatusOptions> runF) {
  auto opts = cmdutil::NewOptions<StatusOptions>(f);
  opts->texts = &texts;
  opts->logsReadFailure = logsReadFailure;
  cmd.Use = "status";
  cmd.Short = shortText;
  cmdutil::BindRun(cmd, opts, std::move(runF), &statusRun);
}

Err statusRun(StatusOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const SwitchTexts& s = *opts.texts;
  auto end = c->Start(s.startLog, cmdutil::ArgsField(opts.args), s.event);
  auto env = c->cfgManager->ReadEnvConfig();
  if (!env) {
    Err e = env.error();
    if (opts.logsReadFailure) {
      logger::Error("error get environment config", e);
      return model::Wrapf(e, "error get environment config: {}\n", e);
    }
    return model::Wrapf(e, "failed to read env config: {}", e);
  }
  std::string text = KeyOf(*env, s.key) ? s.onText : s.offText;
  c->Print(text);
  if (s.logged) logger::Info(WithoutLineEnd(text));
  return nullptr;
}

void NewCmdSwitch(cli::Command& cmd, cmdutil::Factory& f, const char* use, const char* shortText,
                  const SwitchTexts& texts, bool value, cmdutil::RunF<SwitchOptions> runF) {
  auto opts = cmdutil::NewOptions<SwitchOptions>(f);
  opts->texts = &texts;
  opts->value = value;
  cmd.Use = use;
  cmd.Short = shortText;
  cmdutil::BindRun(cmd, opts, std::move(runF), &switchRun);
}

Err switchRun(SwitchOptions& opts) {
  cmdutil::Factory* c = opts.f;
  const SwitchTexts& s = *opts.texts;
  if (*s.startLog) logger::Info(s.startLog, cmdutil::ArgsField(opts.args));
  auto end = c->Finally(s.event);
  // Switching logging off closes the current log file first, so nothing
  // more is logged from here on.
  if (std::string(s.key) == "log" && !opts.value) logger::DisableLogger();
  Err e = config_manager::UpdateEnvSettings(*c->cfgManager, {{s.key, opts.value}});
  if (model::As<config_manager::SettingsNotPreparedError>(e)) return model::Wrapf(e, "failed to set env config: {}", e);
  if (e) return model::Wrapf(e, fmt::runtime(s.failText), e);
  c->Print(s.onText);
  if (s.logged) logger::Info(WithoutLineEnd(s.onText));
  return nullptr;
}

}  // namespace switchcmd

namespace {

struct GroupTexts {
  const char* use;
  const char* shortText;
  bool hidden;
  const char* statusShort;
  const char* enableShort;
  const char* disableShort;
  switchcmd::SwitchTexts status, enable, disable;
  // How the status command reports a read failure: logged under
  // "error get environment config" with "%v\n", or "%w" without a log line.
  bool statusLogsReadFailure;
};

const GroupTexts kTelemetry{"telemetry",
                            "Manage telemetry settings",
                            false,
                            "Provide an indication if telemetry activity is active",
                            "Enable telemetry activity",
                            "Disable telemetry activity",
                            {"telemetry", "kestro telemetry status command", "Telemetry is on\n", "Telemetry is off\n",
                             true, "", "kestro telemetry status"},
                            {"telemetry", "kestro telemetry enable command", "Telemetry is on\n", "", true,
                             "failed to enable telemetry: {}", "kestro telemetry enable"},
                            {"telemetry", "kestro telemetry disable command", "Telemetry is off\n", "", true,
                             "failed to disable telemetry: {}", "kestro telemetry disable"},
                            true};

const GroupTexts kLogger{"logger",
                         "Manage logger settings",
                         false,
                         "Indicating the logger's activeness",
                         "Enable logger activity",
                         "Disable logger activity",
                         {"log", "kestro logger status command", "Kestro logging is on\n", "Kestro logging is off\n",
                          true, "", "kestro logger status"},
                         {"log", "kestro logger enable command", "Kestro logging is on\n", "", true,
                          "failed to enable logger: {}", "kestro logger enable"},
                         // The start line and event of this command are those of telemetry disable.
                         {"log", "kestro telemetry disable command", "Kestro logging is off\n", "", true,
                          "failed to disable logger: {}", "kestro telemetry disable"},
                         true};

const GroupTexts kAutoUpdate{
    "auto-update",
    "Manage auto-update settings",
    true,
    "Provide an indication if auto-update is active",
    "Enable auto updates",
    "Disable auto updates",
    {"autoupdate", "kestro auto-update status command", "Auto-Update is on\n", "Auto-Update is off\n", true, "",
     "kestro update disable"},
    {"autoupdate", "", "Auto-update is on\n", "", false, "failed to enable auto-update: {}", "kestro update enable"},
    {"autoupdate", "", "Auto-update is off\n", "", false, "failed to disable auto-update: {}", "kestro update disable"},
    false};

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
    switchcmd::NewCmdStatus(commStatus, *c, t.statusShort, t.status, t.statusLogsReadFailure);
  }
  void SetUpEnable() override { switchcmd::NewCmdSwitch(commEnable, *c, "enable", t.enableShort, t.enable, true); }
  void SetUpDisable() override {
    switchcmd::NewCmdSwitch(commDisable, *c, "disable", t.disableShort, t.disable, false);
  }
  void SetUpCleanup() override { switchcmd::NewCmdCleanup(commCleanup, *c); }

 private:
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
