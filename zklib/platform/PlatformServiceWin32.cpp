// Console control events as stop signals, process start-up for tools and tests, and the
// console. The system calls the console control handler on a thread of its own, so the
// callbacks run there and may lock, log and wait.
#include "zklib/platform/PlatformService.h"
#include "zklib/platform/PlatformWin32.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "zklib/platform/Platform.h"

// windows.h makes this name a macro for its own function; ours is meant here.
#undef SetConsoleTitle

namespace zkplat::svc {

namespace {

struct Registration {
  ESignal signal;
  SignalCallback callback;
};

struct Watcher {
  std::mutex lock;
  std::condition_variable idle;
  std::map<int, Registration> registrations;
  int nextId = 1;
  int runningId = 0;
  DWORD runningThread = 0;
  bool installed = false;
};

Watcher& TheWatcher() {
  // Never destroyed: a control event may arrive while static objects are torn down.
  static Watcher* w = new Watcher;
  return *w;
}

bool SignalOfEvent(DWORD type, ESignal* signal) {
  switch (type) {
    case CTRL_C_EVENT: *signal = ESignal::kInterrupt; return true;
    // Ctrl+Break is the event another process can send (SendSignal): the stop request.
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: *signal = ESignal::kTerminate; return true;
    default: return false;
  }
}

BOOL WINAPI OnControlEvent(DWORD type) {
  ESignal signal;
  if (!SignalOfEvent(type, &signal)) return FALSE;
  Watcher& w = TheWatcher();
  std::unique_lock<std::mutex> g(w.lock);
  std::vector<int> ids;
  for (const auto& [id, r] : w.registrations)
    if (r.signal == signal) ids.push_back(id);
  // No callback: the default action (the process ends), as for an unhandled signal.
  if (ids.empty()) return FALSE;
  for (int id : ids) {
    auto it = w.registrations.find(id);
    if (it == w.registrations.end()) continue;
    SignalCallback callback = it->second.callback;
    w.runningId = id;
    w.runningThread = ::GetCurrentThreadId();
    g.unlock();
    callback(signal);
    g.lock();
    w.runningId = 0;
    w.runningThread = 0;
    w.idle.notify_all();
  }
  return TRUE;
}

// Quotes one argument the way the C runtime splits a command line again.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
  return out;
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += L' ';
    line += QuoteArgument(win::Wide(a));
  }
  return line;
}

// The current environment with the extra entries applied, as a CreateProcessW block.
std::wstring EnvironmentBlock(const std::vector<std::string>& extraEnv) {
  std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
  auto upper = [](std::wstring s) {
    for (wchar_t& c : s)
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return s;
  };
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[upper(entry.substr(0, eq))] = entry;
  }
  if (block) ::FreeEnvironmentStringsW(block);
  for (const std::string& e : extraEnv) {
    std::wstring entry = win::Wide(e);
    size_t eq = entry.find(L'=');
    if (eq == std::wstring::npos) {
      vars.erase(upper(entry));
    } else {
      vars[upper(entry.substr(0, eq))] = entry;
    }
  }
  std::wstring out;
  for (const auto& [name, entry] : vars) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

HANDLE OpenNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                       nullptr);
}

}  // namespace

int AddSignalCallback(ESignal signal, SignalCallback callback) {
  Watcher& w = TheWatcher();
  std::lock_guard<std::mutex> g(w.lock);
  if (!w.installed) {
    if (!::SetConsoleCtrlHandler(OnControlEvent, TRUE)) {
      win::SetSystemError();
      return 0;
    }
    w.installed = true;
  }
  const int id = w.nextId++;
  w.registrations[id] = Registration{signal, std::move(callback)};
  return id;
}

void RemoveSignalCallback(int id) {
  Watcher& w = TheWatcher();
  std::unique_lock<std::mutex> g(w.lock);
  w.registrations.erase(id);
  if (id > 0 && w.runningThread != ::GetCurrentThreadId())
    w.idle.wait(g, [&] { return w.runningId != id; });
}

bool SendSignal(int pid, ESignal signal) {
  if (pid == CurrentProcessId() && signal == ESignal::kInterrupt)
    return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  if (signal == ESignal::kHangup || signal == ESignal::kAbort) {
    errno = ENOSYS;
    return false;
  }
  // Another process gets Ctrl+Break, which reaches a process group that shares this console:
  // a program started by SpawnProcess leads its own group.
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))) return true;
  win::SetSystemError();
  return false;
}

