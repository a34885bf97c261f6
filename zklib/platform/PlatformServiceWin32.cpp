// Console control events as stop signals, process start-up for tools and tests, and the
// console. The system calls the console control handler on a thread of its own, so the
// callbacks run there and may lock, log and wait.
#include "zklib/platform/PlatformService.h"
#include "zklib/platform/PlatformServiceScm.h"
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

// One callback together with the signal it waits for, kept in the watcher's map under the id
// AddSignalCallback returned.
struct Registration {
  ESignal signal;
  SignalCallback callback;
};

// State shared by the registration calls and the console handler thread, all of it guarded by
// lock. runningId and runningThread name the callback being run outside the lock (0 when none),
// and idle is notified each time one returns; RemoveSignalCallback waits on that. Ids start at 1,
// so 0 can mean "none" and also AddSignalCallback's failure.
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

// Maps a console control event to the signal callbacks register for; false for any other event,
// which OnControlEvent then passes on to the next handler.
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

// Runs on the system's thread for the event. The matching ids are gathered first and each is
// looked up again once the lock has been dropped, because a callback may remove itself or another
// one meanwhile; an id gone by then is skipped.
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
    // A copy, so erasing the registration while it runs does not destroy the callable in use.
    SignalCallback callback = it->second.callback;
    // Marked before unlocking, so RemoveSignalCallback on another thread waits until this call has
    // returned.
    w.runningId = id;
    w.runningThread = ::GetCurrentThreadId();
    g.unlock();
    callback(signal);
    g.lock();
    w.runningId = 0;
    w.runningThread = 0;
    // Wakes any RemoveSignalCallback that is waiting for this id.
    w.idle.notify_all();
  }
  // TRUE tells the system the event was handled, so the default action of ending the process does
  // not follow.
  return TRUE;
}

// Quotes one argument the way the C runtime splits a command line again.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Each pass takes one run of backslashes and the character after it; the loop ends only at the
  // string's end, inside the run check.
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

// The arguments are joined by single spaces, each quoted as needed; the first is the program name
// the child sees as argv[0].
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
  // Keyed by upper-cased name, so names differing only in case are one variable, and the block
  // comes out ordered by that key.
  std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
  auto upper = [](std::wstring s) {
    for (wchar_t& c : s)
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return s;
  };
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // The search starts at 1 so that entries whose name begins with '=' keep that '=' in the name;
    // an entry with no later '=' is dropped.
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[upper(entry.substr(0, eq))] = entry;
  }
  if (block) ::FreeEnvironmentStringsW(block);
  // "NAME=value" sets or replaces a variable and a bare "NAME" removes it. For example,
  // "Path=C:\bin" replaces an inherited "PATH=..." entry and "TEMP" deletes TEMP.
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
  // Each entry ends with its own NUL, and the block ends with one more.
  out += L'\0';
  return out;
}

// An inheritable read handle to the null device, given to children as standard input. It is
// INVALID_HANDLE_VALUE when the device cannot be opened, which the callers check before closing
// it.
HANDLE OpenNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                       nullptr);
}

}  // namespace

// Console control events come on a thread the system makes for each event: there is no mask
// to set and nothing to start before the program's threads.
bool BlockStopSignals() { return true; }

// Installs the console handler on the first registration only. Returns the new id, or 0 with the
// system error recorded when the handler cannot be installed; nothing is registered then.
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

// Erasing under the lock stops the handler from starting this callback again, and the wait covers
// a call already running. The wait is skipped on the handler's own thread, where a callback
// removing itself would wait on itself forever. It is also skipped for id 0, which is never
// registered and whose wait would end only while some callback runs.
void RemoveSignalCallback(int id) {
  Watcher& w = TheWatcher();
  std::unique_lock<std::mutex> g(w.lock);
  w.registrations.erase(id);
  if (id > 0 && w.runningThread != ::GetCurrentThreadId())
    w.idle.wait(g, [&] { return w.runningId != id; });
}

