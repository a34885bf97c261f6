#include "zklib/platform/PlatformService.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformConsole.h"

extern char** environ;

namespace zkplat::proc {
// PlatformProcessPosix.cpp: remembers a child started without proc::Fork.
void RememberChild(int pid);
}  // namespace zkplat::proc

namespace zkplat::svc {

// Called by proc::Fork in the child.
void ResetStopSignalsInChild();

namespace {

// --- stop signals -----------------------------------------------------------------------------

int SignalNumber(ESignal signal) {
  switch (signal) {
    case ESignal::kInterrupt:
      return SIGINT;
    case ESignal::kTerminate:
      return SIGTERM;
    case ESignal::kHangup:
      return SIGHUP;
    case ESignal::kAbort:
      return SIGABRT;
    case ESignal::kQuit:
      return SIGQUIT;
  }
  return 0;
}

bool SignalFromNumber(int number, ESignal* signal) {
  for (ESignal s : {ESignal::kInterrupt, ESignal::kTerminate, ESignal::kHangup, ESignal::kAbort,
                    ESignal::kQuit}) {
    if (SignalNumber(s) == number) {
      *signal = s;
      return true;
    }
  }
  return false;
}

// The stop signals are blocked in every thread of the program and taken by one watcher thread
// with sigwaitinfo. A signal sent at any moment stays pending until the watcher takes it: no
// thread that happens to catch it and then ends, nor a handler run late, can lose it. For that
// the mask must be set before the program makes its first thread (BlockStopSignals), so that
// every thread inherits it.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGQUIT};

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : kStopSignals) sigaddset(&set, number);
  return set;
}

// The watcher's thread id; 0 before it runs.
std::atomic<pid_t> g_watcherTid{0};

// Installed while a signal has callbacks, for threads that ran before the mask was set (a test
// program that registers callbacks late): the signal is passed on to the watcher, which has it
// blocked and takes it in its wait.
void ForwardToWatcher(int number) {
  const int saved = errno;
  const pid_t tid = g_watcherTid.load(std::memory_order_relaxed);
  if (tid > 0) ::tgkill(::getpid(), tid, number);
  errno = saved;
}

bool InstallHandler(int number, bool catchIt) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = catchIt ? ForwardToWatcher : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = catchIt ? SA_RESTART : 0;
  return ::sigaction(number, &sa, nullptr) == 0;
}

struct Registration {
  ESignal signal;
  SignalCallback callback;
};

// Lives for the whole process (never destroyed): the watcher thread may still wait for a
// signal while static objects are torn down at exit.
struct Watcher {
  std::mutex lock;
  std::condition_variable idle;
  std::map<int, Registration> registrations;  // by id, so in registration order
  int nextId = 1;
  int runningId = 0;  // the callback being called now
  bool started = false;
  std::thread::id threadId;

  bool HasCallbacks(ESignal signal) const {
    for (const auto& [id, r] : registrations)
      if (r.signal == signal) return true;
    return false;
  }

  // A stop signal that no callback takes gets its default action, as if it had never been
  // blocked: the process ends by it.
  static void TakeDefaultAction(int number) {
    InstallHandler(number, false);
    ::tgkill(::getpid(), static_cast<pid_t>(::gettid()), number);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Only reached should the default not end the process.
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
  }

  void Loop(std::promise<pid_t>* ready) {
    ready->set_value(static_cast<pid_t>(::gettid()));
    const sigset_t set = StopSignalSet();
    for (;;) {
      siginfo_t info;
      const int number = ::sigwaitinfo(&set, &info);
      if (number < 0) continue;  // interrupted
      ESignal signal;
      if (!SignalFromNumber(number, &signal)) continue;
      std::unique_lock<std::mutex> g(lock);
      std::vector<int> ids;
      for (const auto& [id, r] : registrations)
        if (r.signal == signal) ids.push_back(id);
      if (ids.empty()) {
        TakeDefaultAction(number);
        continue;
      }
      for (int id : ids) {
        auto it = registrations.find(id);
        if (it == registrations.end()) continue;  // removed by an earlier callback
        SignalCallback callback = it->second.callback;
        runningId = id;
        g.unlock();
        callback(signal);
        g.lock();
        runningId = 0;
        idle.notify_all();
      }
    }
  }

  // Under lock. Blocks the stop signals in the calling thread, so also in the watcher made
  // here and in every thread the caller makes afterwards.
  bool Start() {
    if (started) return true;
    const sigset_t set = StopSignalSet();
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    std::promise<pid_t> ready;
    std::future<pid_t> tid = ready.get_future();
    try {
      std::thread t([this, &ready] { Loop(&ready); });
      threadId = t.get_id();
      t.detach();
    } catch (const std::system_error&) {
      // Nobody would take them: blocked, they would be lost.
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return false;
    }
    g_watcherTid.store(tid.get());
    started = true;
    return true;
  }
};

Watcher*& WatcherSlot() {
  static Watcher* w = new Watcher();
  return w;
}

Watcher& GetWatcher() { return *WatcherSlot(); }

// In a forked child, the parent's watcher, kept reachable (it is no leak).
Watcher* g_parentsWatcher = nullptr;

// --- helpers --------------------------------------------------------------------------------

// A program started from here runs with the usual signals: none blocked, the stop signals and
// SIGPIPE (ignored here) at their default actions.
class CSpawnSignals {
 public:
  CSpawnSignals() {
    posix_spawnattr_init(&m_attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&m_attr, &none);
    sigset_t defaults = StopSignalSet();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&m_attr, &defaults);
    posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CSpawnSignals() { posix_spawnattr_destroy(&m_attr); }
  CSpawnSignals(const CSpawnSignals&) = delete;
  CSpawnSignals& operator=(const CSpawnSignals&) = delete;
  const posix_spawnattr_t* Get() const { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
};

std::vector<char*> MakeArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

bool FillUnixAddress(const std::string& path, sockaddr_un* addr, socklen_t* length) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  if (path[0] == '@') addr->sun_path[0] = '\0';  // abstract name
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return true;
}

}  // namespace

