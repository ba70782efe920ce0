#include "commands/service.hpp"

#include <filesystem>
#include <thread>

#include "logger/logger.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"

namespace kestro::commands {

using namespace std::chrono_literals;

// The array is made explicitly so that no arguments still give {"args": []} and not null; {"aws"}
// gives {"args": ["aws"]}. The result is an object, so a handler can add its flags to it, as setup
// does.
nlohmann::json ArgsField(const std::vector<std::string>& args) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : args) a.push_back(s);
  return nlohmann::json{{"args", a}};
}

void JSONFlag(cli::Command& cmd, bool* value) {
  cmd.BoolVarP(value, "json", "", false,
               "Print the result as one JSON document on standard output (messages go to standard error)");
}

std::string JSONDocument(const nlohmann::json& doc) {
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump escapes U+0000 to U+001F; DEL and U+0080 to U+009F, which JSON
  // lets stand, are escaped too. Outside its strings a dump holds only
  // printable ASCII, so these bytes can only be inside one.
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == 0x7F) {
      out += "\\u007f";
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back('\n');
  return out;
}

void command::PrintJSON(const nlohmann::json& doc) { io->PrintDocument(JSONDocument(doc)); }

Result<std::string> command::Getwd() const {
  if (!workingFolder.empty()) return workingFolder;
  // With the error code, a current folder that cannot be read comes back as a failed Result
  // instead of an exception.
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) return Fail(model::Errorf("getwd: {}", platform::ErrorText(ec)));
  return wd.string();
}

void command::SetUpRoot() {
  // Every command object builds its commands once, in the tree's order.
  UserManagement();
  UpdatePort();
  Version();
  Update();
  AutoUpdate();
  Telemetry();
  BPrint();
  Environment();
  Install();
  Logger();
  Setup();
  Cloud();

  cli::Command& root = rootCMD;
  root.Use = "kestro";
  root.Args = cli::ArgsRule::Root;
  root.Long =
      "kestro is a command-line interface (CLI) library designed for DevOps and Platform teams to manage "
      "Infrastructure as Code (IaC) at scale. \nFor more information, visit [" +
      conf->Services.ProductUrl + "] to learn more about Kestro.";
  // The handler keeps this pointer and reads conf, client and io when it runs, so a client set
  // after SetUpRoot is still seen. The help text above, in contrast, takes ProductUrl now.
  command* self = this;
  root.RunE = [self](cli::Command& cmd, const std::vector<std::string>&) -> Err {
    const cli::Flag* f = cmd.LookupFlag("version");
    // The flag may be missing or not bound to a bool, so both pointers are tested before the value
    // is read.
    if (f && f->b && *f->b) {
      self->Print(fmt::format("kestro CLI by Velakestro version: {}\n", self->conf->Version));
      if (self->client) {
        nlohmann::json props{{"version", self->conf->Version}, {"command", "kestro version"}};
        // A failed send is only printed; the version answer still counts as a success.
        if (Err e = self->client->Track("Execute Command", self->conf->GetUserID(), props)) {
          self->Print(fmt::format("Telemetry data wasn't sent. Error: {}\n", e));
        }
      }
      return nullptr;
    }
    cli::PrintHelp(cmd, *self->io);
    cmd.HelpOnlyRun = true;
    return nullptr;
  };
}

void command::Attach() {
  // Completion has no accessor and SetUpRoot does not build it, so it is created here.
  if (!completion) completion = NewCompletion(this);
  rootCMD.AddCommand(completion->Get());
  rootCMD.AddCommand(UserManagement()->GetLogin());
  rootCMD.AddCommand(UserManagement()->GetLogout());
  rootCMD.AddCommand(UserManagement()->GetWhoAmI());
  rootCMD.AddCommand(UpdatePort()->Get());
  rootCMD.AddCommand(Version()->Get());
  rootCMD.AddCommand(Update()->Get());
  rootCMD.AddCommand(AutoUpdate()->Get());
  rootCMD.AddCommand(Telemetry()->Get());
  rootCMD.AddCommand(Logger()->Get());
  rootCMD.AddCommand(BPrint()->Get());
  rootCMD.AddCommand(Install()->Get());
  rootCMD.AddCommand(Setup()->Get());
  rootCMD.AddCommand(Cloud()->Get());
  rootCMD.AddCommand(Environment()->Get());
}

// The context keeps ownership and callers get a plain pointer. The member stays null until the
// factory returns, so a factory that called its own accessor would recurse.
UserManagementCommand* command::UserManagement() {
  if (!userManagement) userManagement = NewUserManagement(this);
  return userManagement.get();
}

Command* command::UpdatePort() {
  if (!updatePort) updatePort = NewUpdatePort(this);
  return updatePort.get();
}

Command* command::Setup() {
  if (!setup) setup = NewSetup(this);
  return setup.get();
}

Command* command::Version() {
  if (!version) version = NewVersion(this);
  return version.get();
}

Command* command::Update() {
  if (!update) update = NewUpdate(this);
  return update.get();
}

TelemetryCommand* command::Telemetry() {
  if (!telemetry) telemetry = NewTelemetry(this);
  return telemetry.get();
}

AutoUpdateCommand* command::AutoUpdate() {
  if (!autoUpdate) autoUpdate = NewAutoUpdate(this);
  return autoUpdate.get();
}

LoggerCommand* command::Logger() {
  if (!logger) logger = NewLogger(this);
  return logger.get();
}

EnvironmentCommand* command::Environment() {
  if (!environment) environment = NewEnvironment(this);
  return environment.get();
}

Command* command::Install() {
  if (!install) install = NewInstall(this);
  return install.get();
}

CloudCommand* command::Cloud() {
  if (!cloud) cloud = NewCloud(this);
  return cloud.get();
}

BPrintCommand* command::BPrint() {
  if (!bPrint) bPrint = NewBPrint(this);
  return bPrint.get();
}

void command::trackEvent(const std::string& eventName, const std::vector<std::string>& errs) {
  if (!client) return;
  nlohmann::json props{{"version", conf->Version}, {"command", eventName}};
  if (!errs.empty()) {
    std::string joined;
    for (size_t i = 0; i < errs.size(); ++i) joined += (i ? ", " : "") + errs[i];
    props["error"] = joined;
  }
  if (Err e = client->Track("Execute Command", conf->GetUserID(), props)) {
    Print(term::Red(*io, "error send analytics: " + util::EscapeControls(e->Error(), util::LineBreaks::Keep)) + "\n");
  }
}

// The caller must keep the returned guard in a named variable until the handler ends; a discarded
// one would send the event and the exit notification at once.
util::ScopeGuard command::Start(const std::string& logText, const nlohmann::json& fields, std::string eventName) {
  logger::Info(logText, fields);
  return Finally(std::move(eventName));
}

void command::trackEventAndExit(const std::string& eventName, const std::vector<std::string>& errs) {
  trackEvent(eventName, errs);
  // Sent last, because the notification may let the process end before a later event got out.
  if (exitChan) exitChan->Send();
}

cli::Command::RunFn command::GroupRun() {
  return [this](cli::Command& cmd, const std::vector<std::string>&) -> Err {
    cli::PrintHelp(cmd, *io);
    std::this_thread::sleep_for(100ms);
    return nullptr;
  };
}

}  // namespace kestro::commands