bool NotifyServiceManager(const std::string& /*state*/) {
  // The service control manager learns the state through the service's status reports.
  errno = ENOSYS;
  return false;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
  if (argv.empty()) return -1;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return -1;
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = OpenNul();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  std::wstring line = CommandLine(argv);
  BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi);
  ::CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!ok) {
    win::SetSystemError();
    ::CloseHandle(readEnd);
    return -1;
  }
  ::CloseHandle(pi.hThread);
  std::string collected;
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0)
      if (collected.size() < 65536) collected.append(buf, std::min<size_t>(n, 65536 - collected.size()));
  });
  DWORD r = ::WaitForSingleObject(pi.hProcess, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  int code = -1;
  if (r == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    ::GetExitCodeProcess(pi.hProcess, &exitCode);
    code = static_cast<int>(exitCode);
  } else {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 5000);
  }
  reader.join();
  ::CloseHandle(readEnd);
  ::CloseHandle(pi.hProcess);
  if (output) *output = collected;
  return code;
}

bool IsStdoutConsole() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void SetConsoleTitle(const std::string& title) {
  if (IsStdoutConsole()) ::SetConsoleTitleW(win::Wide(title).c_str());
}

int SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& outputPath, const std::string& workingDir) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = ::CreateFileW(win::Wide(outputPath).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    win::SetSystemError();
    return -1;
  }
  HANDLE nul = OpenNul();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  std::wstring line = CommandLine(argv);
  std::wstring env = EnvironmentBlock(extraEnv);
  std::wstring dir = win::Wide(workingDir);
  // A program named without its ".exe" is found as the command line would find it.
  std::wstring program = win::Wide(argv[0]);
  if (::GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesW((program + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES)
    program += L".exe";
  BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, env.data(),
                             workingDir.empty() ? nullptr : dir.c_str(), &si, &pi);
  ::CloseHandle(out);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!ok) {
    win::SetSystemError();
    return -1;
  }
  ::CloseHandle(pi.hThread);
  win::RememberChildProcess(static_cast<int>(pi.dwProcessId), pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

int OpenDatagramListener(const std::string& /*path*/) {
  errno = ENOSYS;
  return -1;
}

int ReceiveDatagram(int /*fd*/, std::string* /*text*/, int /*timeoutMs*/) { return -1; }

void CloseDescriptor(int /*fd*/) {}

// ---- service control manager ----

namespace {

// Closes a service-manager handle on scope exit.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE value) : h(value) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

// Each call asks for the rights it needs and no more: a plain account may query a service it
// cannot change.
SC_HANDLE OpenManager(DWORD access = SC_MANAGER_CONNECT) {
  return ::OpenSCManagerW(nullptr, nullptr, access);
}

SC_HANDLE OpenNamed(SC_HANDLE manager, const std::string& name, DWORD access) {
  return manager ? ::OpenServiceW(manager, win::Wide(name).c_str(), access) : nullptr;
}

std::wstring ParametersKey(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + win::Wide(name);
}

bool Fail() {
  win::SetSystemError();
  return false;
}

// State of the service the dispatcher runs; one service per process.
struct RunningService {
  std::mutex lock;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  DWORD checkPoint = 0;
  std::wstring name;
  std::function<void()> body;
  std::function<void()> onStop;
};

RunningService& TheService() {
  static RunningService* s = new RunningService;
  return *s;
}

void Report(DWORD state, DWORD waitHint) {
  RunningService& s = TheService();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.handle) return;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  s.status.dwWin32ExitCode = NO_ERROR;
  s.status.dwWaitHint = waitHint;
  s.status.dwCheckPoint =
      (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++s.checkPoint;
  ::SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // The stop may take a while (saving the configuration): a generous hint.
    Report(SERVICE_STOP_PENDING, 10000);
    if (TheService().onStop) TheService().onStop();
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  RunningService& s = TheService();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.handle = ::RegisterServiceCtrlHandlerExW(s.name.c_str(), OnServiceControl, nullptr);
    if (!s.handle) return;
  }
  Report(SERVICE_START_PENDING, 3000);
  Report(SERVICE_RUNNING, 0);
  if (s.body) s.body();
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

bool HasServiceControlManager() { return true; }

bool ServiceInstall(const ServiceDefinition& definition) {
  ScHandle manager(OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager.h) return Fail();
  // "DependOnService": the names, each ended by a NUL, and one more NUL at the end.
  std::wstring depends;
  for (const std::string& d : definition.dependsOn) {
    depends += win::Wide(d);
    depends += L'\0';
  }
  depends += L'\0';
  ScHandle service(::CreateServiceW(
      manager.h, win::Wide(definition.name).c_str(), win::Wide(definition.displayName).c_str(),
      SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      win::Wide(definition.commandLine).c_str(), nullptr, nullptr,
      definition.dependsOn.empty() ? nullptr : depends.c_str(), nullptr, nullptr));
  if (!service.h) return Fail();
  if (!definition.description.empty()) {
    std::wstring text = win::Wide(definition.description);
    SERVICE_DESCRIPTIONW description{text.data()};
    ::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  }
  return true;
}

bool ServiceUninstall(const std::string& name) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, DELETE));
  if (!service.h) return Fail();
  return ::DeleteService(service.h) ? true : Fail();
}

