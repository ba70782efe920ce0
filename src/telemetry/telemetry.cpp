#include "telemetry/telemetry.hpp"

#include <chrono>
#include <random>

#include "http/http.hpp"
#include "util/nesting.hpp"

namespace kestro::telemetry {

// Strips all trailing slashes, so "base//" becomes "base" and the path Track appends is joined by
// a single slash.
MixpanelClient::MixpanelClient(std::string token, std::string apiUrl, std::string version,
                               std::chrono::milliseconds timeout)
    : token_(std::move(token)), apiUrl_(std::move(apiUrl)), version_(std::move(version)), timeout_(timeout) {
  while (!apiUrl_.empty() && apiUrl_.back() == '/') apiUrl_.pop_back();
}

nlohmann::json MixpanelClient::BuildEvent(const std::string& event, const std::string& distinctID,
                                          const nlohmann::json& properties) const {
  // Anything but an object is replaced by an empty one, since setting string keys on an array or a
  // number would throw. The client's own keys are set after this copy, so they win over the
  // caller's.
  nlohmann::json props = properties.is_object() ? properties : nlohmann::json::object();
  props["token"] = token_;
  props["distinct_id"] = distinctID;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  props["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // One generator per thread, seeded on first use, so concurrent calls need no lock. Two 64-bit
  // draws make 32 hex digits.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  props["$insert_id"] = fmt::format("{:016x}{:016x}", rng(), rng());
  props["mp_lib"] = "kestro-cli";
  props["$lib_version"] = version_;
  return nlohmann::json{{"event", event}, {"properties", props}};
}

Err MixpanelClient::Track(const std::string& event, const std::string& distinctID, const nlohmann::json& properties) {
  http::Request req;
  req.method = "POST";
  req.url = apiUrl_ + "/track?verbose=1";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // Arguments and paths may hold bytes that are not UTF-8: replaced, not thrown.
  req.body = nlohmann::json::array({BuildEvent(event, distinctID, properties)})
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.timeout = timeout_;
  req.maxBody = 1 << 20;
  auto answered = http::Do(req);
  if (!answered) return answered.error();
  const http::Response& resp = *answered;
  if (resp.status != 200) return model::Errorf("mixpanel: unexpected status code {}: {}", resp.status, resp.body);
  // With verbose=1 the service says whether it took the event.
  auto answer = util::JSONNestingWithin(resp.body) ? nlohmann::json::parse(resp.body, nullptr, false)
                                                   : nlohmann::json(nlohmann::json::value_t::discarded);
  if (answer.is_object() && answer.contains("status") && answer["status"] != 1) {
    std::string why =
        answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : resp.body;
    return model::Errorf("mixpanel: event refused: {}", why);
  }
  return nullptr;
}

}  // namespace kestro::telemetry
