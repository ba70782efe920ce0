// The two callback handlers: the token hand-over and the cancelled sign-in.
#include <httplib.h>

#include <thread>

#include "api/api_server.hpp"
#include "auth/jwt.hpp"
#include "config_manager/document.hpp"
#include "logger/logger.hpp"

namespace kestro::api {

using namespace std::chrono_literals;

namespace {

constexpr const char* kOKBody = "\"OK\"\n";

void serveError(httplib::Response& res, const Err& err) {
  res.status = 500;
  res.body = config_manager::EscapeHTMLInJSON(nlohmann::json{{"error", model::Text(err)}}.dump(
                 -1, ' ', false, nlohmann::json::error_handler_t::replace)) +
             "\n";
}

// Answers "OK" and runs after() once the answer has been written, so
// whoever the hand-over wakes can never end the process before the page has
// its answer. A HEAD request gets the headers alone, and counts once they
// have been sent.
void answerOK(const httplib::Request& req, httplib::Response& res, std::function<void()> after) {
  res.status = 200;
  bool head = req.method == "HEAD";
  res.set_content_provider(
      std::char_traits<char>::length(kOKBody), "text/plain; charset=utf-8",
      [](size_t offset, size_t length, httplib::DataSink& sink) { return sink.write(kOKBody + offset, length); },
      [after = std::move(after), head](bool success) {
        if (success || head) after();
      });
}

}  // namespace

Result<std::string> GetUserIDFromToken(const config::Configs& configs, const std::string& authorization) {
  auto claims = auth::jwt::Verify(configs.JWKSUrl, authorization);
  if (!claims) return Fail(claims.error());
  auto sub = claims->find("sub");
  if (sub != claims->end() && sub->is_string()) return sub->get<std::string>();
  return std::string();
}

void CallbackHandler::Get(const httplib::Request& req, httplib::Response& res) {
  // The headers carry the token: only their presence is logged.
  logger::Info("get request with headers",
               {{"method", req.method}, {"authorization", req.has_header("Authorization")}});
  std::string authorization = req.get_header_value("Authorization");
  if (authorization.empty()) {
    serveError(res, model::New("token is empty"));
    return;
  }
  auto found = GetUserIDFromToken(*a->config, authorization);
  if (!found) {
    serveError(res, found.error());
    return;
  }
  const std::string userID = *found;
  logger::Info("get user id from token", {{"userID", userID}});
  if (Err e = config_manager::UpdateEnvSettings(*a->cfgManager, {{"token", authorization}, {"userid", userID}})) {
    logger::Error("UpdateEnvSettings", e);
    serveError(res, e);
    return;
  }
  logger::Info("save token and user ID to env config");
  api* self = a;
  answerOK(req, res, [self, userID] {
    logger::Info("response to front is successful");
    // Printed before the command is woken: a woken login ends the process,
    // which on a busy machine came before a later print and lost it.
    self->io->Print("Logged in successfully\n");
    self->config->SetUserID(userID);
    logger::Info("save user id to config");
    // One waiting message wakes a login command; a second one is dropped
    // rather than holding back the answer.
    if (self->loginChan) self->loginChan->TrySend();
  });
}

void CallbackHandler::Cancel(const httplib::Request& req, httplib::Response& res) {
  logger::Info("get request for cancel authorization");
  api* self = a;
  answerOK(req, res, [self] {
    logger::Info("response to front is successful");
    std::function<void()> exitProcess = self->exitProcess;
    std::thread([exitProcess] {
      std::this_thread::sleep_for(2s);
      if (exitProcess) exitProcess();
    }).detach();
    self->io->Print("You have canceled authorization!\n");
  });
}

}  // namespace kestro::api
