// What the tests of every module share: waiting for a condition with a deadline, a temp folder
// of one test alone, a small disk that can be filled, and reading back the port a server bound.
// Tests that run side by side (ctest -j) must never depend on timing or on fixed ports: they
// poll a condition until a deadline, and a server binds port 0 and reports what it got.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zktest {

// Polls pred every pollMs until it holds or timeoutMs pass; the last answer of pred.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000, int pollMs = 2) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

// A server told to listen on port 0 binds a port the system picks: waits until readPort (the
// server's own report of its bound port) gives one, and returns it; 0 when none came in time.
// A port found free beforehand and handed over later may be taken by another test meanwhile.
inline uint16_t WaitForBoundPort(const std::function<uint16_t()>& readPort,
                                 int timeoutMs = 10000) {
  uint16_t port = 0;
  WaitUntil([&] { return (port = readPort()) != 0; }, timeoutMs);
  return port;
}

// An empty folder under the system temp folder, named from the prefix, the process id and a
// count of the folders this process made; removed with everything in it by the destructor.
class CTempFolder {
 public:
  explicit CTempFolder(const std::string& prefix);
  ~CTempFolder();
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// A tmpfs of sizeKiB mounted on folder (created when missing) for the life of the object, so a
// test can run code on a disk that fills up. Mounting needs the right to (root, or a user
// namespace of its own); IsMounted() tells, and Reason() says why not.
class CSmallDisk {
 public:
  CSmallDisk(const std::filesystem::path& folder, uint32_t sizeKiB);
  ~CSmallDisk();
  CSmallDisk(const CSmallDisk&) = delete;
  CSmallDisk& operator=(const CSmallDisk&) = delete;

  bool IsMounted() const { return m_mounted; }
  const std::string& Reason() const { return m_reason; }
  // Writes a filler file until the disk has no room left; true when it is full.
  bool Fill();
  // Removes the filler: the disk has room again.
  void Free();

 private:
  std::filesystem::path m_folder;
  bool m_mounted = false;
  std::string m_reason;
};

// Waits at most timeoutMs for a program this process started (svc::SpawnProcess) to end; true
// with its exit code (128 + signal for a signalled end). When it has not ended in time, the
// failure must name its cause: what each of its threads is doing (gdb attached for one
// backtrace of every thread) and the end of its log are printed on standard error, and only
// then is it killed and reaped. logPath may be empty.
bool WaitProgramEnd(int pid, int timeoutMs, int* exitCode, const std::string& logPath);
// Where a run of the server program with these arguments writes its log: the file given with
// "-l" (the last one given, as the program takes it; relative to the run's current folder), or
// its captured output when it has no log file.
std::filesystem::path ProgramLogPath(const std::vector<std::string>& args,
                                     const std::filesystem::path& workDir,
                                     const std::filesystem::path& output);

// A forked child that runs a body and ends with its result, for tests of what a process that is
// killed leaves behind. The child tells the parent when it reached its point (Tell) and may
// wait there for the parent (Hear). The destructor kills and reaps a child still running.
class CChild {
 public:
  CChild() = default;
  ~CChild();
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  // Why this system can not fork a child (a test then skips with it); null where it can.
  static const char* Unsupported();
  // Forks; the child runs body(*this) and ends with its result at once (no exit handlers).
  bool Start(const std::function<int(CChild&)>& body);
  int Pid() const { return m_pid; }
  // Child side: tells the parent; waits for the parent's word (timeoutMs < 0: no limit).
  void Tell() const;
  bool Hear(int timeoutMs = -1) const;
  // Parent side: waits for the child's word; lets the child go on.
  bool WaitForWord(int timeoutMs = 10000) const;
  void Release() const;
  // Parent side: SIGKILL and reap; true when the child is gone.
  bool Kill();
  // Parent side: reaps the child within timeoutMs; its exit code in *exitCode.
  bool Join(int timeoutMs, int* exitCode);

 private:
  int m_pid = -1;
  int m_toChild[2] = {-1, -1};
  int m_toParent[2] = {-1, -1};
};

}  // namespace zktest
