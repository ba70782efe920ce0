// Usage events sent to Mixpanel's event-tracking interface.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "model/errors.hpp"

namespace kestro::telemetry {

class IClient {
 public:
  virtual ~IClient() = default;
  // Builds the event from a name, a distinct ID and properties, sends it
  // alone and waits for the answer.
  virtual Err Track(const std::string& event, const std::string& distinctID, const nlohmann::json& properties) = 0;
};

// The Mixpanel client: adds "token", "distinct_id", "time", "$insert_id" and
// the library identification to the properties.
class MixpanelClient : public IClient {
 public:
  MixpanelClient(std::string token, std::string apiUrl, std::string version,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  Err Track(const std::string& event, const std::string& distinctID, const nlohmann::json& properties) override;

  // The request body for one event (exposed for tests).
  nlohmann::json BuildEvent(const std::string& event, const std::string& distinctID,
                            const nlohmann::json& properties) const;

 private:
  std::string token_;
  std::string apiUrl_;
  std::string version_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestro::telemetry
