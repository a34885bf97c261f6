#include "server/ProgramMain.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "server/VornRDSWinService.h"
#include "zklib/AutoDelete.h"
#include "zklib/FileUtils.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/Message.h"
#include "zklib/ServerPipe.h"
#include "zklib/SingleInstance.h"
#include "zklib/Socket.h"
#include "zklib/String.h"
#include "zklib/SystemUtils.h"
#include "zklib/WinService.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformService.h"
#include "zklib/platform/PlatformShm.h"

std::atomic<bool> g_StopRequested{false};
std::atomic<bool> g_Stopped{false};
CCondition g_StopCondition;
CCondition g_StoppedCondition;

namespace {

constexpr const char* kLockName = ".zorvik.vornrds.lock";
constexpr const char* kSettingsFileName = "zorvikvornrds.conf";
constexpr const char* kConsoleTitle = "Zorvik Vorn RDS Extension";
constexpr uint32_t kStopWaitMs = 3000;
constexpr int kDefaultLogLimitKb = 500;
constexpr int kMaxPort = 65535;
// Longest settings value kept: a value is a path or a device at most. References can repeat a
// value many times on one line, so without a bound a few lines grow it beyond any memory.
constexpr size_t kMaxSettingBytes = 4096;

// Conformance figures: data sets, programmes per data set, radiotext messages, AF and EON AF
// entries, and the urgent, normal and cyclic message buffers.
constexpr int kDataSets = 16;
constexpr int kProgrammesPerDataSet = 16;
constexpr int kRadioTextMessages = 16;
constexpr int kAfCount = 1024;
constexpr int kEonAfCount = 1024;
constexpr int kUrgentBuffer = 4;
constexpr int kNormalBuffer = 8;
constexpr int kCyclicBuffer = 64;

constexpr const char kUsageText[] =
    "Usage:\n"
    "\n"
    "%s\n"
    "\n"
    "    "
    "[--install-service|--set-parameters-service|--uninstall-service|--start-service|--restart-"
    "service|--stop-service|]\n"
    "    [-v[v[v[v[v]]]]] [-c] [-l logfilename]\n"
    "\n"
    "    -c : enable console output\n"
    "    -v : set verbose level\n"
    "    -V or --version: get version only\n"
    "    -C or --config file: use path config file [default: zorvikvornrds.conf]\n"
    "    -l logfilename or --logfile logfilename : log to specified file\n"
    "    -L logfilelimitkB or --logfile-limit-kb logfilelimitkB : set the limit size of logfile at "
    "startup\n"
    "    --load file: force load file as RDS XML configuration for all boards at start\n"
    "\n"
    "Windows Service :\n"
    "\n"
    "    --install-service : followed by launch command line, install as windows service\n"
    "    --set-parameters-service : followed by launch command line, restart the service with new "
    "command line parameters\n"
    "    --uninstall-service : uninstall windows service\n"
    "    --start-service : starts the windows service\n"
    "    --restart-service : restarts the windows service\n"
    "    --stop-service : stops the windows service\n"
    "\n"
    "Remarks :\n"
    "    --install-service and --set-parameters-service MUST be followed by the configuration "
    "file\n"
    "    --debugport N          : open TCP port N for debug\n"
    "\n";

constexpr const char kConformanceText[] =
    "All UECP commands work except Radio Paging and a few specific others.\n"
    "We follow all features and conventions from:\n"
    "\n"
    "    * IEC 62106:2009(E)\n"
    "    * SPB 490 Version 7.05 (24 feb 2010)\n"
    "\n"
    "Here are the full features:\n"
    "\n"
    "    * Site/Address count: unlimited\n"
    "    * %d Dataset\n"
    "    * %d Programme service per dataset\n"
    "    * %d RadioText messages\n"
    "    * %d AF and %d EONAF\n"
    "    * For TDC, EWS, IH, TMC, Free Format Messages (per group), ODA short messages (per "
    "application), ODA Free Format messages (per application/group)\n"
    "        The following buffer sizes are implemented:\n"
    "         + %d for Urgent/Immediate messages\n"
    "         + %d for Normal messages\n"
    "         + %d for Cyclic messages\n"
    "    * TDC, EWS, IH, TMC, ODA are fully supported.\n"
    "\n"
    "Here is the list of features not ready yet:\n"
    "\n"
    "    * Radio Paging\n"
    "    * Scrolling PS (not normalized in UECP)\n"
    "    * Automation (not normalized in UECP)\n"
    "    * RT+ and eRT (not normalized in UECP)\n"
    "    * UECP specific message commands (manufacturer specific, Astra ADR, DAB, DVB-S)\n";

// The term-signal registrations of the running body.
std::mutex g_termLock;
std::vector<int> g_termIds;

void RemoveTermSignals() {
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> g(g_termLock);
    ids.swap(g_termIds);
  }
  for (int id : ids) zkplat::svc::RemoveSignalCallback(id);
}