// Interrupting this process raises Ctrl+C for console group 0, which comes back through
// OnControlEvent as kInterrupt.
bool SendSignal(int pid, ESignal signal) {
  if (pid == CurrentProcessId() && signal == ESignal::kInterrupt)
    return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  // Hangup and abort have no console event to stand for them.
  if (signal == ESignal::kHangup || signal == ESignal::kAbort) {
    errno = ENOSYS;
    return false;
  }
  // Group 0 would be every process that shares this console, this one and its starter too.
  if (pid <= 0) {
    errno = EINVAL;
    return false;
  }
  // Another process gets Ctrl+Break, which reaches a process group that shares this console:
  // a program started by SpawnProcess leads its own group.
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))) return true;
  // Fails, for example, when pid leads no process group on this console; the system error is
  // recorded.
  win::SetSystemError();
  return false;
}

bool NotifyServiceManager(const std::string& /*state*/) {
  // The service control manager learns the state through the service's status reports.
  errno = ENOSYS;
  return false;
}

// Runs argv with standard output and error on one pipe and input from the null device, and waits
// up to timeoutMs. Returns the exit code, or -1 when the program cannot start or the time runs
// out. On a time-out the process is ended and given up to 5 s to go. At most 65536 bytes of output
// are kept.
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
  // Handles are inherited (TRUE). The parent's copy of the write end is closed right after, so
  // once the child's copies are closed ReadFile fails and the reader thread ends.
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
  // Keeps reading to the end of the pipe, so a child that writes more than is kept never blocks on
  // a full pipe. Only the first 65536 bytes are appended: after 65000 bytes, a 4096-byte read adds
  // 536.
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0)
      if (collected.size() < 65536) collected.append(buf, std::min<size_t>(n, 65536 - collected.size()));
  });
  // A negative timeoutMs waits without limit; any other value is in milliseconds.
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
  // Joined before the read end is closed, because the thread still reads from it.
  reader.join();
  ::CloseHandle(readEnd);
  ::CloseHandle(pi.hProcess);
  // Output collected before a time-out is handed back as well.
  if (output) *output = collected;
  return code;
}

// True only when standard output is a console; when it is redirected to a file or pipe,
// GetConsoleMode fails.
bool IsStdoutConsole() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Without a console there is no title, so the call does nothing.
void SetConsoleTitle(const std::string& title) {
  if (IsStdoutConsole()) ::SetConsoleTitleW(win::Wide(title).c_str());
}

// Starts argv[0] with the extra environment and working directory (empty means this process's
// own). Output and errors both go to outputPath and input comes from the null device. Returns the
// child's process id, or -1 with errno set. The child leads a new process group, which is what
// lets SendSignal reach it with Ctrl+Break.
int SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& outputPath, const std::string& workingDir) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // CREATE_ALWAYS empties an existing file, and append access makes every write of both streams
  // land at the current end. The handle is inheritable so the child receives it.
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
  // Only when argv[0] as given names nothing and the name with ".exe" exists; for example,
  // "tools\zk" becomes "tools\zk.exe". The command line keeps argv[0] as given.
  if (::GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesW((program + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES)
    program += L".exe";
  // A start can fail now and then on a loaded machine (wine's process start especially) though
  // the program is there; nothing has run then, so it is tried again a few times.
  BOOL ok = FALSE;
  // Up to 5 attempts, 200 ms apart, so at most 800 ms of sleeping. A failure while the program
  // file no longer exists ends the retries, with ERROR_FILE_NOT_FOUND as the error.
  for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
    if (attempt > 0) ::Sleep(200);
    ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, env.data(),
                          workingDir.empty() ? nullptr : dir.c_str(), &si, &pi);
    if (!ok && ::GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      break;
    }
  }
  ::CloseHandle(out);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!ok) {
    win::SetSystemError();
    return -1;
  }
  ::CloseHandle(pi.hThread);
  // The process handle is not closed here; it is handed on together with the pid.
  win::RememberChildProcess(static_cast<int>(pi.dwProcessId), pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

// No datagram listener exists on this platform: -1 with ENOSYS.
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
  // Owns h. Copying is deleted so the handle is closed exactly once.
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
  // Connect rights by default, which is enough to open a service; ServiceInstall asks for create
  // rights as well.
  return ::OpenSCManagerW(nullptr, nullptr, access);
}