bool ServiceStart(const std::string& name) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_START | SERVICE_QUERY_STATUS));
  if (!service.h) return Fail();
  if (!::StartServiceW(service.h, 0, nullptr) &&
      ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return Fail();
  // Started when it left the start-pending state for running, within a bounded wait.
  const uint64_t deadline = MonotonicUs() + 30ull * 1000000;
  for (;;) {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.h, &status)) return Fail();
    if (status.dwCurrentState == SERVICE_RUNNING) return true;
    if (status.dwCurrentState == SERVICE_STOPPED) {
      errno = ECHILD;
      return false;
    }
    if (MonotonicUs() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    ::Sleep(50);
  }
}

bool ServiceStop(const std::string& name, int timeoutMs) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service.h) return Fail();
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service.h, &status)) return Fail();
  if (status.dwCurrentState == SERVICE_STOPPED) return true;
  if (status.dwCurrentState != SERVICE_STOP_PENDING &&
      !::ControlService(service.h, SERVICE_CONTROL_STOP, &status) &&
      ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    return Fail();
  // Never longer than the deadline, whatever wait hints the service reports.
  const uint64_t deadline = MonotonicUs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs) * 1000;
  for (;;) {
    if (!::QueryServiceStatus(service.h, &status)) return Fail();
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    if (MonotonicUs() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    ::Sleep(50);
  }
}

EServiceState ServiceQuery(const std::string& name) {
  ScHandle manager(OpenManager());
  if (!manager.h) return EServiceState::kError;
  ScHandle service(OpenNamed(manager.h, name, SERVICE_QUERY_STATUS));
  if (!service.h)
    return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? EServiceState::kMissing
                                                             : EServiceState::kError;
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service.h, &status)) return EServiceState::kError;
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED: return EServiceState::kStopped;
    case SERVICE_START_PENDING: return EServiceState::kStartPending;
    case SERVICE_STOP_PENDING: return EServiceState::kStopPending;
    case SERVICE_RUNNING: return EServiceState::kRunning;
    default: return EServiceState::kOther;
  }
}

bool ServiceWriteParameters(const std::string& name, const std::string& text) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(name).c_str(), 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS)
    return false;
  LSTATUS rc;
  if (text.empty()) {
    rc = ::RegDeleteValueW(key, L"Parameters");
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  } else {
    const std::wstring value = win::Wide(text);
    rc = ::RegSetValueExW(key, L"Parameters", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) win::SetSystemError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

std::string ServiceReadParameters(const std::string& name) {
  wchar_t buf[4096] = {};
  DWORD bytes = sizeof buf - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, ParametersKey(name).c_str(), L"Parameters", RRF_RT_REG_SZ,
                     nullptr, buf, &bytes) != ERROR_SUCCESS)
    return std::string();
  return win::Utf8(buf, wcslen(buf));
}

bool ServiceRun(const std::string& name, const std::function<void()>& body,
                  const std::function<void()>& onStop) {
  RunningService& s = TheService();
  s.name = win::Wide(name);
  s.body = body;
  s.onStop = onStop;
  SERVICE_TABLE_ENTRYW table[2] = {{s.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns when the service has stopped; fails at once when no manager started us.
  if (!::StartServiceCtrlDispatcherW(table)) return Fail();
  return true;
}

}  // namespace zkplat::svc