void OnTermSignal(zkplat::svc::ESignal) {
  LogDebug("Caught term request...");
  // The next such signal gets its default action again: a second Ctrl+C ends a stuck stop.
  RemoveTermSignals();
  RequestProgramStop();
}

void InstallTermSignals() {
  std::lock_guard<std::mutex> g(g_termLock);
  for (zkplat::svc::ESignal s : {zkplat::svc::ESignal::kAbort, zkplat::svc::ESignal::kInterrupt,
                                 zkplat::svc::ESignal::kTerminate}) {
    const int id = zkplat::svc::AddSignalCallback(s, OnTermSignal);
    if (id == 0)
      LogSystemError(0, "Can not catch the stop signals");
    else
      g_termIds.push_back(id);
  }
}

void MarkStopped() {
  CMutex* m = g_StoppedCondition.GetMutex();
  m->Lock();
  g_Stopped.store(true);
  g_StoppedCondition.Broadcast();
  m->Unlock();
}

// The graceful stop of another instance: its pipe first; a server that does not answer the
// pipe still stops in order on SIGTERM.
bool KillRunningInstance(int otherPid) {
  if (SendServerStopRequest()) return true;
  return otherPid > 0 && zkplat::svc::SendSignal(otherPid, zkplat::svc::ESignal::kTerminate);
}

uint32_t PriorityLimitForRun() {
  uint32_t limit = CThread::ePRIO_REALTIME;
  const std::string cap = zkplat::GetEnv(kPriorityLimitEnv);
  if (cap.size() == 1 && cap[0] >= '0' && cap[0] <= '5') {
    const uint32_t value = static_cast<uint32_t>(cap[0] - '0');
    if (value < limit) limit = value;
  }
  return limit;
}

bool IsAbsentOrEmpty(const CSettingsMap& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() || it->second.empty();
}

}  // namespace

// --- stop sources ------------------------------------------------------------------------------

void RequestProgramStop() {
  CMutex* m = g_StopCondition.GetMutex();
  m->Lock();
  g_StopRequested.store(true);
  g_StopCondition.Broadcast();
  m->Unlock();
}

bool WaitProgramStopped(uint32_t timeoutMs) {
  const uint64_t deadline = zkplat::MonotonicUs() + static_cast<uint64_t>(timeoutMs) * 1000;
  CMutex* m = g_StoppedCondition.GetMutex();
  m->Lock();
  while (!g_Stopped.load()) {
    const uint64_t now = zkplat::MonotonicUs();
    if (now >= deadline) break;
    g_StoppedCondition.WaitTimeout(static_cast<uint32_t>((deadline - now + 999) / 1000));
  }
  const bool stopped = g_Stopped.load();
  m->Unlock();
  return stopped;
}

bool OnConsoleCtrl(uint32_t /*ctrlType*/) {
  RequestProgramStop();
  WaitProgramStopped(kStopWaitMs);
  return true;
}

