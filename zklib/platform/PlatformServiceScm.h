// The system's service control manager (Windows) beyond install, start, stop and the stored
// parameters: failure actions, dependency lists, the start account, the service's own
// configuration as the manager keeps it, and a control dispatcher that hands the service
// main its start arguments and every control to one handler. Linux has no such manager
// (systemd is driven through its command line): there every call fails with ENOSYS.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zkplat::svc {

// What the manager does when the service ends without reporting a stop.
struct ScmFailureAction {
  uint32_t type = 0;  // 0 none, 1 restart the service, 2 reboot, 3 run the command
  uint32_t delayMs = 0;
};
struct ScmFailureActions {
  uint32_t resetPeriodSec = 0;
  std::string rebootMessage;  // empty: none
  std::string command;        // empty: none
  std::vector<ScmFailureAction> actions;
};

// The configuration the manager keeps for a service.
struct ScmConfig {
  uint32_t serviceType = 0;
  uint32_t startType = 0;
  uint32_t errorControl = 0;
  std::string commandLine;
  std::string account;
  std::string displayName;
  std::vector<std::string> dependsOn;
};

bool ServiceSetFailureActions(const std::string& name, const ScmFailureActions& actions);
bool ServiceReadFailureActions(const std::string& name, ScmFailureActions* actions);
bool ServiceReadConfig(const std::string& name, ScmConfig* config);
// The dependency list the manager stores in the service's registry key ("DependOnService");
// false when there is none.
bool ServiceReadStoredDependencies(const std::string& name, std::vector<std::string>* names);
// The description; empty when none is set or it cannot be read.
std::string ServiceReadDescription(const std::string& name);
// Replaces the list of services this one depends on (an empty list removes it).
bool ServiceSetDependencies(const std::string& name, const std::vector<std::string>& dependsOn);
// Moves the service to another start account, with an empty dependency list; type, start
// type, error control, command line, group and display name stay.
bool ServiceSetAccount(const std::string& name, const std::string& account,
                       const std::string& password);
// The state as the manager numbers it (1 stopped .. 7 paused); 0 when it cannot be read.
uint32_t ServiceCurrentState(const std::string& name);
// Starts the service with arguments (after its name) and does not wait.
bool ServiceStartWithArguments(const std::string& name, const std::vector<std::string>& args);
// Sends one control; the manager's answer is the result.
bool ServiceSendControl(const std::string& name, uint32_t control);

// --- the service process side ---------------------------------------------------------------
// The status the service reports.
struct ServiceStatusReport {
  uint32_t state = 0;
  uint32_t controlsAccepted = 0;
  uint32_t exitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};
// The service main: gets the manager's arguments (the service name first, then the start
// arguments), reports its states itself and returns when the service has stopped.
using ServiceMainBody = std::function<void(const std::vector<std::string>& args)>;
// Called on the dispatcher's control thread for every control; true when it was handled.
using ServiceControlCallback = std::function<bool(uint32_t control)>;
// Runs the control dispatcher for one own-process service; returns when the service has
// stopped. False when the program was not started by the manager.
bool ServiceDispatch(const std::string& name, const ServiceMainBody& body,
                     const ServiceControlCallback& onControl);
// Reports the status of the service the dispatcher runs; false when none runs.
bool ServiceReportStatus(const ServiceStatusReport& report);

}  // namespace zkplat::svc