bool BlockStopSignals() {
  Watcher& w = GetWatcher();
  std::lock_guard<std::mutex> g(w.lock);
  return w.Start();
}

void ResetStopSignalsInChild() {
  // The parent's watcher and callbacks are not the child's, and another thread of the parent
  // may have held the watcher's lock at the fork: the child starts from a watcher of its own.
  g_parentsWatcher = WatcherSlot();
  WatcherSlot() = new Watcher();
  g_watcherTid.store(0);
  for (int number : kStopSignals) InstallHandler(number, false);
  const sigset_t set = StopSignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int AddSignalCallback(ESignal signal, SignalCallback callback) {
  const int number = SignalNumber(signal);
  if (number == 0 || !callback) return 0;
  Watcher& w = GetWatcher();
  std::lock_guard<std::mutex> g(w.lock);
  if (!w.Start()) return 0;
  if (!w.HasCallbacks(signal) && !InstallHandler(number, true)) return 0;
  const int id = w.nextId++;
  w.registrations.emplace(id, Registration{signal, std::move(callback)});
  return id;
}

void RemoveSignalCallback(int id) {
  if (id <= 0) return;
  Watcher& w = GetWatcher();
  std::unique_lock<std::mutex> g(w.lock);
  auto it = w.registrations.find(id);
  if (it != w.registrations.end()) {
    const ESignal signal = it->second.signal;
    w.registrations.erase(it);
    if (!w.HasCallbacks(signal)) InstallHandler(SignalNumber(signal), false);
  }
  if (w.started && std::this_thread::get_id() == w.threadId) return;
  w.idle.wait(g, [&] { return w.runningId != id; });
}

bool SendSignal(int pid, ESignal signal) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), SignalNumber(signal)) == 0;
}

bool NotifyServiceManager(const std::string& state) {
  const std::string path = GetEnv("NOTIFY_SOCKET");
  sockaddr_un addr;
  socklen_t length = 0;
  if (!FillUnixAddress(path, &addr, &length)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(state.size());
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
  if (argv.empty()) return -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args = MakeArgv(argv);
  pid_t pid = -1;
  const CSpawnSignals signals;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, signals.Get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    errno = rc;
    return -1;
  }
  const int64_t deadline = static_cast<int64_t>(MonotonicUs()) + (timeoutMs < 0 ? 0 : int64_t{timeoutMs} * 1000);
  bool timedOut = false;
  std::string collected;
  for (;;) {
    const int64_t left = deadline - static_cast<int64_t>(MonotonicUs());
    if (timeoutMs >= 0 && left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : static_cast<int>((left + 999) / 1000));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has closed its end
    if (collected.size() < 65536) collected.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid) break;
    if (r < 0) return -1;
    if (timeoutMs >= 0 && static_cast<int64_t>(MonotonicUs()) >= deadline) timedOut = true;
    if (timedOut) {
      ::kill(pid, SIGKILL);
      continue;
    }
    ::usleep(2000);
  }
  if (output) *output = collected;
  if (timedOut) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool IsStdoutConsole() { return ::isatty(1) == 1; }

void SetConsoleTitle(const std::string& title) {
  if (!IsStdoutConsole()) return;
  std::string text = "\033]0;";
  for (char c : title)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) text += c;
  text += "\007";
  // A stopped terminal gets no title rather than holding up the start.
  console::Write(console::Stream::kOut, text.data(), text.size(), 0);
}

int SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& outputPath, const std::string& workingDir) {
  if (argv.empty()) return -1;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extraEnv)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  // A later extra entry replaces an earlier one of the same name.
  for (size_t i = 0; i < extraEnv.size(); ++i) {
    const std::string& x = extraEnv[i];
    if (x.find('=') == std::string::npos) continue;
    const std::string name = x.substr(0, x.find('='));
    bool later = false;
    for (size_t j = i + 1; j < extraEnv.size(); ++j)
      if (extraEnv[j].substr(0, extraEnv[j].find('=')) == name) later = true;
    if (!later) env.push_back(x);
  }
  std::vector<char*> envp = MakeArgv(env);
  std::vector<char*> args = MakeArgv(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  pid_t pid = -1;
  const CSpawnSignals signals;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, signals.Get(), args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  proc::RememberChild(static_cast<int>(pid));
  return static_cast<int>(pid);
}

int OpenDatagramListener(const std::string& path) {
  sockaddr_un addr;
  socklen_t length = 0;
  if (!FillUnixAddress(path, &addr, &length)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (path[0] != '@') ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ReceiveDatagram(int fd, std::string* text, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return -1;
  if (text) text->assign(buffer, static_cast<size_t>(n));
  return 1;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

// ---- no service control manager here: systemd is driven through systemctl ----

bool HasServiceControlManager() { return false; }
bool ServiceInstall(const ServiceDefinition&) { return false; }
bool ServiceUninstall(const std::string&) { return false; }
bool ServiceStart(const std::string&) { return false; }
bool ServiceStop(const std::string&, int) { return false; }
EServiceState ServiceQuery(const std::string&) { return EServiceState::kError; }
bool ServiceWriteParameters(const std::string&, const std::string&) { return false; }
std::string ServiceReadParameters(const std::string&) { return std::string(); }
bool ServiceRun(const std::string&, const std::function<void()>&, const std::function<void()>&) {
  return false;
}

}  // namespace zkplat::svc
