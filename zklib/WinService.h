// Lets a console program install, remove, start, stop and configure itself as a system service
// and run as one. Here the service manager is systemd: the service is a Type=notify unit file
// "<name>.service", controlled by running systemctl; its stored command line ("Parameters")
// is a text file; status goes to the service manager with notify datagrams; a stop arrives as
// SIGTERM and is turned into OnStop on the signal watcher thread. On Windows the system's
// service control manager keeps the service, its failure actions and dependency lists and the
// "Parameters" value of its registry key; its control dispatcher runs the service.
//
// Locations (each with an environment override, so tests and packagers can move them):
//   unit folder        ZORVIK_SYSTEMD_DIR       default /etc/systemd/system
//   systemctl command  ZORVIK_SYSTEMCTL         default "systemctl" (words split at blanks)
//   "Parameters" file  ZORVIK_SERVICE_CONF_DIR  default /etc/zorvik/<service name>
//
// A subclass fills in the names, description, failure actions and dependency lists in its
// constructor and overrides the hooks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zkplat::svc {
struct ScmFailureActions;
}

class CWinService {
 public:
  // Actions of RunAction.
  enum EAction : int {
    eACTION_NONE = 0,
    eACTION_INSTALL = 1,
    eACTION_UNINSTALL = 2,
    eACTION_START = 3,
    eACTION_RESTART = 4,
    eACTION_RUN = 5,  // run as the service (the process the service manager started)
    eACTION_STOP = 6,
    eACTION_SET_PARAMETERS = 7,
  };

  // Service states, as the service status record numbers them.
  enum EState : uint32_t {
    eSTATE_STOPPED = 1,
    eSTATE_START_PENDING = 2,
    eSTATE_STOP_PENDING = 3,
    eSTATE_RUNNING = 4,
    eSTATE_CONTINUE_PENDING = 5,
    eSTATE_PAUSE_PENDING = 6,
    eSTATE_PAUSED = 7,
  };
  // Controls accepted.
  static constexpr uint32_t kAcceptStop = 0x1;
  static constexpr uint32_t kAcceptPauseContinue = 0x2;
  static constexpr uint32_t kAcceptShutdown = 0x4;
  // Controls the service manager sends.
  static constexpr uint32_t kControlStop = 1;
  static constexpr uint32_t kControlPause = 2;
  static constexpr uint32_t kControlContinue = 3;
  static constexpr uint32_t kControlInterrogate = 4;
  static constexpr uint32_t kControlShutdown = 5;

  struct SStatus {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
  };

  // What the service manager does when the service fails.
  struct SFailureAction {
    enum EType : uint32_t { eNONE = 0, eRESTART = 1, eREBOOT = 2, eRUN_COMMAND = 3 };
    EType type = eNONE;
    uint32_t delayMs = 0;
  };
  struct SFailureActions {
    uint32_t resetPeriodSec = 0;          // failures older than this are forgotten
    const char* rebootMessage = nullptr;  // unused by systemd
    const char* command = nullptr;        // unused by systemd
    uint32_t actionCount = 0;
    const SFailureAction* actions = nullptr;
  };

  // Longest wait for the service to stop, and for any one systemctl call.
  static constexpr int kStopDeadlineMs = 30000;
  static constexpr int kCommandTimeoutMs = 30000;

  CWinService();
  virtual ~CWinService();
  CWinService(const CWinService&) = delete;
  CWinService& operator=(const CWinService&) = delete;

  // Hooks driven by the service manager. They run on the thread that delivers the controls
  // (the dispatcher's control thread, or the signal watcher thread under systemd) and must
  // only signal the running program.
  virtual void OnStop() {}
  virtual void OnShutdown() {}
  virtual void OnPause() {}
  virtual void OnContinue() {}
  // Runs the program as a service; its result becomes the exit code of the service process.
  virtual int Run(int /*argc*/, char** /*argv*/) { return 0; }

  // The program body's entry; see EAction. Actions outside 1..7 do nothing and give true.
  bool RunAction(int action, const char* parameters);

