// The interfaces of the command objects: one getter and one builder per
// command. Each group implements its own over the factory; the command tree
// (root/) holds one object of each and attaches what they build.
#pragma once

#include "cli/command.hpp"

namespace kestro::commands {

// Interfaces of the command objects: one getter and one builder per command.
class Command {
 public:
  virtual ~Command() = default;
  virtual cli::Command* Get() = 0;
  virtual void SetUp() = 0;
};

class SwitchCommand {  // TelemetryCommand and AutoUpdateCommand share this shape
 public:
  virtual ~SwitchCommand() = default;
  virtual cli::Command* Get() = 0;
  virtual cli::Command* GetDisable() = 0;
  virtual cli::Command* GetEnable() = 0;
  virtual cli::Command* GetStatus() = 0;
  virtual void SetUp() = 0;
  virtual void SetUpDisable() = 0;
  virtual void SetUpEnable() = 0;
  virtual void SetUpStatus() = 0;
};
using TelemetryCommand = SwitchCommand;
using AutoUpdateCommand = SwitchCommand;

class LoggerCommand : public SwitchCommand {
 public:
  virtual cli::Command* GetCleanup() = 0;
  virtual void SetUpCleanup() = 0;
};

class EnvironmentCommand {
 public:
  virtual ~EnvironmentCommand() = default;
  virtual cli::Command* Get() = 0;
  virtual cli::Command* GetCreate() = 0;
  virtual cli::Command* GetDisable() = 0;
  virtual cli::Command* GetEnable() = 0;
  virtual cli::Command* GetList() = 0;
  virtual void SetUp() = 0;
  virtual void SetUpCreate() = 0;
  virtual void SetUpDisable() = 0;
  virtual void SetUpEnable() = 0;
  virtual void SetUpList() = 0;
};

class CloudCommand {
 public:
  virtual ~CloudCommand() = default;
  virtual cli::Command* Get() = 0;
  virtual cli::Command* GetList() = 0;
  virtual void SetUp() = 0;
  virtual void SetUpList() = 0;
};

class BPrintCommand {
 public:
  virtual ~BPrintCommand() = default;
  virtual cli::Command* Get() = 0;
  virtual cli::Command* GetAdd() = 0;
  virtual cli::Command* GetAddRepo() = 0;
  virtual cli::Command* GetCreate() = 0;
  virtual cli::Command* GetCreateTF() = 0;
  virtual cli::Command* GetInit() = 0;
  virtual cli::Command* GetPrepare() = 0;
  virtual cli::Command* GetPublish() = 0;
  virtual cli::Command* GetRemove() = 0;
  virtual cli::Command* GetSearch() = 0;
  virtual cli::Command* GetStatus() = 0;
  virtual cli::Command* GetUpdate() = 0;
  virtual cli::Command* GetView() = 0;
  virtual void SetUp() = 0;
  virtual void SetUpAdd() = 0;
  virtual void SetUpAddRepo() = 0;
  virtual void SetUpCreate() = 0;
  virtual void SetUpCreateTF() = 0;
  virtual void SetUpInit() = 0;
  virtual void SetUpPrepare() = 0;
  virtual void SetUpPublish() = 0;
  virtual void SetUpRemove() = 0;
  virtual void SetUpSearch() = 0;
  virtual void SetUpStatus() = 0;
  virtual void SetUpUpdate() = 0;
  virtual void SetUpView() = 0;
};

class UserManagementCommand {
 public:
  virtual ~UserManagementCommand() = default;
  virtual cli::Command* GetLogin() = 0;
  virtual cli::Command* GetLogout() = 0;
  virtual cli::Command* GetWhoAmI() = 0;
  virtual void SetUpLogin() = 0;
  virtual void SetUpLogout() = 0;
  virtual void SetUpWhoAmI() = 0;
};

}  // namespace kestro::commands