SC_HANDLE OpenNamed(SC_HANDLE manager, const std::string& name, DWORD access) {
  // With no manager it returns nullptr without a new call, so the caller's Fail reports the error
  // OpenSCManagerW left.
  return manager ? ::OpenServiceW(manager, win::Wide(name).c_str(), access) : nullptr;
}

// The service's own registry key, read by ServiceReadStoredDependencies and holding the
// "Parameters" value.
std::wstring ParametersKey(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + win::Wide(name);
}

// Records the thread's last system error and returns false, so failure paths can end with return
// Fail().
bool Fail() {
  win::SetSystemError();
  return false;
}

// The service the dispatcher runs; one service per process. The body and the control
// callback are set before the dispatcher starts and stay until it returns.
struct Dispatch {
  // lock guards handle. ServiceMain sets and clears it on the service thread, while
  // ServiceReportStatus may read it from other threads.
  std::mutex lock;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::wstring name;
  ServiceMainBody body;
  ServiceControlCallback onControl;
};

// Created once and never destroyed, like the watcher.
Dispatch& TheDispatch() {
  static Dispatch* d = new Dispatch;
  return *d;
}

// Called by the dispatcher for each control. INTERROGATE always succeeds, whether or not the
// callback handles it; other controls the callback declines are reported as not implemented.
DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  const ServiceControlCallback& onControl = TheDispatch().onControl;
  const bool handled = onControl && onControl(control);
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return handled ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  Dispatch& d = TheDispatch();
  // The service name, then the arguments the service was started with.
  std::vector<std::string> args;
  for (DWORD i = 0; argv && i < argc; ++i)
    if (argv[i]) args.push_back(win::Utf8(argv[i], wcslen(argv[i])));
  // The name the manager passes in argv[0], or the dispatched name when it passes none.
  const std::wstring name = (argc > 0 && argv && argv[0]) ? std::wstring(argv[0]) : d.name;
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(name.c_str(), OnServiceControl, nullptr);
  // Without a status handle the body never runs and the service cannot report.
  if (!handle) return;
  {
    std::lock_guard<std::mutex> g(d.lock);
    // From here on, ServiceReportStatus can report for the service.
    d.handle = handle;
  }
  if (d.body) d.body(args);
  std::lock_guard<std::mutex> g(d.lock);
  // Cleared once the body returns, so later reports fail with ESRCH.
  d.handle = nullptr;
}

// Reads a variable-size record of the manager into buffer: query(buffer, size, &needed).
template <class Query>
bool QueryRecord(std::vector<unsigned char>* buffer, Query query) {
  // The first try uses a small buffer: eight pointers' size, which is 64 bytes on a 64-bit build.
  // When that is too short, the query gives the size it needs and runs once more with exactly that
  // size. Any other failure, or a second failure, records the error and returns false.
  DWORD needed = 0;
  buffer->assign(sizeof(void*) * 8, 0);
  if (query(buffer->data(), static_cast<DWORD>(buffer->size()), &needed)) return true;
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Fail();
  buffer->assign(needed, 0);
  return query(buffer->data(), needed, &needed) ? true : Fail();
}

// A list of names as the manager takes it: each ended by a NUL, one more NUL at the end.
std::wstring NameList(const std::vector<std::string>& names) {
  // {"a","bc"} gives a\0bc\0\0, and an empty list gives a single NUL in the string.
  std::wstring list;
  for (const std::string& n : names) {
    list += win::Wide(n);
    list += L'\0';
  }
  list += L'\0';
  return list;
}