void OnAutoKill() { RequestProgramStop(); }

bool SendServerStopRequest() {
  CPipeClient client;
  if (!client.Connect(kPipeName1, kPipeName2, kPipeName3)) return false;
  CMessageClient request(kPipeStopRequest);
  return client.SendMessage(request);
}

// --- texts -------------------------------------------------------------------------------------

// Every shared block of this program, and the lock object of each, is named with this prefix:
// the boards' blocks "ZORVIKVORNRDS_%08X" and the server's "ZORVIKVORNRDS_server".
constexpr const char* kSharedMemoryPrefix = "ZORVIKVORNRDS_";

// Objects of this program that exist before its server starts were left by a run that did not
// end in order (killed): their owner is gone, since this run holds the single-instance lock.
// Opened again they would stay after this run too, as only their creator removes them.
void ReclaimStaleSharedMemory() {
  std::vector<std::string> names;
  if (!zkplat::shm::ListNames(&names)) return;
  for (const std::string& name : names) {
    if (name.compare(0, std::strlen(kSharedMemoryPrefix), kSharedMemoryPrefix) != 0) continue;
    if (zkplat::shm::Unlink(zkplat::shm::ObjectName(name)))
      LogNotice("Stale shared memory %s of an ended run removed", name.c_str());
  }
}

void PrintUsageText(const char* programName) { LogPrintOut(kUsageText, programName); }

void PrintConformance() {
  LogPrintOut(kConformanceText, kDataSets, kProgrammesPerDataSet, kRadioTextMessages, kAfCount,
              kEonAfCount, kUrgentBuffer, kNormalBuffer, kCyclicBuffer);
}

int PrintUsage(const char* programName) {
  PrintUsageText(programName);
  PrintConformance();
  return 1;
}

std::string GetVersionText() {
  return StrFormat("ZorvikVornRDS %d.%d.%d", kVersionMajor, kVersionMinor, kVersionBuild);
}

// --- settings ----------------------------------------------------------------------------------

void ParseSettingsLine(const std::string& raw, CSettingsMap& settings) {
  std::string line = raw;
  size_t cut = line.find('\n');
  if (cut != std::string::npos) line.erase(cut);
  cut = line.find('\r');
  if (cut != std::string::npos) line.erase(cut);
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  CString key(line.substr(0, eq));
  key.Trim(" \t");
  std::string rest = line.substr(eq + 1);
  const size_t start = rest.find_first_not_of(" \t");
  rest = start == std::string::npos ? std::string() : rest.substr(start);
  // References see only what is defined above them; an unknown name expands to nothing.
  std::string value;
  for (;;) {
    const size_t open = rest.find("%%");
    if (open == std::string::npos) break;
    const size_t close = rest.find("%%", open + 2);
    if (close == std::string::npos) break;  // no partner: stays as written
    const std::string name = rest.substr(open + 2, close - open - 2);
    value += rest.substr(0, open);
    value += settings[name];
    rest.erase(0, close + 2);
    if (value.size() > kMaxSettingBytes) break;
  }
  value += rest;
  CString trimmed(value);
  trimmed.Trim(" \t");
  if (trimmed.size() > kMaxSettingBytes) {
    LogWarning("Setting '%s' too long (more than %u bytes): line ignored", key.c_str(),
               static_cast<unsigned>(kMaxSettingBytes));
    return;
  }
  settings[key] = trimmed;
}

void ReadSettingsFile(FILE* file, CSettingsMap& settings) {
  if (!file) return;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, file)) ParseSettingsLine(buffer, settings);
}

