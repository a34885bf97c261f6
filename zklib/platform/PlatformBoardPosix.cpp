#include "zklib/platform/PlatformBoard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoardSim.h"
#include "zklib/platform/PlatformFile.h"

namespace zkplat {

namespace {

std::string Join(const std::string& folder, const char* name) {
  return folder + kPathSeparatorText + name;
}

// The board's side of a group output. A simulated board's clock is its bit rate, so pacing
// runs on the real monotonic clock, never on a test's clock override.
struct RdsOutput {
  // One transfer at a time; Close waits for a running one (a simulated write lets the lock go
  // while it waits for room).
  std::mutex lock;
  std::condition_variable closing;  // ends a simulated write's wait for room
  bool simulated = false;
  bool closed = false;
  int fd = -1;  // rds.out (simulated) or the FIFO / device
  std::string outPath;  // rds.out of a simulated board
  uint32_t periodUs = kSimBoardPeriodUs;
  std::chrono::steady_clock::time_point lastEnd{};  // when the last group taken leaves the air
};

std::mutex g_outputsLock;
// Handles count up and are not descriptors: a handle closed by one thread while another is
// about to write with it can never name a newer output.
std::map<int, std::shared_ptr<RdsOutput>> g_outputs;
int g_nextHandle = 1;

std::shared_ptr<RdsOutput> FindOutput(int handle) {
  std::lock_guard<std::mutex> guard(g_outputsLock);
  auto it = g_outputs.find(handle);
  return it == g_outputs.end() ? nullptr : it->second;
}


// Appends one group as an RDS Spy line to a file of `size` bytes (-1: unknown, nothing is
// written); the line goes in whole or the file is cut back.
bool AppendGroupLine(int fd, const uint8_t* group, off_t size) {
  if (size < 0) return false;
  char line[32];
  int length = std::snprintf(line, sizeof line, "%02X%02X %02X%02X %02X%02X %02X%02X\n", group[1],
                             group[0], group[3], group[2], group[5], group[4], group[7], group[6]);
  ssize_t w;
  do {
    w = ::write(fd, line, static_cast<size_t>(length));
  } while (w < 0 && errno == EINTR);
  if (w == length) return true;
  const int error = w < 0 ? errno : EIO;
  if (w > 0) {
    // Leave no partial line behind: a reader would lose step with every later group.
    int rc = ::ftruncate(fd, size);
    (void)rc;
  }
  errno = error;
  return false;
}

constexpr mode_t kOutMode = 0640;
constexpr size_t kGroupLineBytes = 20;  // "PPPP BBBB CCCC DDDD\n"

// Starts a new rds.out when the next line would take it past the limit; the full one becomes
// rds.out.1; the caller holds out.lock, so no write sees the switch half done. When the file
// cannot be renamed it is emptied instead: the limit holds either way, and the groups keep
// flowing. Returns the size of rds.out now, or -1 when it cannot be told.
off_t KeepOutBounded(RdsOutput& out) {
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return -1;
  if (static_cast<uint64_t>(st.st_size) + kGroupLineBytes <= kSimBoardOutMaxBytes)
    return st.st_size;
  if (::rename(out.outPath.c_str(), (out.outPath + ".1").c_str()) == 0) {
    const int fresh = ::open(out.outPath.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY, kOutMode);
    if (fresh >= 0) {
      ::close(out.fd);
      out.fd = fresh;
      return 0;
    }
  }
  // Nothing better is left to try; the next group tries again.
  return ::ftruncate(out.fd, 0) == 0 ? 0 : st.st_size;
}

// Called with out.lock held in `guard`; the wait for room lets it go, so a close from another
// thread ends the wait (the groups not yet taken are not).
long SimWrite(RdsOutput& out, std::unique_lock<std::mutex>& guard, const uint8_t* data,
              size_t groups) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(out.periodUs);
  size_t taken = 0;
  for (; taken < groups; ++taken) {
    // Room when at most kSimBoardQueueGroups - 1 groups still wait behind the one on air.
    const auto roomAt = out.lastEnd - period * static_cast<int>(kSimBoardQueueGroups - 1);
    auto now = Clock::now();
    if (now < roomAt || SimBoardsHeld()) {
      WaitOutSimBoardHold(out.closing, guard, out.closed);
      out.closing.wait_until(guard, roomAt, [&out] { return out.closed; });
      if (out.closed) {
        errno = EBADF;
        break;
      }
      now = Clock::now();
    }
    // First, apart: it may put a new rds.out in place, and out.fd must be read after that.
    const off_t size = KeepOutBounded(out);
    if (!AppendGroupLine(out.fd, data + taken * kBoardGroupBytes, size)) break;
    out.lastEnd = std::max(now, out.lastEnd) + period;
  }
  if (taken == 0) return -1;
  return static_cast<long>(taken * kBoardGroupBytes);
}

long StreamWrite(RdsOutput& out, const uint8_t* data, size_t size) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoardRdsWriteWaitMs);
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(out.fd, data + done, size - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      break;
    }
    pollfd p{out.fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      errno = EPIPE;
      break;
    }
  }
  if (done == 0) return -1;
  return static_cast<long>(done);
}

}  // namespace