// Stops at the first empty name, which is the list's closing NUL; a null list gives an empty
// vector.
std::vector<std::string> SplitNameList(const wchar_t* list) {
  std::vector<std::string> out;
  for (const wchar_t* p = list; p && *p; p += wcslen(p) + 1) out.push_back(win::Utf8(p, wcslen(p)));
  return out;
}

// A null pointer gives an empty string.
std::string Text(const wchar_t* text) {
  return text ? win::Utf8(text, wcslen(text)) : std::string();
}

}  // namespace

// Blocks this thread while the service runs, and ServiceMain runs on a thread of the dispatcher's.
// body and onControl are stored first because ServiceMain and OnServiceControl reach them through
// TheDispatch; they are cleared again after the dispatcher returns.
bool ServiceDispatch(const std::string& name, const ServiceMainBody& body,
                     const ServiceControlCallback& onControl) {
  Dispatch& d = TheDispatch();
  d.name = win::Wide(name);
  d.body = body;
  d.onControl = onControl;
  // The table ends with an all-null entry. The name's buffer lives in d.name for the dispatcher's
  // whole run.
  SERVICE_TABLE_ENTRYW table[2] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns when the service has stopped; fails at once when no manager started us.
  const bool ok = ::StartServiceCtrlDispatcherW(table) != 0;
  if (!ok) win::SetSystemError();
  d.body = nullptr;
  d.onControl = nullptr;
  return ok;
}

bool ServiceReportStatus(const ServiceStatusReport& report) {
  Dispatch& d = TheDispatch();
  std::lock_guard<std::mutex> g(d.lock);
  // ESRCH when no service runs in this process: before ServiceMain has registered, or after the
  // body has returned.
  if (!d.handle) {
    errno = ESRCH;
    return false;
  }
  SERVICE_STATUS status{};
  // Always reported as a service in its own process, which is how ServiceInstall creates it.
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = report.state;
  status.dwControlsAccepted = report.controlsAccepted;
  status.dwWin32ExitCode = report.exitCode;
  status.dwCheckPoint = report.checkPoint;
  status.dwWaitHint = report.waitHint;
  return ::SetServiceStatus(d.handle, &status) ? true : Fail();
}

// An empty reboot message or command is passed as null, and an empty action list as null with a
// count of 0.
bool ServiceSetFailureActions(const std::string& name, const ScmFailureActions& actions) {
  ScHandle manager(OpenManager());
  // A restart action needs the right to start the service as well.
  ScHandle service(OpenNamed(manager.h, name, SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!service.h) return Fail();
  std::vector<SC_ACTION> list;
  for (const ScmFailureAction& a : actions.actions)
    list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delayMs});
  std::wstring reboot = win::Wide(actions.rebootMessage);
  std::wstring command = win::Wide(actions.command);
  SERVICE_FAILURE_ACTIONSW record{};
  record.dwResetPeriod = actions.resetPeriodSec;
  record.lpRebootMsg = reboot.empty() ? nullptr : reboot.data();
  record.lpCommand = command.empty() ? nullptr : command.data();
  record.cActions = static_cast<DWORD>(list.size());
  record.lpsaActions = list.empty() ? nullptr : list.data();
  return ::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &record) ? true
                                                                                     : Fail();
}

bool ServiceReadFailureActions(const std::string& name, ScmFailureActions* actions) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_QUERY_CONFIG));
  if (!service.h) return Fail();
  std::vector<unsigned char> buffer;
  if (!QueryRecord(&buffer, [&](unsigned char* b, DWORD size, DWORD* needed) {
        return ::QueryServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, b, size, needed);
      }))
    return false;
  const auto* record = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  *actions = ScmFailureActions();
  actions->resetPeriodSec = record->dwResetPeriod;
  actions->rebootMessage = Text(record->lpRebootMsg);
  actions->command = Text(record->lpCommand);
  // lpsaActions may be null when the service has no actions.
  for (DWORD i = 0; record->lpsaActions && i < record->cActions; ++i)
    actions->actions.push_back(ScmFailureAction{static_cast<uint32_t>(record->lpsaActions[i].Type),
                                                record->lpsaActions[i].Delay});
  return true;
}

