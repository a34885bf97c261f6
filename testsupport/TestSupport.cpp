/*
 * Gives tests shared helpers: a waited program that is diagnosed when it overruns, locating its
 * log, a self-removing temp folder, and a tmpfs that can be filled and emptied. It also provides a
 * forked child linked to its parent by two pipes carrying single bytes. A CChild needs Start
 * before the Tell/Hear and WaitForWord/Release handshake. Kill and Join clear the stored pid only
 * once the child is reaped, so the destructor kills only a child not yet reaped.
 */
#include "testsupport/TestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformService.h"

namespace fs = std::filesystem;

namespace zktest {

namespace {

// Shared by Fill and Free, so Free removes exactly what Fill wrote.
constexpr const char* kFillerName = ".filler";

#ifndef _WIN32
// Runs a shell command line quietly; true when it ended with 0.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Single-quotes the path for the shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), e.g. a'b gives 'a'\''b'.
std::string Quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
#endif

}  // namespace

bool WaitProgramEnd(int pid, int timeoutMs, int* exitCode, const std::string& logPath) {
  // Ended in time: nothing to report; otherwise fall through to the diagnostics.
  if (zkplat::proc::WaitChild(pid, timeoutMs, exitCode)) return true;
  std::string report = "==== program " + std::to_string(pid) + " has not ended within " +
                       std::to_string(timeoutMs) + " ms; its threads:\n";
  std::string stacks;
  // gdb attaches to the pid and prints a backtrace of every thread; the 60 s limit keeps a stuck
  // gdb from stalling the test.
  const int gdb = zkplat::svc::RunCommand(
      {"gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex",
       "thread apply all bt"},
      &stacks, 60000);
  // Any partial output gdb gave is kept; the placeholder appears only when nothing was captured.
  if (gdb < 0 && stacks.empty()) stacks = "(gdb could not be run: no stacks)\n";
  report += stacks;
  if (!logPath.empty()) {
    std::ifstream in(logPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    // The end tells where the run stood; a long log is cut at the front.
    constexpr size_t kMaxLogBytes = 48 * 1024;
    // Example: a 100 KiB log keeps its last 49152 bytes, prefixed with "[...]".
    if (log.size() > kMaxLogBytes) log = "[...]" + log.substr(log.size() - kMaxLogBytes);
    report += "==== its log " + logPath + ":\n" + log + "\n==== end of its log\n";
  }
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  // Killed only after the report is printed, so the stacks show the state it was stuck in.
  zkplat::proc::KillNow(pid);
  zkplat::proc::WaitChild(pid, 10000, nullptr);
  return false;
}

fs::path ProgramLogPath(const std::vector<std::string>& args, const fs::path& workDir,
                        const fs::path& output) {
  fs::path log;
  // The loop runs on, so the last -l or --logfile wins; a flag in the final position has no value
  // and is ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-l" || args[i] == "--logfile") log = args[i + 1];
  if (log.empty()) return output;
  // A relative log name is taken from the run's folder, workDir.
  return log.is_absolute() ? log : workDir / log;
}

CTempFolder::CTempFolder(const std::string& prefix) {
  // Shared by all instances: two folders with one prefix in one process still differ, and the pid
  // separates processes.
  static std::atomic<int> counter{0};
  m_path = fs::temp_directory_path() / (prefix + "_" + std::to_string(zkplat::CurrentProcessId()) +
                                        "_" + std::to_string(++counter));
  // Clears anything an earlier process with the same pid left under this name.
  fs::remove_all(m_path);
  fs::create_directories(m_path);
}

CTempFolder::~CTempFolder() {
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

CSmallDisk::CSmallDisk(const fs::path& folder, uint32_t sizeKiB) : m_folder(folder) {
  std::error_code ec;
  fs::create_directories(m_folder, ec);
#ifdef _WIN32
  (void)sizeKiB;
  m_reason = "a tmpfs is a Linux file system: Windows has no small disk to mount";
#else
  // size is in KiB; mode=0777 sets the permissions of the mount's root.
  m_mounted = Run("mount -t tmpfs -o size=" + std::to_string(sizeKiB) + "k,mode=0777 tmpfs " +
                  Quoted(m_folder));
  if (!m_mounted) m_reason = "no right to mount a tmpfs on " + m_folder.string();
#endif
}

CSmallDisk::~CSmallDisk() {
  if (!m_mounted) return;
#ifndef _WIN32
  // Lazy: a descriptor a failed test left open must not keep the mount alive.
  Run("umount -l " + Quoted(m_folder));
#endif
}

bool CSmallDisk::Fill() {
  if (!m_mounted) return false;
  // Appending lets a second Fill after Free or a partial fill extend the same file.
  std::ofstream out(m_folder / kFillerName, std::ios::binary | std::ios::app);
  const std::vector<char> block(4096, 'F');
  // A tmpfs refuses the write that does not fit; the stream then fails.
  for (int i = 0; i < (1 << 20) && out.write(block.data(), static_cast<std::streamsize>(block.size()));
       ++i)
    out.flush();
  out.close();
  // Whatever room is left is smaller than a block; fill it byte by byte.
  std::ofstream tail(m_folder / kFillerName, std::ios::binary | std::ios::app);
  // One byte at a time, each flushed, so the stream fails exactly at the byte that no longer fits;
  // at most one block's worth is tried.
  for (int i = 0; i < 4096 && tail.put('F') && tail.flush(); ++i) {
  }
  std::error_code ec;
  // Full only when space reports no room and gave no error.
  return fs::space(m_folder, ec).available == 0 && !ec;
}

void CSmallDisk::Free() {
  std::error_code ec;
  fs::remove(m_folder / kFillerName, ec);
}

CChild::~CChild() {
  if (m_pid > 0) Kill();
  // Closes every pipe end that was opened; -1 marks one never made.
  for (int fd : {m_toChild[0], m_toChild[1], m_toParent[0], m_toParent[1]})
    if (fd >= 0) zkplat::proc::CloseFile(fd);
}

const char* CChild::Unsupported() {
#ifdef _WIN32
  return "Windows has no fork: the child would have to be a program of its own";
#else
  return nullptr;
#endif
}

bool CChild::Start(const std::function<int(CChild&)>& body) {
  // No fork here: Start fails before making any pipe.
  if (Unsupported() != nullptr) return false;
  if (!zkplat::proc::MakePipe(m_toChild) || !zkplat::proc::MakePipe(m_toParent)) return false;
  m_pid = zkplat::proc::Fork();
  // The child gets *this to reach Tell/Hear, and ends here with body's result instead of returning
  // into the caller.
  if (m_pid == 0) zkplat::proc::ExitNow(body(*this));
  // A negative pid means the fork failed.
  return m_pid > 0;
}

// A byte that does not arrive shows as the other side's time-out.
void CChild::Tell() const { (void)zkplat::proc::WriteByte(m_toParent[1], 1); }

bool CChild::Hear(int timeoutMs) const {
  unsigned char b = 0;
  // Reads the byte the parent writes with Release.
  return zkplat::proc::ReadByte(m_toChild[0], &b, timeoutMs) == 1;
}

bool CChild::WaitForWord(int timeoutMs) const {
  unsigned char b = 0;
  // Reads the byte the child writes with Tell.
  return zkplat::proc::ReadByte(m_toParent[0], &b, timeoutMs) == 1;
}

void CChild::Release() const { (void)zkplat::proc::WriteByte(m_toChild[1], 1); }

bool CChild::Kill() {
  // No child, or one already reaped, counts as gone.
  if (m_pid <= 0) return true;
  zkplat::proc::KillNow(m_pid);
  int code = 0;
  const bool reaped = zkplat::proc::WaitChild(m_pid, 10000, &code);
  // The pid is kept when reaping times out, so the destructor tries again.
  if (reaped) m_pid = -1;
  return reaped;
}

bool CChild::Join(int timeoutMs, int* exitCode) {
  // Unlike Kill, a missing child is a failure here.
  if (m_pid <= 0) return false;
  const bool reaped = zkplat::proc::WaitChild(m_pid, timeoutMs, exitCode);
  if (reaped) m_pid = -1;
  return reaped;
}

}  // namespace zktest
