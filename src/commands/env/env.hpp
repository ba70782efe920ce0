// The env group: create, enable, disable and ls. Each command is an options
// record (its flags and arguments) and a run function; NewCmd… builds the
// command over the factory, and a test may hand in a run function of its own.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "term/spinner.hpp"

namespace kestro::commands {

std::unique_ptr<EnvironmentCommand> NewEnvironment(cmdutil::Factory& f);

namespace envcmd {

struct CreateOptions : cmdutil::Options {
  bool isDefault = false;
  std::string name;
  bool json = false;
};
void NewCmdCreate(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<CreateOptions> runF = {});
Err createRun(CreateOptions& opts);

struct EnableOptions : cmdutil::Options {
  std::string slug, id;
  bool json = false;
};
void NewCmdEnable(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<EnableOptions> runF = {});
Err enableRun(EnableOptions& opts);

struct DisableOptions : cmdutil::Options {
  std::string slug, id;
  bool yes = false, yesLong = false;
  bool json = false;
};
void NewCmdDisable(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<DisableOptions> runF = {});
Err disableRun(DisableOptions& opts);

struct ListOptions : cmdutil::Options {
  bool all = false;
  bool json = false;
};
void NewCmdList(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<ListOptions> runF = {});
Err listRun(ListOptions& opts);

// Runs one platform call under the spinner; the spinner is gone before the
// caller prints the outcome.
template <typename F>
std::invoke_result_t<F> Spin(term::IO& io, const std::string& suffix, F call) {
  term::Spinner s(io, suffix);
  s.Start();
  auto answer = call();
  s.Stop();
  return answer;
}

}  // namespace envcmd
}  // namespace kestro::commands
