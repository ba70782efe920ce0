#include "commands/cmdutil/factory.hpp"

#include <filesystem>
#include <thread>

#include "logger/logger.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"

namespace kestro::commands::cmdutil {

using namespace std::chrono_literals;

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

void Factory::PrintJSON(const nlohmann::json& doc) { io->PrintDocument(JSONDocument(doc)); }

Result<std::string> Factory::Getwd() const {
  if (!workingFolder.empty()) return workingFolder;
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) return Fail(model::Errorf("getwd: {}", platform::ErrorText(ec)));
  return wd.string();
}

void Factory::trackEvent(const std::string& eventName, const std::vector<std::string>& errs) {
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

util::ScopeGuard Factory::Start(const std::string& logText, const nlohmann::json& fields, std::string eventName) {
  logger::Info(logText, fields);
  return Finally(std::move(eventName));
}

void Factory::trackEventAndExit(const std::string& eventName, const std::vector<std::string>& errs) {
  trackEvent(eventName, errs);
  if (exitChan) exitChan->Send();
}

cli::Command::RunFn Factory::GroupRun() {
  return [this](cli::Command& cmd, const std::vector<std::string>&) -> Err {
    cli::PrintHelp(cmd, *io);
    std::this_thread::sleep_for(100ms);
    return nullptr;
  };
}

}  // namespace kestro::commands::cmdutil