std::string FindSettingsFile(const char* configPath) {
  std::vector<std::string> candidates;
  if (configPath && *configPath) candidates.emplace_back(configPath);
  const std::string cwd = GetCurrentDir();
  if (!cwd.empty()) candidates.push_back(cwd + zkplat::kPathSeparatorText + kSettingsFileName);
  candidates.push_back(GetCommonAppDataPath() + zkplat::kPathSeparatorText + "zorvik" +
                       zkplat::kPathSeparatorText + kSettingsFileName);
  for (const std::string& path : candidates) {
    // Only a file counts: a folder opens for reading on some systems but reads as nothing, and
    // a pipe or device would hold up the start until a peer shows up. Either is passed over as
    // a missing file is, and the search goes on.
    zkplat::FileInfo info;
    if (!zkplat::GetFileInfo(path, &info) || info.isDirectory) continue;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      continue;
    FILE* f = FileOpen(path, "r");
    if (f) {
      std::fclose(f);
      return path;
    }
  }
  return std::string();
}

void ApplyFolderDefaults(CSettingsMap& settings) {
  // An empty value counts as absent: "/cfg" at the root is never what a setting meant.
  if (IsAbsentOrEmpty(settings, "RUN")) {
    const std::string cwd = GetCurrentDir();
    settings["RUN"] = cwd.empty() ? std::string(".") : cwd;
  }
  std::string base = settings["RUN"];
  if (base.back() != '/' && base.back() != '\\') base += zkplat::kPathSeparatorText;
  if (IsAbsentOrEmpty(settings, "CFG")) settings["CFG"] = base + "cfg";
  if (IsAbsentOrEmpty(settings, "PRODUCTS")) settings["PRODUCTS"] = base + "Products";
  for (const char* key : {"RUN", "CFG", "PRODUCTS"}) {
    if (!CreateDirectoryTree(settings[key], false))
      LogWarning("Can not create folder '%s' (%s)", settings[key].c_str(), key);
  }
}

CSettingsMap LoadSettings(const char* configPath) {
  CSettingsMap settings;
  std::string data =
      GetCommonAppDataPath() + zkplat::kPathSeparatorText + "zorvik" + zkplat::kPathSeparatorText;
  if (!PathExists(data)) CreateDirectoryTree(data, false);
  data += "Vorn RDS";
  if (!PathExists(data)) CreateDirectoryTree(data, false);
  if (PathExists(data))
    settings["ALLUSERCFG"] = data;
  else  // the default under /var/lib needs root; a console run by hand meets this first
    LogWarning("Can not create folder '%s' (ALLUSERCFG): ZORVIK_COMMON_APPDATA moves it",
               data.c_str());

  const std::string path = FindSettingsFile(configPath);
  if (!path.empty()) {
    FILE* f = FileOpen(path, "r");
    if (f) {
      ReadSettingsFile(f, settings);
      std::fclose(f);
    }
  }
  ApplyFolderDefaults(settings);
  return settings;
}

// --- the program -------------------------------------------------------------------------------

int ProgramMain(int argc, char** argv) {
  // Before anything makes a thread: every thread of the run inherits the blocked stop signals,
  // and a stop signal sent at any moment waits for the watcher rather than being lost.
  const bool signalsBlocked = zkplat::svc::BlockStopSignals();
  if (!signalsBlocked) LogSystemError(0, "Can not catch the stop signals");
  RegisterInfoCallback(1, GetVersionText);
  const int result = ProgramBody(argc, argv);
  // Everything printed or logged is out before the process ends.
  CLogger::GetInstance().FlushAndStop();
  return result;
}

