// The texts of install.
#include <algorithm>

#include "commands/install/messages.hpp"
#include "util/strings.hpp"

namespace kestro::commands {

namespace bm = backend_model;

namespace {

// The platform's deployment IDs and state names, as the texts show them.
std::string Shown(const std::string& s) { return util::EscapeControls(s); }

}  // namespace

// Used as the question itself, so "[Yn]" must match the rule approve passes to Ask, where Enter
// counts as yes.
std::string buildWaitingForInputMessage(const std::string& ref, const std::string& web,
                                        const std::string& blueprintDeployment) {
  return fmt::format("`{}` is ready, proceed installation? [Yn]\n", ref) +
         fmt::format("  - Review Plan Page: {}/plans/{}?view-only=true\n", web, Shown(blueprintDeployment));
}

// Repeats the plan line of the question, so a run with --yes still shows where the plan can be
// read.
std::string buildApprovedByFlagMessage(const std::string& ref, const std::string& web,
                                       const std::string& blueprintDeployment) {
  return fmt::format("`{}` is ready, the plan is approved by --yes.\n", ref) +
         fmt::format("  - Review Plan Page: {}/plans/{}?view-only=true\n", web, Shown(blueprintDeployment));
}

// The total is printed as the platform gave it, not summed from the states. With no states, only
// the heading remains.
std::string buildProcessingMessage(const std::string& ref, const bm::Deployments& d) {
  std::string text = fmt::format("Planning {} deployments for `{}`:\n", d.Total, ref);
  for (const auto& [state, count] : d.States) text += fmt::format("  -  {} {}\n", count, Shown(state));
  return text;
}

// All parameters are strings, so swapped deployment IDs would still compile; the artifact comes
// before the blueprint.
std::string buildCompletedMessage(const std::string& ref, const std::string& web, const std::string& artifactDeployment,
                                  const std::string& blueprintDeployment, const std::string& env) {
  return fmt::format("`{}` installed successfully.\n", ref) +
         fmt::format("  - {}/graph?artifact={}&blueprint={}&environment={}\n", web, Shown(artifactDeployment),
                     Shown(blueprintDeployment), env);
}

// planWeb is the sign-in page's origin, not the web app base the other texts use, and the path is
// "/plan/", not "/plans/".
std::string buildFailedMessage(const std::string& ref, const std::string& planWeb,
                               const std::string& blueprintDeployment) {
  return fmt::format("failed to install `{}`\n.", ref) + "  - Review installation log at " + planWeb + "/plan/" +
         Shown(blueprintDeployment) + "\n";
}

// Takes and returns milliseconds, held between 1.5 seconds and one hour: 0 or a negative setting
// gives 1500, 5000 stays 5000, and 4000000 becomes 3600000.
std::chrono::milliseconds PollingInterval(int64_t statusInterval) {
  constexpr int64_t kFloor = 1500, kCeiling = 60 * 60 * 1000;
  return std::chrono::milliseconds(std::clamp(statusInterval, kFloor, kCeiling));
}

}  // namespace kestro::commands