bool ServiceReadConfig(const std::string& name, ScmConfig* config) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_QUERY_CONFIG));
  if (!service.h) return Fail();
  std::vector<unsigned char> buffer;
  if (!QueryRecord(&buffer, [&](unsigned char* b, DWORD size, DWORD* needed) {
        return ::QueryServiceConfigW(service.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), size,
                                     needed);
      }))
    return false;
  const auto* record = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  config->serviceType = record->dwServiceType;
  config->startType = record->dwStartType;
  config->errorControl = record->dwErrorControl;
  config->commandLine = Text(record->lpBinaryPathName);
  config->account = Text(record->lpServiceStartName);
  config->displayName = Text(record->lpDisplayName);
  config->dependsOn = SplitNameList(record->lpDependencies);
  return true;
}

bool ServiceReadStoredDependencies(const std::string& name, std::vector<std::string>* names) {
  const std::wstring key = ParametersKey(name);
  DWORD bytes = 0;
  LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DependOnService",
                              RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) {
    win::SetSystemError(static_cast<DWORD>(rc));
    return false;
  }
  // The first call only asks for the size in bytes. Two spare zero characters make the list end in
  // two NULs even if the stored value lacks them; 20 bytes give 10 + 2 = 12 characters.
  std::vector<wchar_t> list(bytes / sizeof(wchar_t) + 2, L'\0');
  rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DependOnService", RRF_RT_REG_MULTI_SZ,
                      nullptr, list.data(), &bytes);
  if (rc != ERROR_SUCCESS) {
    win::SetSystemError(static_cast<DWORD>(rc));
    return false;
  }
  *names = SplitNameList(list.data());
  return true;
}

std::string ServiceReadDescription(const std::string& name) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_QUERY_CONFIG));
  // Any failure gives an empty string, the same as a service with no description.
  if (!service.h) return std::string();
  std::vector<unsigned char> buffer;
  if (!QueryRecord(&buffer, [&](unsigned char* b, DWORD size, DWORD* needed) {
        return ::QueryServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, b, size, needed);
      }))
    return std::string();
  return Text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription);
}

bool ServiceSetDependencies(const std::string& name, const std::vector<std::string>& dependsOn) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_CHANGE_CONFIG));
  if (!service.h) return Fail();
  // Through the manager rather than the registry: it records "DependOnService" itself and
  // knows the new list at once, not only after the next boot.
  const std::wstring list = NameList(dependsOn);
  // SERVICE_NO_CHANGE and null leave every other setting as it is; an empty dependency list is
  // passed as a single NUL.
  return ::ChangeServiceConfigW(service.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                nullptr, nullptr, nullptr, list.c_str(), nullptr, nullptr, nullptr)
             ? true
             : Fail();
}

bool ServiceSetAccount(const std::string& name, const std::string& account,
                       const std::string& password) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_CHANGE_CONFIG));
  if (!service.h) return Fail();
  const std::wstring none = NameList({});
  const std::wstring user = win::Wide(account);
  const std::wstring secret = win::Wide(password);
  return ::ChangeServiceConfigW(service.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                nullptr, nullptr, nullptr, none.c_str(), user.c_str(),
                                secret.c_str(), nullptr)
             ? true
             : Fail();
}

// Returns 0 on failure, which is no valid service state, with the system error recorded.
uint32_t ServiceCurrentState(const std::string& name) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!service.h || !::QueryServiceStatus(service.h, &status)) {
    win::SetSystemError();
    return 0;
  }
  return status.dwCurrentState;
}

bool ServiceStartWithArguments(const std::string& name, const std::vector<std::string>& args) {
  ScHandle manager(OpenManager());
  ScHandle service(OpenNamed(manager.h, name, SERVICE_START));
  if (!service.h) return Fail();
  std::vector<std::wstring> wide;
  for (const std::string& a : args) wide.push_back(win::Wide(a));
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& w : wide) pointers.push_back(w.c_str());
  // With no arguments a null array is passed.
  return ::StartServiceW(service.h, static_cast<DWORD>(pointers.size()),
                         pointers.empty() ? nullptr : pointers.data())
             ? true
             : Fail();
}