namespace {

// What the command line asks of this run.
struct SRunOptions {
  const char* programName = "ZorvikVornRDS";
  const char* configPath = nullptr;
  const char* loadPath = nullptr;
  int autoKillSeconds = 0;
  bool killFlag = false;
  bool consoleFlag = false;
  const char* logPath = nullptr;
  int logLimitKb = kDefaultLogLimitKb;
  int serviceAction = CWinService::eACTION_NONE;
  bool debugPortGiven = false;
  int debugPort = 0;
  bool debugPortNone = false;  // "--debugport 0": no debug port
};

// A stage's result when the run goes on; any other value is the process exit code.
constexpr int kRunGoesOn = INT_MIN;

// Reads the options (and the verbosity). "--version" and "--help" print and end the run, as
// does an option that lacks its value.
int ParseCommandLine(int argc, char** argv, SRunOptions* options) {
  if (argc > 0 && argv && argv[0]) options->programName = argv[0];
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc && argv[i + 1] != nullptr;
    auto takesValue = [&](const char* a, const char* b) { return arg == a || (b && arg == b); };
    if (arg == "-V" || arg == "--version") {
      LogPrintOut("%d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionBuild);
      return 0;
    } else if (arg == "-h" || arg == "--help" || arg == "/?") {
      PrintUsageText(options->programName);
      PrintConformance();
      return 0;
    } else if (arg == "-v" || arg == "--verbose") {
      g_LogVerbosity = 5;
    } else if (arg == "-vv") {
      g_LogVerbosity = 6;
    } else if (arg == "-vvv") {
      g_LogVerbosity = 7;
    } else if (arg == "-vvvv") {
      g_LogVerbosity = 8;
    } else if (arg == "-vvvvv") {
      g_LogVerbosity = 9;
    } else if (takesValue("-C", "--config") || takesValue("--load", nullptr) ||
               takesValue("-k", "--autokill") || takesValue("-l", "--logfile") ||
               takesValue("-L", "--logfile-limit-kb") || takesValue("--debugport", nullptr)) {
      if (!hasValue) return PrintUsage(options->programName);
      const char* value = argv[++i];
      if (arg == "-C" || arg == "--config") {
        options->configPath = value;
      } else if (arg == "--load") {
        options->loadPath = value;
      } else if (arg == "-k" || arg == "--autokill") {
        options->autoKillSeconds = std::atoi(value);
      } else if (arg == "-l" || arg == "--logfile") {
        options->logPath = value;
      } else if (arg == "-L" || arg == "--logfile-limit-kb") {
        options->logLimitKb = std::atoi(value);
      } else {
        options->debugPortGiven = true;
        options->debugPort = std::atoi(value);
        // The number 0 asks for no debug port; a word that is no number is refused as a bad
        // port is.
        char* end = nullptr;
        const long number = std::strtol(value, &end, 10);
        options->debugPortNone = end != value && *end == '\0' && number == 0;
      }
    } else if (arg == "--kill") {
      options->killFlag = true;
    } else if (arg == "-c" || arg == "--console") {
      options->consoleFlag = true;
    } else if (arg == "-rt" || arg == "--realtime") {
      if (i + 1 < argc) ++i;  // its value is not used: the process priority is always raised
    } else if (arg == "--install-service") {
      options->serviceAction = CWinService::eACTION_INSTALL;
    } else if (arg == "--uninstall-service") {
      options->serviceAction = CWinService::eACTION_UNINSTALL;
    } else if (arg == "--start-service") {
      options->serviceAction = CWinService::eACTION_START;
    } else if (arg == "--restart-service") {
      options->serviceAction = CWinService::eACTION_RESTART;
    } else if (arg == "--service") {
      options->serviceAction = CWinService::eACTION_RUN;
    } else if (arg == "--stop-service") {
      options->serviceAction = CWinService::eACTION_STOP;
    } else if (arg == "--set-parameters-service") {
      options->serviceAction = CWinService::eACTION_SET_PARAMETERS;
    }
  }

  return kRunGoesOn;
}

// Installs, removes, starts or stops the service, or runs as it ("--service").
int RunServiceAction(const SRunOptions& options) {
  // The command line the service keeps: the verbosity and the log file, nothing else.
  std::string commandLine;
  switch (g_LogVerbosity) {
    case 5:
      commandLine = "-v ";
      break;
    case 6:
      commandLine = "-vv ";
      break;
    case 7:
      commandLine = "-vvv ";
      break;
    case 8:
      commandLine = "-vvvv ";
      break;
    case 9:
      commandLine = "-vvvvv ";
      break;
    default:
      break;
  }
  // The service's stored command line is split at blanks and tabs, with no quoting: a value
  // holding one would reach the service as other words, so a run in another folder or with
  // another file. Refused before anything is installed or stored.
  const bool stores = options.serviceAction == CWinService::eACTION_INSTALL ||
                      options.serviceAction == CWinService::eACTION_SET_PARAMETERS;
  if (stores && options.logPath && std::strpbrk(options.logPath, " \t") != nullptr) {
    LogError("*** Service parameter \"%s\" holds a blank or a tab, which the service can not "
             "carry: nothing stored",
             options.logPath);
    LogSystemError(0, "*** FAILED %s", "Zorvik Vorn RDS Service Operation Failed");
    return -1;
  }
  if (options.logPath) commandLine += std::string("-l ") + options.logPath + " ";
  CVornRDSWinService service;
  if (!service.RunAction(options.serviceAction, commandLine.c_str())) {
    LogSystemError(0, "*** FAILED %s", "Zorvik Vorn RDS Service Operation Failed");
    return -1;
  }
  LogPrintOut("Zorvik Vorn RDS Service Operation Successful\n");
  // Run as the service, the exit code tells the service manager how the run ended.
  if (options.serviceAction == CWinService::eACTION_RUN) return service.GetRunResult();
  return 1;
}

// The single-instance lock: "--kill" ends the running instance; otherwise the run goes on only
// when this process holds the lock.
int TakeInstanceLock(CSingleInstance& instanceLock, bool killFlag) {
  if (killFlag) {
    bool killed = false;
    if (instanceLock.IsOtherInstanceRunning()) {
      const int otherPid = instanceLock.ReadOtherPid();
      killed = instanceLock.KillOtherInstance([otherPid] { return KillRunningInstance(otherPid); });
    }
    LogPrintOut(killed ? "*** Kill running ZorvikVornRDS instance ***\n"
                       : "*** Failed to kill running ZorvikVornRDS instance ***\n");
    instanceLock.Release();
    return 0;
  }
  if (instanceLock.IsLockUnavailable()) {
    // Nobody can tell whether another instance drives the boards: do not start a second one.
    LogError("*** Can not check for an other ZorvikVornRDS instance: not started ***");
    return -1;
  }
  if (instanceLock.IsOtherInstanceRunning()) {
    LogError("*** An Other ZorvikVornRDS instance is running ***");
    instanceLock.Release();
    return 0;
  }
  instanceLock.RegisterPid();
  return kRunGoesOn;
}

// Console echo, title and control handler, then the log file with its size limit.
void OpenConsoleAndLog(const SRunOptions& options, CWinConsole& console) {
  SetConsoleEcho(options.consoleFlag);
  if (console.IsValid()) {
    console.SetTitle(kConsoleTitle);
    console.SetCtrlHandler(OnConsoleCtrl, true);
  }

  if (options.logPath) LogDebug("Log to file '%s'...", options.logPath);
  CLogger& logger = CLogger::GetInstance();
  logger.SetSizeLimits(options.logLimitKb / 2, options.logLimitKb);
  logger.Open(options.logPath, true, true, true);
  std::fflush(stdout);
}

// The auto-kill timer when "-k" asks for one; null otherwise.
CThreadKill* StartAutoKill(int autoKillSeconds) {
  if (autoKillSeconds <= 0) return nullptr;
  LogInfo("*** AutoKill requested of %d seconds...", autoKillSeconds);
  const int seconds = autoKillSeconds > INT_MAX / 1000 ? INT_MAX / 1000 : autoKillSeconds;
  auto* autoKill = new CThreadKill(seconds * 1000, OnAutoKill);
  if (autoKill->Start(CThread::ePRIO_REALTIME) != CThread::kStartOk)
    LogError("*** AutoKill could not start");
  return autoKill;
}

// The settings file and the options the server thread starts with.
SServerStartInfo MakeServerStartInfo(const SRunOptions& options) {
  SServerStartInfo info;
  info.settings = LoadSettings(options.configPath);
  if (options.loadPath) info.loadFile = options.loadPath;

  LogVerbose("Starting Vorn RDS Server...");
  if (options.debugPortGiven && !options.debugPortNone) {
    if (options.debugPort >= 1 && options.debugPort <= kMaxPort)
      info.debugPort = options.debugPort;
    else
      LogError("*** Debug port %d refused: a port is 1..%d", options.debugPort, kMaxPort);
  }
  return info;
}

// Waits in steps of 1000 ms until a stop is requested (console, service, signal, auto-kill)
// or the server thread ends.
void WaitForStopRequest(const CThread& server) {
  CMutex* stopMutex = g_StopCondition.GetMutex();
  for (;;) {
    if (g_StopRequested.load()) break;
    stopMutex->Lock();
    if (!g_StopRequested.load() && server.IsRunning()) g_StopCondition.WaitTimeout(1000);
    const bool running = server.IsRunning();
    stopMutex->Unlock();
    if (!running) break;
  }
}

// Starts the server thread, waits for the stop, then stops and joins the thread, flushes the
// log and tells WaitProgramStopped.
int RunServer(const SServerStartInfo& info) {
  CThread* server = nullptr;
  auto endRun = [&](int result) {
    RemoveTermSignals();
    delete server;
    server = nullptr;
    CLogger::GetInstance().FlushAndStop();
    MarkStopped();
    return result;
  };

  server = CreateServerThread(info);
  if (!server) {
    LogSystemError(0, "*** FAILED %s", " Vorn RDS Server run failed");
    return endRun(-1);
  }
  server->SetEndNotify(&g_StopCondition);
  // Caught before the server runs, so a stop signal always finds the orderly way out.
  InstallTermSignals();
  if (server->Start(CThread::ePRIO_NORMAL) != CThread::kStartOk) {
    LogSystemError(0, "*** FAILED %s", " Vorn RDS Server run failed");
    return endRun(-1);
  }
  if (!server->IsRunning()) {
    LogSystemError(0, "*** FAILED %s", " Vorn RDS Server Thread not running");
    server->Wait();
    return endRun(-1);
  }
  LogVerbose("Running Vorn RDS Server ...");
  WaitForStopRequest(*server);
  LogDetail("Stopping Vorn RDS Server ...");
  server->Wait();
  LogInfo("Vorn RDS Server stopped...");
  return endRun(0);
}

}  // namespace