  bool Install(const char* parameters);
  bool Uninstall();
  bool Start(const char* parameters);
  bool Stop();
  // Runs the service in this process: calls Run with the service name, the arguments the
  // service was started with and the words of the "Parameters" value, reporting ready before
  // and stopping when a stop arrives. False when a service already runs in this process.
  // GetRunResult() then holds Run's result.
  bool StartAs();
  // What the control handler does with one control: a stop or a shutdown reports the stop as
  // pending and calls OnStop or OnShutdown; pause and continue call their hooks; any other
  // control reports the current state again. True for the controls it knows.
  bool HandleControl(uint32_t control);
  // The failure actions as Install hands them to the service control manager.
  static zkplat::svc::ScmFailureActions ToScmFailureActions(const SFailureActions& actions);
  // Run's argument vector: each of the service manager's arguments (the service name first,
  // then the start arguments), then the words of the stored parameters.
  static std::vector<std::string> BuildServiceArguments(const std::vector<std::string>& managerArgs,
                                                        const std::string& parameters);
  bool SetParameters(const char* parameters);
  // A non-empty text is stored, an empty or missing one removes the value. False when the
  // file cannot be written or removed.
  [[nodiscard]] bool WriteParameters(const char* parameters);
  std::string ReadParameters() const;
  // With the service control manager: add puts this service's name into the dependency list
  // of each dependent and sets this service's own dependencies; remove takes the name out of
  // the dependents' lists again. Under systemd the dependencies live in the unit file itself
  // (Requires=/After= for this service's dependencies, RequiredBy=/Before= for its
  // dependents): Install writes them and "systemctl enable" links the dependents, removing the
  // unit drops them; nothing is left to do here. False when a list could not be changed.
  bool UpdateDependencies(bool add);
  // An installed service that runs under the old dedicated account is switched to the
  // system account (with no dependency list), stopped and started again when it runs.
  bool UpdateAccount();
  bool IsInstalled() const;
  bool IsRunning() const;
  bool IsPaused() const;  // systemd services have no paused state: always false there
  // Fills the own status record and reports it when a service runs in this process.
  void SetStatus(uint32_t state, uint32_t controlsAccepted);

  int GetRunResult() const { return m_runResult; }
  const SStatus& GetStatus() const { return m_status; }

  // Names and files.
  std::string GetUnitName() const;        // "<service name>.service"
  std::string GetUnitPath() const;        // in the unit folder
  std::string GetParametersPath() const;  // "<conf folder>/Parameters"
  // The unit file's text for a program at programPath.
  std::string BuildUnitText(const std::string& programPath) const;

  // Splits a stored command line at blanks: runs of blanks give no empty words, a tab between
  // two words does not separate them, quotes have no meaning.
  static std::vector<std::string> SplitCommandLine(const std::string& text);

  // The service running in this process (null when none).
  static CWinService* GetCurrentService();

 protected:
  const char* m_serviceName = nullptr;
  const char* m_displayName = nullptr;
  const char* m_description = nullptr;
  const char* m_dependencies = nullptr;  // "|" separated
  const char* m_dependents = nullptr;    // "|" separated
  SFailureActions m_failureActions;

 public:
  const SFailureActions& GetFailureActions() const { return m_failureActions; }

 private:
  bool CheckName() const;
  const char* ShownName() const;
  // systemctl with the given words after it; the exit code or -1.
  int Systemctl(const std::vector<std::string>& words, std::string* output = nullptr,
                int timeoutMs = kCommandTimeoutMs) const;
  // "active", "inactive", "failed", "activating", "deactivating", ...; empty when the state
  // cannot be read.
  std::string QueryState() const;
  [[nodiscard]] bool WriteUnit(const std::string& text);
  bool ReadUnit(std::string* text) const;
  void ReportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
  // Sends the own status record to the service manager (with g_ServiceStatusLock held).
  void SendStatus();
  // The service main: start-up, the run and the stop as the service manager sees them.
  void RunServiceMain(const std::vector<std::string>& managerArgs);
  void ApplyFailureActions();
  bool UpdateScmAccount();

  uintptr_t m_statusHandle = 0;  // non-zero while this object runs as the service
  SStatus m_status;
  int m_runResult = 0;
};

// The console helper: the terminal title and the console control handler. The handler is
// called on the signal watcher thread for Ctrl+C (kCtrlC), Ctrl+\ (kCtrlBreak) and a hang-up
// of the terminal (kCtrlClose).
class CWinConsole {
 public:
  static constexpr uint32_t kCtrlC = 0;
  static constexpr uint32_t kCtrlBreak = 1;
  static constexpr uint32_t kCtrlClose = 2;
  using CtrlHandler = bool (*)(uint32_t ctrlType);

  CWinConsole();
  // Removes the handler it set.
  ~CWinConsole();
  CWinConsole(const CWinConsole&) = delete;
  CWinConsole& operator=(const CWinConsole&) = delete;

  // True when standard output is a terminal.
  bool IsValid() const { return m_handle != -1 && m_handle != 0; }
  bool SetTitle(const char* text);
  bool SetCtrlHandler(CtrlHandler handler, bool add);

 private:
  int m_handle = -1;
  CtrlHandler m_handler = nullptr;
  int m_ids[3] = {0, 0, 0};
};
