// What a program needs to run as a system service and to answer its console: stop signals
// turned into calls on an ordinary thread, status reports to the service manager, and running
// the service manager's command line tool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zkplat::svc {

// --- stop signals -----------------------------------------------------------------------------
// One watcher thread takes the stop signals and calls the callbacks, so callbacks may lock, log
// and wait. A stop signal that has no callback when it comes gets its default action.
enum class ESignal { kInterrupt, kTerminate, kHangup, kAbort, kQuit };

// Called first thing in main, before any thread is made: every thread then inherits a mask
// in which the stop signals are blocked, and only the watcher (started here) takes them, so a
// signal sent at any moment of the run is never lost. False when the watcher cannot start.
bool BlockStopSignals();

using SignalCallback = std::function<void(ESignal signal)>;

// Registers a callback for one signal; callbacks of the same signal run in registration order
// on the watcher thread. Returns an id (> 0), or 0 when the handler cannot be installed.
int AddSignalCallback(ESignal signal, SignalCallback callback);
// Drops a registration. When the signal has no callback left, its default action is restored.
// Waits for a call of this callback that is running now, unless called from the watcher
// thread itself.
void RemoveSignalCallback(int id);

// Sends a signal to a process.
[[nodiscard]] bool SendSignal(int pid, ESignal signal);

// --- service manager ----------------------------------------------------------------------------
// Sends one status datagram ("READY=1", "STOPPING=1", "STATUS=...", lines separated by "\n")
// to the socket named by $NOTIFY_SOCKET ("@" = abstract name). False when there is no such
// socket or the send fails.
bool NotifyServiceManager(const std::string& state);

// Runs a program (looked up in PATH) and waits at most timeoutMs for it. Its standard output
// and error are collected into *output (when given; at most 64 KiB kept). Returns its exit
// code, 128 + signal when a signal ended it, or -1 when it could not be run or outlived the
// time (it is then killed).
int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs);

// --- the system's service control manager (Windows) ----------------------------------------------
// Linux has none: HasServiceControlManager() is false there and systemd is driven through its
// command line instead (RunCommand, NotifyServiceManager); the calls below then fail.
bool HasServiceControlManager();

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;       // empty: none set
  std::string commandLine;       // the program and its arguments as the manager starts it
  std::vector<std::string> dependsOn;  // services this one needs
};

enum class EServiceState { kMissing, kStopped, kStartPending, kStopPending, kRunning, kOther, kError };

// Installs an automatic-start service running as the system account.
bool ServiceInstall(const ServiceDefinition& definition);
bool ServiceUninstall(const std::string& name);
bool ServiceStart(const std::string& name);
// Asks the service to stop and waits for the stopped state, at most timeoutMs.
bool ServiceStop(const std::string& name, int timeoutMs);
EServiceState ServiceQuery(const std::string& name);
// The service's stored start parameters ("Parameters" value of its registry key); an empty
// text removes the value. ServiceReadParameters gives "" when there is none.
bool ServiceWriteParameters(const std::string& name, const std::string& text);
std::string ServiceReadParameters(const std::string& name);
// Runs the calling program as the service: connects to the manager, reports start-up, calls
// body, and reports the stop when it returns. onStop is called (on another thread) when the
// manager asks the service to stop or the system shuts down. False when the program was not
// started by the manager.
bool ServiceRun(const std::string& name, const std::function<void()>& body,
                  const std::function<void()>& onStop);

// --- console ------------------------------------------------------------------------------------
// True when standard output is a terminal.
bool IsStdoutConsole();
// Sets the terminal window's title (an xterm control sequence on standard output).
void SetConsoleTitle(const std::string& title);

// --- for tests and tools --------------------------------------------------------------------
// Starts a program with the current environment plus extra "NAME=value" entries (which
// replace variables of the same name, "NAME" alone removes one); its standard output and
// error go to outputPath, its input is empty; it starts in workingDir when one is given.
// Returns the process id, -1 on failure. Reap it with zkplat::proc::WaitChild.
int SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& outputPath, const std::string& workingDir = std::string());
// A datagram socket bound to a file system path (an existing file there is replaced).
// Returns the descriptor, -1 on failure.
int OpenDatagramListener(const std::string& path);
// One datagram within timeoutMs: 1 received, 0 time-out, -1 error.
int ReceiveDatagram(int fd, std::string* text, int timeoutMs);
void CloseDescriptor(int fd);

}  // namespace zkplat::svc
