// No service control manager here: systemd is driven through its command line instead.
#include "zklib/platform/PlatformServiceScm.h"

#include <cerrno>

namespace zkplat::svc {

namespace {

// Sets errno to ENOSYS and returns false, the common result of every call that needs a service
// control manager, so callers can tell "not available here" from a failed call.
bool NoManager() {
  errno = ENOSYS;
  return false;
}

}  // namespace

bool ServiceSetFailureActions(const std::string&, const ScmFailureActions&) { return NoManager(); }
bool ServiceReadFailureActions(const std::string&, ScmFailureActions*) { return NoManager(); }
bool ServiceReadConfig(const std::string&, ScmConfig*) { return NoManager(); }
bool ServiceReadStoredDependencies(const std::string&, std::vector<std::string>*) {
  return NoManager();
}
// Without a manager there is no description to read: an empty string, and errno is left as it was.
std::string ServiceReadDescription(const std::string&) { return std::string(); }
bool ServiceSetDependencies(const std::string&, const std::vector<std::string>&) {
  return NoManager();
}
bool ServiceSetAccount(const std::string&, const std::string&, const std::string&) {
  return NoManager();
}
// 0 stands for "no state known", and errno is left untouched.
uint32_t ServiceCurrentState(const std::string&) { return 0; }
bool ServiceStartWithArguments(const std::string&, const std::vector<std::string>&) {
  return NoManager();
}
bool ServiceSendControl(const std::string&, uint32_t) { return NoManager(); }
bool ServiceDispatch(const std::string&, const ServiceMainBody&, const ServiceControlCallback&) {
  return NoManager();
}
bool ServiceReportStatus(const ServiceStatusReport&) { return NoManager(); }

}  // namespace zkplat::svc
