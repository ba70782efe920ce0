// Texts of `install`, kept apart from the command so they can be checked on
// their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "model/backend_model.hpp"

namespace kestro::commands {

// The approval question with the link to the plan.
std::string buildWaitingForInputMessage(const std::string& ref, const std::string& web,
                                        const std::string& blueprintDeployment);
// Where --yes stands in for the approval question: the same plan link.
std::string buildApprovedByFlagMessage(const std::string& ref, const std::string& web,
                                       const std::string& blueprintDeployment);
// The planning text: the total, then one line per deployment state (in the
// order of the state names).
std::string buildProcessingMessage(const std::string& ref, const backend_model::Deployments& d);
// The success text with the link to the deployment graph.
std::string buildCompletedMessage(const std::string& ref, const std::string& web, const std::string& artifactDeployment,
                                  const std::string& blueprintDeployment, const std::string& env);
// The failure text with the link to the installation log.
std::string buildFailedMessage(const std::string& ref, const std::string& planWeb,
                               const std::string& blueprintDeployment);

// The polling interval of `install` for the `statusInterval` setting (ms):
// never under 1.5 s, and at most an hour, since a larger value (up to the
// largest integer) would overflow the wait and poll without pause.
std::chrono::milliseconds PollingInterval(int64_t statusInterval);

}  // namespace kestro::commands