int ProgramBody(int argc, char** argv) {
  g_LogVerbosity = 2;
  CSocket::InitWinsock();
  SRunOptions options;
  const int parsed = ParseCommandLine(argc, argv, &options);
  if (parsed != kRunGoesOn) return parsed;
  if (options.serviceAction != CWinService::eACTION_NONE) return RunServiceAction(options);

  // Chosen once, before the lock: the lock, the pipe and --kill must all look in one folder.
  SelectRuntimeDir();
  CSingleInstance instanceLock(kLockName, "/var/run");
  const int locked = TakeInstanceLock(instanceLock, options.killFlag);
  if (locked != kRunGoesOn) return locked;

  // Deleted on the way out, after the server has stopped.
  CThreadKill* autoKill = nullptr;
  CAutoDelete autoDelete;
  autoDelete.Add(&autoKill);
  CWinConsole console;
  OpenConsoleAndLog(options, console);

  ReclaimStaleSharedMemory();

  // The cap applies before the first thread of this run starts.
  const uint32_t priorityLimit = PriorityLimitForRun();
  CThread::SetPriorityLimit(priorityLimit);
  autoKill = StartAutoKill(options.autoKillSeconds);
  // SetProcessRealtime logs its own failure; the run goes on.
  if (priorityLimit == CThread::ePRIO_REALTIME) CThread::SetProcessRealtime();

  return RunServer(MakeServerStartInfo(options));
}
