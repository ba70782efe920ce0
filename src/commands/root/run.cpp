#include "commands/root/run.hpp"

#include <iostream>

#include "api/api_server.hpp"
#include "archiver/zip_archiver.hpp"
#include "auth/auth.hpp"
#include "aws/aws.hpp"
#include "backend/service.hpp"
#include "browser/browser.hpp"
#include "commands/root/startup.hpp"
#include "logger/logger.hpp"
#include "platform/cleanup.hpp"
#include "platform/platform.hpp"
#include "releases/release.hpp"

namespace kestro::commands {

bool ReadRunSettings(RunSettings& s) {
  // The first record; it also creates the settings folder.
  logger::Info(">>> starting kestro");
  config::Load(s.conf);

  s.cfgManager = std::make_unique<config_manager::vCfg>();
  auto env = s.cfgManager->ReadEnvConfig();
  if (!env) {
    logger::Error("GetEnvironmentConfig", env.error());
    std::cout << fmt::format("failed to read env config: {}\n", env.error());
    return false;
  }
  s.env = std::move(*env);
  if (s.env.Telemetry) {
    s.client = std::make_unique<telemetry::MixpanelClient>(s.conf.MixPanelConfig.ApiKey, s.conf.Services.MixpanelApiUrl,
                                                           s.conf.Version);
    logger::Info("Set up telemetry");
  }
  if (s.env.Log) {
    if (Err e = logger::CreateKestroLogFileIfNotExist()) {
      std::cout << fmt::format("Error create logger file: {}\n", e);
      return false;
    }
    logger::Info("Log file exist");
  }
  if (!s.env.UserID.empty()) {
    s.conf.SetUserID(s.env.UserID);
    logger::Info("set user id", {{"userID", s.env.UserID}});
  }
  // KESTRO_TOKEN is this run's sign-in: its user, not the stored one. The
  // claim is only read here; every command checks the token itself.
  if (!s.conf.Services.RunToken.empty()) {
    s.conf.SetUserID(auth::SubjectOf(s.conf.Services.RunToken));
    logger::Info("set user id", {{"userID", s.conf.GetUserID()}, {"from", config::kRunTokenVariable}});
  }
  s.port = s.env.Port.empty() ? s.conf.ServerPort : ":" + s.env.Port;
  logger::Info("set port for callback", {{"port", s.port}});
  return true;
}

std::unique_ptr<command> NewRun(RunSettings& s, Lifecycle& lifecycle, model::Channel& loginChan, term::IO& io) {
  auto c = std::make_unique<command>();
  config_manager::IConfigManager* cfg = s.cfgManager.get();
  c->conf = &s.conf;
  c->io = &io;
  c->client = std::move(s.client);
  c->port = s.port;
  c->loginChan = &loginChan;
  c->exitChan = &lifecycle;
  c->apiServer = api::NewServer(s.port, &s.conf, cfg, &loginChan);
  c->authService = std::make_unique<auth::authService>(cfg);
  c->browser = std::make_unique<browser::realBrowser>();
  c->awsSTSService = std::make_unique<aws::stsService>();
  c->awsCloudFormationService = std::make_unique<aws::cf>();
  c->archiverService = std::make_unique<archiver::zipArchiver>();
  c->release = std::make_unique<releases::Release>(&s.conf, cfg, &io);
  c->backendAPI = std::make_unique<backend::service>(&s.conf, s.env.Token, cfg);
  c->cfgManager = std::move(s.cfgManager);
  c->SetUpRoot();
  c->Attach();
  return c;
}

void Finish(int status) {
  platform::RunCleanups();
  platform::ExitNow(status);
}

void FinalStep() {
  platform::RunCleanups();
  logger::Info("<<< finishing kestro");
  platform::ExitNow(1);
}

void EndOnSignal(Lifecycle& lifecycle, model::Channel& loginChan, command* c, term::IO& io, bool fromKeyboard) {
  lifecycle.Close();
  loginChan.Close();
  if (c) c->ctx.Cancel();
  // Ctrl+C at a question leaves "^C" (or the question) where the cursor
  // was; the shell's prompt then belongs on a line of its own. An animation
  // that erased its frame meanwhile took the "^C" with it.
  bool caretShown = fromKeyboard && io.IsStdoutTTY() && platform::TerminalEchoesControlKeys(1);
  unsigned erasures = io.Erasures();
  platform::RunCleanups();
  if (io.IsStdoutTTY() && (io.MidLine() || (caretShown && io.Erasures() == erasures))) io.Print("\n");
  FinalStep();
}

bool ApplyStartupRules(cli::Command& root, const std::vector<std::string>& args, bool& versionFlag, std::ostream& out) {
  if (VersionFlagApplies(args)) {
    root.PersistentBoolVarP(&versionFlag, "version", "v", false, "Print kestro CLI version");
  }
  if (ShowsLogo(args)) out << kLogo << "\n" << std::flush;
  return InHelpMode(args);
}

}  // namespace kestro::commands