std::string BoardRoot() { return GetEnv("ZORVIK_BOARD_ROOT", "/run/zorvik/boards"); }

bool ListBoardFolders(const std::string& root, const char* family,
                      std::vector<std::string>* paths) {
  paths->clear();
  const std::string base = Join(root, family);
  std::vector<DirEntry> entries;
  if (!ListDirectory(base, &entries)) return errno == ENOENT || errno == ENOTDIR;
  std::vector<std::string> names;
  for (const DirEntry& e : entries) {
    if (!e.isDirectory) {
      // A link to a board folder counts as one.
      struct stat st {};
      if (::stat(Join(base, e.name.c_str()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) paths->push_back(Join(base, n.c_str()));
  return true;
}

int BoardOpenRegisters(const std::string& folder) {
  int fd = ::open(Join(folder, "Driver").c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  return fd < 0 ? kInvalidBoardHandle : fd;
}

long BoardReadAt(int handle, uint32_t address, void* buffer, size_t size) {
  for (;;) {
    ssize_t r = ::pread(handle, buffer, size, static_cast<off_t>(address));
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long BoardWriteAt(int handle, uint32_t address, const void* data, size_t size) {
  for (;;) {
    ssize_t w = ::pwrite(handle, data, size, static_cast<off_t>(address));
    if (w < 0 && errno == EINTR) continue;
    return static_cast<long>(w);
  }
}

int BoardRdsOpen(const std::string& folder) {
  auto out = std::make_shared<RdsOutput>();
  const std::string rds = Join(folder, "rds");
  struct stat st {};
  const bool exists = ::stat(rds.c_str(), &st) == 0;
  if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    // Non-blocking, so a FIFO without a reader fails at once and every write is bounded.
    out->fd = ::open(rds.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } else if (!exists || S_ISREG(st.st_mode)) {
    out->simulated = true;
    out->periodUs = ReadSimBoardPeriod(folder);
    out->outPath = Join(folder, "rds.out");
    out->fd = ::open(out->outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY,
                     kOutMode);
  } else {
    errno = ENODEV;
    return kInvalidBoardHandle;
  }
  if (out->fd < 0) return kInvalidBoardHandle;
  out->lastEnd = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(g_outputsLock);
  int handle = g_nextHandle;
  while (g_outputs.count(handle) != 0) handle = handle == INT_MAX ? 1 : handle + 1;
  g_nextHandle = handle == INT_MAX ? 1 : handle + 1;
  g_outputs[handle] = std::move(out);
  return handle;
}

long BoardRdsWrite(int handle, const void* data, size_t size) {
  std::shared_ptr<RdsOutput> out = FindOutput(handle);
  if (!out) {
    errno = EBADF;
    return -1;
  }
  if (size < kBoardGroupBytes || data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::unique_lock<std::mutex> guard(out->lock);
  if (out->closed) {
    errno = EBADF;
    return -1;
  }
  const size_t groups = size / kBoardGroupBytes;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (out->simulated) return SimWrite(*out, guard, bytes, groups);
  return StreamWrite(*out, bytes, groups * kBoardGroupBytes);
}

bool BoardRdsClose(int handle) {
  std::shared_ptr<RdsOutput> out;
  {
    std::lock_guard<std::mutex> guard(g_outputsLock);
    auto it = g_outputs.find(handle);
    if (it == g_outputs.end()) {
      errno = EBADF;
      return false;
    }
    out = it->second;
    g_outputs.erase(it);
  }
  std::lock_guard<std::mutex> guard(out->lock);
  out->closed = true;
  out->closing.notify_all();
  return ::close(out->fd) == 0;
}

bool BoardMakeRdsFifo(const std::string& folder) {
  const std::string rds = Join(folder, "rds");
  struct stat st {};
  if (::lstat(rds.c_str(), &st) == 0) {
    if (S_ISFIFO(st.st_mode)) return true;
    if (!S_ISREG(st.st_mode) || ::unlink(rds.c_str()) != 0) return false;
  }
  return ::mkfifo(rds.c_str(), 0660) == 0;
}

uint32_t BoardRdsPeriodUs(int handle) {
  std::shared_ptr<RdsOutput> out = FindOutput(handle);
  if (!out || !out->simulated) return 0;
  return out->periodUs;
}

}  // namespace zkplat