bool ServiceSendControl(const std::string& name, uint32_t control) {
  ScHandle manager(OpenManager());
  // Asks for the rights of every kind of control, since control may be any of them.
  ScHandle service(OpenNamed(manager.h, name,
                             SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                 SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS));
  if (!service.h) return Fail();
  SERVICE_STATUS status{};
  return ::ControlService(service.h, control, &status) ? true : Fail();
}

// The manager is always present on this platform.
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
  // The new service starts automatically, runs in its own process and gets no account, so the
  // manager's default applies. The dependency list is null when empty. The handle asks only for
  // what the description update needs, plus status.
  ScHandle service(::CreateServiceW(
      manager.h, win::Wide(definition.name).c_str(), win::Wide(definition.displayName).c_str(),
      SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      win::Wide(definition.commandLine).c_str(), nullptr, nullptr,
      definition.dependsOn.empty() ? nullptr : depends.c_str(), nullptr, nullptr));
  if (!service.h) return Fail();
  // The description is set in a second step, and only when one is given.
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

// Succeeds when the service is running, or becomes running within 30 seconds (30,000,000 µs on the
// monotonic clock), checked every 50 ms; one already running counts as started. Fails with ECHILD
// when the service stops instead, and ETIMEDOUT when it is still pending at the deadline.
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
  // A stop is sent only when the service is neither stopped nor already stopping. A "not active"
  // answer means it stopped meanwhile and is accepted.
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

// kMissing only when the service does not exist, and kError for any other failure to open or
// query. The pause and continue states map to kOther.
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

// The value lives in the service's key. Empty text deletes it, and a value that is already missing
// counts as success. The size includes the terminating NUL: "abc" is 4 wide characters, 8 bytes.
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
  // One character less than the buffer, so the string always keeps a NUL after it: 8190 of 8192
  // bytes. A missing value, one too long, or any other error gives an empty string.
  DWORD bytes = sizeof buf - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, ParametersKey(name).c_str(), L"Parameters", RRF_RT_REG_SZ,
                     nullptr, buf, &bytes) != ERROR_SUCCESS)
    return std::string();
  return win::Utf8(buf, wcslen(buf));
}

bool ServiceRun(const std::string& name, const std::function<void()>& body,
                const std::function<void()>& onStop) {
  // The plain form: start-up, running and stopped reported here, stop and shutdown alike.
  std::atomic<uint32_t> checkPoint{0};
  // checkPoint counts up only for the pending states and is 0 for running and stopped; it is
  // atomic because the service thread and the control thread both report. While the start is
  // pending no control is accepted. A start reports checkpoints 1 then 0, and a later stop reports
  // 2, then 0 at the end.
  auto report = [&](uint32_t state, uint32_t waitHint) {
    ServiceStatusReport r;
    r.state = state;
    r.controlsAccepted =
        state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    r.checkPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++checkPoint;
    r.waitHint = waitHint;
    ServiceReportStatus(r);
  };
  return ServiceDispatch(
      name,
      [&](const std::vector<std::string>&) {
        // Running is reported before body starts, and STOPPED follows only when body returns.
        report(SERVICE_START_PENDING, 3000);
        report(SERVICE_RUNNING, 0);
        if (body) body();
        report(SERVICE_STOPPED, 0);
      },
      [&](uint32_t control) {
        // Only stop and shutdown are handled. Interrogate is answered true and anything else
        // false, which OnServiceControl reports as not implemented.
        if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN)
          return control == SERVICE_CONTROL_INTERROGATE;
        report(SERVICE_STOP_PENDING, 10000);
        // onStop runs on the control thread, while the stopped state is reported on the service
        // thread once body returns.
        if (onStop) onStop();
        return true;
      });
}

}  // namespace zkplat::svc
