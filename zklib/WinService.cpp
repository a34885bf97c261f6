/*
 * Installs, removes, starts and stops a service, either through the platform's service control
 * manager or, without one, as a systemd unit driven by systemctl. It also runs the process as that
 * service. UsesScm picks the path in every method, and the stored start parameters live with the
 * manager or in a Parameters file. StartAs claims the single per-process service slot, then
 * RunServiceMain reports START_PENDING, prepares the folder and the arguments, reports RUNNING,
 * calls Run and reports STOPPED. Status updates share m_status and the check-point counter under
 * g_ServiceStatusLock, and control requests reach HandleControl from the manager or from a SIGTERM
 * callback.
 */
#include "zklib/WinService.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "zklib/FileUtils.h"
#include "zklib/Log.h"
#include "zklib/String.h"
#include "zklib/SystemUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformService.h"
#include "zklib/platform/PlatformServiceScm.h"

namespace {

// Written into m_status.serviceType on every status update.
constexpr uint32_t kOwnProcessType = 0x10;
constexpr int kErrorBusy = 16;  // EBUSY: a service already runs in this process
constexpr int kErrorIo = 5;     // EIO

// One service per process.
std::atomic<CWinService*> g_CurrentService{nullptr};
// The status reported for that service; the signal watcher and the service thread share it.
std::mutex g_ServiceStatusLock;
// Process-wide and changed only under g_ServiceStatusLock. It grows with each pending report and
// is never reset, but RUNNING and STOPPED report 0.
uint32_t g_ServiceCheckPoint = 0;

// A value inside a unit file: "%" starts a specifier there, and a line break would start a new
// setting.
std::string UnitValue(const std::string& text) {
  // Line breaks are dropped and each "%" is doubled, so "50%\nA" becomes "50%%A".
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A word of ExecStart inside double quotes: also "\" and "\"" are escapes and "$" expands.
std::string UnitQuoted(const std::string& text) {
  // Besides dropping line breaks, "%" and "$" are doubled and "\" and '"' get a backslash, so
  // /opt/a$b becomes "/opt/a$$b" with its surrounding quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '%' || c == '$') out += c;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "|"-separated names are trimmed, empty ones are skipped, and names without a dot get ".service",
// so " net | db.socket" gives net.service and db.socket. Null gives an empty list.
std::vector<std::string> UnitNames(const char* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (std::string name : TokenizeString(list, "|")) {
    CString n(name);
    n.Trim(" \t");
    if (n.empty()) continue;
    if (n.find('.') == std::string::npos) n += ".service";
    out.push_back(UnitValue(n));
  }
  return out;
}

std::string JoinBlank(const std::vector<std::string>& words) {
  std::string out;
  // Joins the words with single blanks, with no leading or trailing one.
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The texts follow the systemd notify protocol. READY=1 on RUNNING ends a Type=notify start, and
// STOPPING=1 marks the stop. An unknown state gives the empty string.
const char* StateNotifyText(uint32_t state) {
  switch (state) {
    case CWinService::eSTATE_START_PENDING:
      return "STATUS=Starting";
    case CWinService::eSTATE_RUNNING:
      return "READY=1\nSTATUS=Running";
    case CWinService::eSTATE_STOP_PENDING:
      return "STOPPING=1\nSTATUS=Stopping";
    case CWinService::eSTATE_STOPPED:
      return "STATUS=Stopped";
    case CWinService::eSTATE_PAUSE_PENDING:
    case CWinService::eSTATE_PAUSED:
      return "STATUS=Paused";
    case CWinService::eSTATE_CONTINUE_PENDING:
      return "STATUS=Continuing";
  }
  return "";
}

// Windows has a service control manager of its own; Linux drives systemd with systemctl.
bool UsesScm() { return zkplat::svc::HasServiceControlManager(); }

// Splits on "|" without trimming or adding suffixes, and skips empty pieces: "a||b|" gives a and
// b. These names go to the service control manager as written.
std::vector<std::string> SplitBars(const char* list) {
  std::vector<std::string> out;
  std::string rest = list ? list : "";
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    if (bar != 0) out.push_back(rest.substr(0, bar));
    if (bar == std::string::npos) break;
    rest.erase(0, bar + 1);
  }
  return out;
}

// States in which the unit is, or is becoming, active. Stop counts all of them as still running.
bool IsActiveState(const std::string& state) {
  return state == "active" || state == "activating" || state == "deactivating" ||
         state == "reloading";
}

}  // namespace

CWinService::CWinService() = default;

// The slot is cleared only while it still points at this object, so destroying another instance
// leaves the running service registered.
CWinService::~CWinService() {
  CWinService* self = this;
  g_CurrentService.compare_exchange_strong(self, nullptr);
}

CWinService* CWinService::GetCurrentService() { return g_CurrentService.load(); }

// Every management action needs a non-empty service name; without one it logs and does nothing.
bool CWinService::CheckName() const {
  if (m_serviceName && *m_serviceName) return true;
  LogInfo("Install Service service not initialize!");
  return false;
}

// Display name, else service name, else the empty string; never null.
const char* CWinService::ShownName() const {
  if (m_displayName && *m_displayName) return m_displayName;
  return m_serviceName ? m_serviceName : "";
}

std::string CWinService::GetUnitName() const {
  return std::string(m_serviceName ? m_serviceName : "") + ".service";
}

// ZORVIK_SYSTEMD_DIR replaces the whole folder that holds the unit file.
std::string CWinService::GetUnitPath() const {
  return zkplat::GetEnv("ZORVIK_SYSTEMD_DIR", "/etc/systemd/system") + zkplat::kPathSeparatorText +
         GetUnitName();
}

// The default is /etc/zorvik/<service name>/Parameters. ZORVIK_SERVICE_CONF_DIR replaces that
// whole folder, so the service name is not appended to it.
std::string CWinService::GetParametersPath() const {
  const std::string dir = zkplat::GetEnv("ZORVIK_SERVICE_CONF_DIR",
                                         std::string("/etc/zorvik") + zkplat::kPathSeparatorText +
                                             (m_serviceName ? m_serviceName : ""));
  return dir + zkplat::kPathSeparatorText + "Parameters";
}

// ZORVIK_SYSTEMCTL is split on blanks, so it may carry its own options before the words. On
// failure the trimmed output is logged, and output receives the text whatever the exit code.
int CWinService::Systemctl(const std::vector<std::string>& words, std::string* output,
                           int timeoutMs) const {
  std::vector<std::string> argv = SplitCommandLine(zkplat::GetEnv("ZORVIK_SYSTEMCTL", "systemctl"));
  argv.insert(argv.end(), words.begin(), words.end());
  std::string text;
  const int rc = zkplat::svc::RunCommand(argv, &text, timeoutMs);
  if (rc != 0) {
    CString shown(text);
    shown.Trim(" \t\r\n");
    LogDebug("'%s' gave %d: %s", JoinBlank(argv).c_str(), rc, shown.c_str());
  }
  if (output) *output = text;
  return rc;
}

// Gives "" when systemctl itself failed, "unknown" when it printed nothing, and otherwise the
// first line of its answer, such as "active" or "inactive".
std::string CWinService::QueryState() const {
  std::string text;
  const int rc = Systemctl({"is-active", GetUnitName()}, &text);
  // is-active answers 0 for an active unit and 3 for any other state; anything else means
  // systemctl itself did not work.
  if (rc != 0 && rc != 3) return std::string();
  CString state(text);
  state.Trim(" \t\r\n");
  const size_t nl = state.find('\n');
  if (nl != std::string::npos) state.erase(nl);
  return state.empty() ? std::string("unknown") : std::string(state);
}

// Only restart actions count. For the actions restart 5000 ms, restart 10000 ms and none, restarts
// is 2 and restartDelayMs is 5000, the delay of the first restart, so the unit gets
// StartLimitBurst=3 and RestartSec=5000ms.
std::string CWinService::BuildUnitText(const std::string& programPath) const {
  std::ostringstream u;
  if (m_description && *m_description) {
    std::string comment = m_description;
    for (char& c : comment)
      if (c == '\n' || c == '\r') c = ' ';
    u << "# " << comment << "\n";
  }
  const std::vector<std::string> deps = UnitNames(m_dependencies);
  const std::vector<std::string> dependents = UnitNames(m_dependents);

  uint32_t restarts = 0;
  uint32_t restartDelayMs = 0;
  for (uint32_t i = 0; m_failureActions.actions && i < m_failureActions.actionCount; ++i) {
    if (m_failureActions.actions[i].type != SFailureAction::eRESTART) continue;
    if (restarts++ == 0) restartDelayMs = m_failureActions.actions[i].delayMs;
  }

  u << "[Unit]\n";
  u << "Description=" << UnitValue(ShownName()) << "\n";
  // network.target is always first, and the dependencies follow it after a blank.
  u << "After=network.target" << (deps.empty() ? "" : " ") << JoinBlank(deps) << "\n";
  if (!deps.empty()) u << "Requires=" << JoinBlank(deps) << "\n";
  if (!dependents.empty()) u << "Before=" << JoinBlank(dependents) << "\n";
  if (restarts > 0) {
    // The failure count is forgotten after the reset period; past the listed restarts the
    // service stays down, as with a list of failure actions.
    if (m_failureActions.resetPeriodSec > 0)
      u << "StartLimitIntervalSec=" << m_failureActions.resetPeriodSec << "\n";
    // The first start plus each listed restart: two restarts give a burst of 3.
    u << "StartLimitBurst=" << restarts + 1 << "\n";
  }
  u << "\n[Service]\n";
  // With notify, systemctl start returns only when SendStatus reports RUNNING, or when the service
  // fails.
  u << "Type=notify\n";
  u << "NotifyAccess=main\n";
  u << "ExecStart=" << UnitQuoted(programPath) << " --service\n";
  std::string folder;
  if (SplitPath(programPath, &folder, nullptr) && !folder.empty())
    u << "WorkingDirectory=" << UnitValue(folder) << "\n";
  if (restarts > 0) {
    u << "Restart=on-failure\n";
    u << "RestartSec=" << restartDelayMs << "ms\n";
  }
  // Whole seconds, truncated by integer division.
  u << "TimeoutStopSec=" << kStopDeadlineMs / 1000 << "\n";
  u << "\n[Install]\n";
  u << "WantedBy=multi-user.target\n";
  if (!dependents.empty()) u << "RequiredBy=" << JoinBlank(dependents) << "\n";
  return u.str();
}

bool CWinService::WriteUnit(const std::string& text) {
  const std::string path = GetUnitPath();
  // The default folder needs root: the line names the file and the way to put it elsewhere.
  if (CreateDirectoryTree(path, true) && FileWriteAtomic(path, text.data(), text.size()))
    return true;
  LogError("Can not write the service unit '%s' (ZORVIK_SYSTEMD_DIR moves it)", path.c_str());
  return false;
}

// Reads the whole unit file unchanged; false when it cannot be opened.
bool CWinService::ReadUnit(std::string* text) const {
  std::ifstream in(GetUnitPath(), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// With a manager, any state except missing or error counts as installed. With systemd, only the
// unit file's existence counts.
bool CWinService::IsInstalled() const {
  if (!m_serviceName || !*m_serviceName) return false;
  if (UsesScm()) {
    const auto state = zkplat::svc::ServiceQuery(m_serviceName);
    return state != zkplat::svc::EServiceState::kMissing &&
           state != zkplat::svc::EServiceState::kError;
  }
  return FileExists(GetUnitPath());
}

// With systemd only "active" counts: a unit still activating is not running yet.
bool CWinService::IsRunning() const {
  if (UsesScm())
    return m_serviceName && *m_serviceName &&
           zkplat::svc::ServiceQuery(m_serviceName) == zkplat::svc::EServiceState::kRunning;
  if (!IsInstalled()) return false;
  return QueryState() == "active";
}

bool CWinService::IsPaused() const {
  // systemd services have no paused state.
  if (!UsesScm() || !m_serviceName || !*m_serviceName) return false;
  const uint32_t state = zkplat::svc::ServiceCurrentState(m_serviceName);
  return state == eSTATE_PAUSE_PENDING || state == eSTATE_PAUSED;
}

// An unknown action succeeds without doing anything. For uninstall, Stop's result is not used
// because Uninstall stops again and fails if that fails.
bool CWinService::RunAction(int action, const char* parameters) {
  switch (action) {
    case eACTION_INSTALL:
      return Install(parameters);
    case eACTION_UNINSTALL:
      Stop();
      return Uninstall();
    case eACTION_START:
      return Start(nullptr);
    case eACTION_RESTART:
      // Starting a service that refused to stop would report a restart that never happened.
      if (!Stop()) return false;
      return Start(nullptr);
    case eACTION_RUN:
      return StartAs();
    case eACTION_STOP:
      return Stop();
    case eACTION_SET_PARAMETERS: {
      // A running service is stopped and started again because the stored parameters are read only
      // when the service starts. Start runs even when storing failed, so the service is not left
      // down.
      if (!IsRunning()) return SetParameters(parameters);
      if (!Stop()) return false;
      const bool stored = SetParameters(parameters);
      const bool started = Start(nullptr);
      return stored && started;
    }
    default:
      return true;
  }
}

// An installed service is not created again, and the result is that of UpdateAccount. Parameters
// are written before Start so that the starting service reads them.
bool CWinService::Install(const char* parameters) {
  if (!CheckName()) return false;
  if (IsInstalled()) {
    LogInfo("Install Service \"%s\" Failed : Already installed!", ShownName());
    return UpdateAccount();
  }
  const std::string program = GetModulePath();
  if (UsesScm()) {
    zkplat::svc::ServiceDefinition definition;
    definition.name = m_serviceName;
    definition.displayName = ShownName();
    definition.description = m_description ? m_description : "";
    definition.commandLine = "\"" + program + "\" --service";
    // Created without dependencies: UpdateDependencies sets them, with the dependents.
    if (program.empty() || !zkplat::svc::ServiceInstall(definition)) {
      LogInfo("Install Service \"%s\" Failed : can not create service!", ShownName());
      return false;
    }
    ApplyFailureActions();
    UpdateDependencies(true);
    if (parameters && !WriteParameters(parameters)) return false;
    return Start(nullptr);
  }
  // The unit is written first, then reloaded and enabled. If either systemctl call fails, the file
  // is removed and systemd reloaded, so no half-made service stays behind.
  if (program.empty() || !WriteUnit(BuildUnitText(program))) {
    LogInfo("Install Service \"%s\" Failed : can not create service!", ShownName());
    return false;
  }
  // Automatic start at boot: the unit is enabled.
  if (Systemctl({"daemon-reload"}) != 0 || Systemctl({"enable", GetUnitName()}) != 0) {
    LogInfo("Install Service \"%s\" Failed : can not create service!", ShownName());
    FileDelete(GetUnitPath());
    Systemctl({"daemon-reload"});
    return false;
  }
  UpdateDependencies(true);
  if (parameters && !WriteParameters(parameters)) return false;
  return Start(nullptr);
}

// The service is stopped first; a stop that fails leaves it installed. Dependents lose this
// service from their lists before it is deleted.
bool CWinService::Uninstall() {
  if (!CheckName()) return false;
  if (!IsInstalled()) {
    LogInfo("Uninstall Service \"%s\" Failed : service not installed!", ShownName());
    return false;
  }
  if (!Stop()) return false;
  if (UsesScm()) {
    UpdateDependencies(false);
    // The "Parameters" value lives in the service's key and goes with it.
    if (!zkplat::svc::ServiceUninstall(m_serviceName)) {
      LogInfo("Uninstall Service \"%s\" Failed : can not delete service!", ShownName());
      return false;
    }
    return true;
  }
  UpdateDependencies(false);
  Systemctl({"disable", GetUnitName()});
  // A delete that reports failure still succeeds when the file is gone.
  if (!FileDelete(GetUnitPath()) && FileExists(GetUnitPath())) {
    LogInfo("Uninstall Service \"%s\" Failed : can not delete service!", ShownName());
    return false;
  }
  Systemctl({"daemon-reload"});
  // The stored command line goes with the service. The service is gone already; a file that
  // stays behind is replaced by the next install.
  (void)WriteParameters(nullptr);
  return true;
}

// Parameters, when given, are stored before the start so that RunServiceMain reads them.
bool CWinService::Start(const char* parameters) {
  if (!CheckName()) return false;
  if (!IsInstalled()) {
    LogInfo("Start Service \"%s\" Failed : service not installed!", ShownName());
    return false;
  }
  if (parameters && !WriteParameters(parameters)) return false;
  if (UsesScm()) {
    if (!zkplat::svc::ServiceStart(m_serviceName)) {
      LogInfo("Start Service \"%s\" Failed : can not start service!", ShownName());
      return false;
    }
    return true;
  }
  // A Type=notify start returns once the service reported ready, or failed.
  if (Systemctl({"start", GetUnitName()}) != 0) {
    LogInfo("Start Service \"%s\" Failed : can not start service!", ShownName());
    return false;
  }
  return true;
}

// A stopped service counts as success. With systemd, an unreadable state fails, and after the stop
// the state is read again, because an exit code of 0 is not enough when the unit is still active.
bool CWinService::Stop() {
  if (!CheckName()) return false;
  if (!IsInstalled()) {
    LogInfo("Stop Service \"%s\" Failed : service not installed!", ShownName());
    return false;
  }
  if (UsesScm()) {
    const auto state = zkplat::svc::ServiceQuery(m_serviceName);
    if (state == zkplat::svc::EServiceState::kStopped) return true;
    if (state == zkplat::svc::EServiceState::kError ||
        !zkplat::svc::ServiceStop(m_serviceName, kStopDeadlineMs)) {
      LogInfo("Stop Service \"%s\" Failed : service not stopped!", ShownName());
      return false;
    }
    return true;
  }
  const std::string state = QueryState();
  if (state.empty()) {
    LogInfo("Stop Service \"%s\" Failed : service not stopped!", ShownName());
    return false;
  }
  if (!IsActiveState(state)) return true;
  // systemctl stop waits for the end itself; the deadline keeps a hung stop from holding us.
  if (Systemctl({"stop", GetUnitName()}, nullptr, kStopDeadlineMs) != 0 ||
      IsActiveState(QueryState())) {
    LogInfo("Stop Service \"%s\" Failed : service not stopped!", ShownName());
    return false;
  }
  return true;
}

bool CWinService::SetParameters(const char* parameters) {
  if (!CheckName()) return false;
  if (!IsInstalled()) {
    LogInfo("Install Service \"%s\" Failed : not installed!", ShownName());
    return false;
  }
  return WriteParameters(parameters);
}

// Null or empty parameters clear the stored command line: the manager gets "", and the file is
// removed, with a file already missing counting as success. The text gets a line break that
// ReadParameters strips.
bool CWinService::WriteParameters(const char* parameters) {
  if (!m_serviceName || !*m_serviceName) return false;
  if (UsesScm())
    return zkplat::svc::ServiceWriteParameters(m_serviceName, parameters ? parameters : "");
  const std::string path = GetParametersPath();
  if (!parameters || !*parameters) {
    if (!FileExists(path)) return true;
    return FileDelete(path) || !FileExists(path);
  }
  if (!CreateDirectoryTree(path, true)) {
    LogSystemError(0, "Can not create the folder of '%s' (ZORVIK_SERVICE_CONF_DIR moves it)",
                   path.c_str());
    return false;
  }
  const std::string text = std::string(parameters) + "\n";
  return FileWriteAtomic(path, text.data(), text.size());
}

// Reads one line: only the first line of the file counts, without a trailing carriage return. A
// missing file gives "".
std::string CWinService::ReadParameters() const {
  if (UsesScm()) return m_serviceName ? zkplat::svc::ServiceReadParameters(m_serviceName) : "";
  std::ifstream in(GetParametersPath(), std::ios::binary);
  if (!in) return std::string();
  std::string text;
  std::getline(in, text);  // one line: a stored command line has no line breaks
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// With systemd this always succeeds, because the unit's Before and RequiredBy lines already tie
// the dependents. With a manager, each installed dependent gets this service added to or removed
// from its list, and an entry already present or absent is left alone. The service's own
// dependencies are set only when adding, and a failure on one dependent does not stop the others.
bool CWinService::UpdateDependencies(bool add) {
  if (!UsesScm()) return true;
  if (!m_serviceName || !*m_serviceName) return false;
  auto sameName = [](const std::string& a, const std::string& b) {
    // Service names are compared without regard to case.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  const std::string self = m_serviceName;
  bool ok = true;
  for (const std::string& dependent : SplitBars(m_dependents)) {
    // A dependent that is not installed has no list to change.
    const auto state = zkplat::svc::ServiceQuery(dependent);
    if (state == zkplat::svc::EServiceState::kMissing ||
        state == zkplat::svc::EServiceState::kError)
      continue;
    // Its list as the manager stores it ("DependOnService"; none when the value is missing),
    // written back through the manager so that it takes effect at once.
    std::vector<std::string> list;
    // A list that cannot be read is taken as empty.
    if (!zkplat::svc::ServiceReadStoredDependencies(dependent, &list)) list.clear();
    const bool listed = std::any_of(list.begin(), list.end(),
                                    [&](const std::string& n) { return sameName(n, self); });
    if (add == listed) continue;
    if (add)
      list.push_back(self);
    else
      std::erase_if(list, [&](const std::string& n) { return sameName(n, self); });
    if (!zkplat::svc::ServiceSetDependencies(dependent, list)) {
      LogSystemError(0, "Can not change the dependencies of '%s'", dependent.c_str());
      ok = false;
    }
  }
  if (add && m_dependencies && *m_dependencies &&
      !zkplat::svc::ServiceSetDependencies(self, SplitBars(m_dependencies))) {
    LogSystemError(0, "Can not change the dependencies of '%s'", m_serviceName);
    ok = false;
  }
  return ok;
}

// Null texts become empty strings, and each action's type is passed as its numeric value.
zkplat::svc::ScmFailureActions CWinService::ToScmFailureActions(const SFailureActions& f) {
  zkplat::svc::ScmFailureActions actions;
  actions.resetPeriodSec = f.resetPeriodSec;
  actions.rebootMessage = f.rebootMessage ? f.rebootMessage : "";
  actions.command = f.command ? f.command : "";
  for (uint32_t i = 0; f.actions && i < f.actionCount; ++i)
    actions.actions.push_back({static_cast<uint32_t>(f.actions[i].type), f.actions[i].delayMs});
  return actions;
}

void CWinService::ApplyFailureActions() {
  const SFailureActions& f = m_failureActions;
  // With nothing configured, the manager is not called at all.
  if (f.actionCount == 0 && f.resetPeriodSec == 0 && !f.rebootMessage && !f.command) return;
  // The service runs without them; the line says what is missing.
  if (!zkplat::svc::ServiceSetFailureActions(m_serviceName, ToScmFailureActions(f)))
    LogSystemError(0, "Install Service \"%s\" : can not set the failure actions", ShownName());
}

// The old-account User= lines are dropped, and every Requires= line too. The unit is rewritten
// only when such a User= line was found. A running service is stopped before the rewrite and
// started after the reload.
bool CWinService::UpdateAccount() {
  if (!CheckName()) return false;
  if (UsesScm()) return UpdateScmAccount();
  std::string text;
  if (!ReadUnit(&text)) {
    LogSystemError(0, "Failed to update '%s'", m_serviceName);
    return false;
  }
  // The old dedicated account; the service now runs under the system account, with no
  // dependency list.
  std::istringstream in(text);
  std::string line;
  std::string updated;
  bool oldAccount = false;
  while (std::getline(in, line)) {
    CString t(line);
    t.Trim(" \t\r");
    if (t == "User=SvcZORVIK" || t == "User=.\\SvcZORVIK") {
      oldAccount = true;
      continue;
    }
    if (t.rfind("Requires=", 0) == 0) continue;
    updated += line + "\n";
  }
  if (!oldAccount) return true;
  const bool wasRunning = IsRunning();
  bool ok = !wasRunning || Stop();
  ok = ok && WriteUnit(updated) && Systemctl({"daemon-reload"}) == 0;
  if (ok && wasRunning) ok = Start(nullptr);
  if (!ok) {
    LogSystemError(kErrorIo, "Failed to update '%s'", m_serviceName);
    return false;
  }
  LogNotice("'%s' successfully updated", m_serviceName);
  return true;
}

// The service account is replaced only when the stored account is .\SvcZORVIK in any case. The
// error code is taken at the first failure of Stop or of the account change, and stays 0 when only
// the restart fails.
bool CWinService::UpdateScmAccount() {
  zkplat::svc::ScmConfig config;
  if (!zkplat::svc::ServiceReadConfig(m_serviceName, &config)) {
    LogSystemError(0, "Failed to update '%s'", m_serviceName);
    return false;
  }
  // The old dedicated account; the service now runs as the system account, with no
  // dependency list. Account names are compared without regard to case.
  std::string account = config.account;
  for (char& c : account) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (account != ".\\svczorvik") return true;
  const bool wasRunning = IsRunning();
  bool ok = !wasRunning || Stop();
  ok = ok && zkplat::svc::ServiceSetAccount(m_serviceName, ".\\LocalSystem", "");
  const int error = ok ? 0 : zkplat::LastError();
  if (ok && wasRunning) ok = Start(nullptr);
  if (!ok) {
    LogSystemError(error, "Failed to update '%s'", m_serviceName);
    return false;
  }
  LogNotice("'%s' successfully updated", m_serviceName);
  return true;
}

// Nothing is sent before StartAs sets m_statusHandle. The wait hint is always 100.
void CWinService::SetStatus(uint32_t state, uint32_t controlsAccepted) {
  std::lock_guard<std::mutex> g(g_ServiceStatusLock);
  m_status.serviceType = kOwnProcessType;
  m_status.currentState = state;
  m_status.controlsAccepted = controlsAccepted;
  m_status.waitHint = 100;
  if (m_statusHandle != 0) SendStatus();
}

// Callers hold g_ServiceStatusLock. Without a manager, only the state is sent, as a notify text.
void CWinService::SendStatus() {
  if (UsesScm()) {
    zkplat::svc::ServiceStatusReport r;
    r.state = m_status.currentState;
    r.controlsAccepted = m_status.controlsAccepted;
    r.exitCode = m_status.win32ExitCode;
    r.checkPoint = m_status.checkPoint;
    r.waitHint = m_status.waitHint;
    zkplat::svc::ServiceReportStatus(r);
    return;
  }
  zkplat::svc::NotifyServiceManager(StateNotifyText(m_status.currentState));
}

// No controls are accepted while starting. Pending states take the next check point: START_PENDING
// gives 1, RUNNING gives 0, and a later STOP_PENDING gives 2.
void CWinService::ReportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  std::lock_guard<std::mutex> g(g_ServiceStatusLock);
  m_status.serviceType = kOwnProcessType;
  m_status.currentState = state;
  m_status.win32ExitCode = exitCode;
  m_status.waitHint = waitHint;
  m_status.controlsAccepted = state == eSTATE_START_PENDING ? 0 : (kAcceptStop | kAcceptShutdown);
  m_status.checkPoint =
      (state == eSTATE_RUNNING || state == eSTATE_STOPPED) ? 0 : ++g_ServiceCheckPoint;
  SendStatus();
}

// Stop and shutdown report STOP_PENDING before the hook runs. Any other control re-reports the
// current state and returns true only for interrogate.
bool CWinService::HandleControl(uint32_t control) {
  switch (control) {
    case kControlStop:
      ReportStatus(eSTATE_STOP_PENDING, 0, 0);
      OnStop();
      return true;
    case kControlShutdown:
      ReportStatus(eSTATE_STOP_PENDING, 0, 0);
      OnShutdown();
      return true;
    // No status report for these: the hooks decide what a pause means for the program.
    case kControlPause:
      OnPause();
      return true;
    case kControlContinue:
      OnContinue();
      return true;
    default: {
      uint32_t state;
      {
        std::lock_guard<std::mutex> g(g_ServiceStatusLock);
        // The state is copied under the lock, which is released before ReportStatus takes the same
        // non-recursive mutex again.
        state = m_status.currentState;
      }
      ReportStatus(state, 0, 0);
      return control == kControlInterrogate;
    }
  }
}

// The manager's words and the stored parameters are joined with blanks and split again: {"Svc",
// "-x"} with "-p 1" gives "Svc -x -p 1 " and then Svc, -x, -p and 1.
std::vector<std::string> CWinService::BuildServiceArguments(
    const std::vector<std::string>& managerArgs, const std::string& parameters) {
  std::string text;
  for (const std::string& a : managerArgs) text += a + " ";
  text += parameters;
  if (text.empty() || text.back() != ' ') text += ' ';
  return SplitCommandLine(text);
}

void CWinService::RunServiceMain(const std::vector<std::string>& managerArgs) {
  // Allows 3000 ms for the start while the folder and the arguments are prepared.
  ReportStatus(eSTATE_START_PENDING, 0, 3000);
  // The program's body as the service runs it: in the program's own folder (the unit says so
  // too), with the service name as argument 0, then the start arguments and the stored words.
  std::string folder;
  if (SplitPath(GetModulePath(), &folder, nullptr) && !folder.empty()) {
    std::error_code ec;
    // The error_code form means a folder change that fails leaves the current folder as it was,
    // without throwing.
    std::filesystem::current_path(folder, ec);
  }
  SetServiceArgs(BuildServiceArguments(managerArgs, ReadParameters()));
  ReportStatus(eSTATE_RUNNING, 0, 0);
  // Run gets g_ServiceArgc and g_ServiceArgv after SetServiceArgs; the arguments are freed only
  // after STOPPED is reported.
  m_runResult = Run(g_ServiceArgc, g_ServiceArgv);
  ReportStatus(eSTATE_STOPPED, 0, 0);
  FreeServiceArgs();
}

// The compare-exchange lets one service claim the process; a second call fails with EBUSY. Both
// paths release the slot and the status handle before returning.
bool CWinService::StartAs() {
  if (!CheckName()) return false;
  CWinService* expected = nullptr;
  if (!g_CurrentService.compare_exchange_strong(expected, this)) {
    LogSystemError(kErrorBusy, "CWinService::StartAs failed");
    return false;
  }
  {
    std::lock_guard<std::mutex> g(g_ServiceStatusLock);
    m_status = SStatus();
  }
  if (UsesScm()) {
    // The manager hands the service main the service name and the start arguments, and the
    // control handler every control.
    m_statusHandle = 1;
    const bool ok = zkplat::svc::ServiceDispatch(
        m_serviceName, [this](const std::vector<std::string>& args) { RunServiceMain(args); },
        [this](uint32_t control) { return HandleControl(control); });
    if (!ok) LogSystemError(0, "CWinService::StartAs failed");
    m_statusHandle = 0;
    g_CurrentService.store(nullptr);
    return ok;
  }
  // The service manager stops a service with SIGTERM (also at shutdown).
  const int stopId =
      zkplat::svc::AddSignalCallback(zkplat::svc::ESignal::kTerminate,
                                     [this](zkplat::svc::ESignal) { HandleControl(kControlStop); });
  // An id of 0 means no callback was registered, and without it the service could not be stopped.
  if (stopId == 0) {
    LogSystemError(0, "CWinService::StartAs failed");
    g_CurrentService.store(nullptr);
    return false;
  }
  m_statusHandle = 1;
  // systemd passes no start arguments: the service name alone comes before the stored words.
  RunServiceMain({m_serviceName});

  zkplat::svc::RemoveSignalCallback(stopId);
  m_statusHandle = 0;
  g_CurrentService.store(nullptr);
  return true;
}

// Splits on blanks only, with no quoting: "  a  b\t" gives a and b, while "a\tb" stays one word.
// Leading tabs of each word are trimmed.
std::vector<std::string> CWinService::SplitCommandLine(const std::string& text) {
  std::vector<std::string> out;
  CString rest(text);
  rest.Trim(" \t");
  if (rest.empty()) return out;
  rest += ' ';
  while (!rest.empty()) {
    const size_t blank = rest.find(' ');
    out.push_back(rest.substr(0, blank));
    rest.erase(0, blank + 1);
    rest.TrimLeft(" \t");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

CWinConsole::CWinConsole() : m_handle(zkplat::svc::IsStdoutConsole() ? 1 : -1) {}

// Removes every signal callback that the console registered.
CWinConsole::~CWinConsole() { SetCtrlHandler(nullptr, false); }

// Fails without a console or text.
bool CWinConsole::SetTitle(const char* text) {
  if (!IsValid() || !text) return false;
  zkplat::svc::SetConsoleTitle(text);
  return true;
}

// Removing clears all three callbacks. Adding first drops any previous handler and then maps the
// interrupt, quit and hangup signals to kCtrlC, kCtrlBreak and kCtrlClose. The result is false if
// any registration failed, but the others stay registered.
bool CWinConsole::SetCtrlHandler(CtrlHandler handler, bool add) {
  if (!add) {
    for (int& id : m_ids) {
      zkplat::svc::RemoveSignalCallback(id);
      id = 0;
    }
    m_handler = nullptr;
    return true;
  }
  if (!IsValid() || !handler) return false;
  SetCtrlHandler(nullptr, false);
  m_handler = handler;
  const struct {
    zkplat::svc::ESignal signal;
    uint32_t ctrlType;
  } map[3] = {{zkplat::svc::ESignal::kInterrupt, kCtrlC},
              {zkplat::svc::ESignal::kQuit, kCtrlBreak},
              {zkplat::svc::ESignal::kHangup, kCtrlClose}};
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    const uint32_t ctrlType = map[i].ctrlType;
    m_ids[i] = zkplat::svc::AddSignalCallback(
        map[i].signal, [handler, ctrlType](zkplat::svc::ESignal) { handler(ctrlType); });
    ok = ok && m_ids[i] != 0;
  }
  return ok;
}
