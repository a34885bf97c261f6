// Boards on Windows. Without ZORVIK_BOARD_ROOT the boards are those the kernel driver
// registers: SetupAPI lists the device interfaces of each family's class, and an interface path
// is used like a board folder ("<path>\Driver", "<path>\rds", "<path>\zkVersion"). With it, the
// folders are the simulated boards zorvik-simboard makes; this layer then plays the board's
// side of their group output, paced as the board would take the groups.
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformWin32.h"

#include <fcntl.h>
#include <io.h>
#include <setupapi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoardSim.h"
#include "zklib/platform/PlatformFile.h"

namespace zkplat {

namespace {

std::string Join(const std::string& folder, const char* name) {
  return folder + kPathSeparatorText + name;
}

struct RdsOutput {
  // One transfer at a time; Close waits for a running one (a simulated write lets the lock go
  // while it waits for room).
  std::mutex lock;
  std::condition_variable closing;  // ends a simulated write's wait for room
  bool closed = false;
  bool device = false;                 // a driver's group output: written as it is
  HANDLE file = INVALID_HANDLE_VALUE;  // rds.out, opened for appending
  std::string outPath;                 // rds.out of a simulated board
  uint32_t periodUs = kSimBoardPeriodUs;
  std::chrono::steady_clock::time_point lastEnd{};
};

win::HandleTable<RdsOutput>& Outputs() {
  static win::HandleTable<RdsOutput> table;
  return table;
}


bool AppendGroupLine(HANDLE file, const uint8_t* group) {
  char line[32];
  int length = std::snprintf(line, sizeof line, "%02X%02X %02X%02X %02X%02X %02X%02X\n", group[1],
                             group[0], group[3], group[2], group[5], group[4], group[7], group[6]);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return false;
  DWORD written = 0;
  if (::WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr) &&
      written == static_cast<DWORD>(length))
    return true;
  const DWORD error = ::GetLastError();
  if (written > 0) {
    // Leave no partial line behind: a reader would lose step with every later group.
    ::SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
    ::SetEndOfFile(file);
  }
  win::SetSystemError(error ? error : ERROR_WRITE_FAULT);
  return false;
}

// Called with out.lock held in `guard`; the wait for room lets it go, so a close from another
// thread ends the wait (the groups not yet taken are not).
HANDLE OpenOut(const std::string& path, DWORD disposition) {
  return ::CreateFileW(win::Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts a new rds.out when the next line would take it past the limit; the full one becomes
// rds.out.1 (the one before it goes). When the file cannot be renamed it is started afresh: the
// limit holds either way, and the groups keep flowing. The caller holds out.lock.
void KeepOutBounded(RdsOutput& out) {
  constexpr uint64_t kGroupLineBytes = 20;  // "PPPP BBBB CCCC DDDD\n"
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(out.file, &size)) return;
  if (static_cast<uint64_t>(size.QuadPart) + kGroupLineBytes <= kSimBoardOutMaxBytes) return;
  ::CloseHandle(out.file);
  ::MoveFileExW(win::Wide(out.outPath).c_str(), win::Wide(out.outPath + ".1").c_str(),
                MOVEFILE_REPLACE_EXISTING);
  out.file = OpenOut(out.outPath, CREATE_ALWAYS);
}

long SimWrite(RdsOutput& out, std::unique_lock<std::mutex>& guard, const uint8_t* data,
              size_t groups) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(out.periodUs);
  size_t taken = 0;
  for (; taken < groups; ++taken) {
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
    KeepOutBounded(out);
    if (out.file == INVALID_HANDLE_VALUE) break;
    if (!AppendGroupLine(out.file, data + taken * kBoardGroupBytes)) break;
    out.lastEnd = std::max(now, out.lastEnd) + period;
  }
  if (taken == 0) return -1;
  return static_cast<long>(taken * kBoardGroupBytes);
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The device-interface classes of the board families.
constexpr GUID kPciInterface = {0x9FB60060, 0xC831, 0x44F8, {0x89, 0x1E, 0x40, 0xFF, 0x75, 0xBD, 0x73, 0xF2}};
constexpr GUID kVxbInterface = {0x9FB60060, 0xC831, 0x44F8, {0x89, 0x1E, 0x40, 0xFF, 0x75, 0xBD, 0x73, 0xF3}};

bool IsDevicePath(const std::string& path) {
  return path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0;
}

// The present device interfaces of the family's class, in the order SetupAPI gives them. No
// driver installed means no interface and no error.
bool ListDeviceInterfaces(const char* family, std::vector<std::string>* paths) {
  const GUID& guid = std::strcmp(family, "vxb") == 0 ? kVxbInterface : kPciInterface;
  HDEVINFO set = ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    win::SetSystemError();
    return false;
  }
  for (DWORD member = 0;; ++member) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, member, &data)) break;
    DWORD size = 0;
    ::SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<unsigned char> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr))
      paths->push_back(win::Utf8(detail->DevicePath, wcslen(detail->DevicePath)));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return true;
}

}  // namespace

std::string BoardRoot() {
  std::string root = GetEnv("ZORVIK_BOARD_ROOT");
  if (!root.empty()) return root;
  std::string base = win::CommonAppDataFolder();
  return base.empty() ? std::string("C:\\ProgramData\\zorvik\\boards") : base + "\\zorvik\\boards";
}

bool ListBoardFolders(const std::string& root, const char* family, std::vector<std::string>* paths) {
  paths->clear();
  if (GetEnv("ZORVIK_BOARD_ROOT").empty() && root == BoardRoot())
    return ListDeviceInterfaces(family, paths);
  const std::string base = Join(root, family);
  std::vector<DirEntry> entries;
  if (!ListDirectory(base, &entries)) return errno == ENOENT || errno == ENOTDIR;
  std::vector<std::string> names;
  for (const DirEntry& e : entries) {
    if (!e.isDirectory) {
      FileInfo info;
      if (!GetFileInfo(Join(base, e.name.c_str()), &info) || !info.isDirectory) continue;
    }
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) paths->push_back(Join(base, n.c_str()));
  return true;
}

int BoardOpenRegisters(const std::string& folder) {
  int fd = ::_wopen(win::Wide(Join(folder, "Driver")).c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  return fd < 0 ? kInvalidBoardHandle : fd;
}

long BoardReadAt(int handle, uint32_t address, void* buffer, size_t size) {
  OVERLAPPED ov{};
  ov.Offset = address;
  DWORD n = 0;
  if (!::ReadFile(OsHandle(handle), buffer, static_cast<DWORD>(size), &n, &ov)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    win::SetSystemError();
    return -1;
  }
  return static_cast<long>(n);
}

long BoardWriteAt(int handle, uint32_t address, const void* data, size_t size) {
  OVERLAPPED ov{};
  ov.Offset = address;
  DWORD n = 0;
  if (!::WriteFile(OsHandle(handle), data, static_cast<DWORD>(size), &n, &ov)) {
    win::SetSystemError();
    return -1;
  }
  return static_cast<long>(n);
}

int BoardRdsOpen(const std::string& folder) {
  const std::string rds = Join(folder, "rds");
  if (IsDevicePath(folder)) {
    auto out = std::make_shared<RdsOutput>();
    out->device = true;
    out->periodUs = 0;
    out->file = ::CreateFileW(win::Wide(rds).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out->file == INVALID_HANDLE_VALUE) {
      win::SetSystemError();
      return kInvalidBoardHandle;
    }
    return Outputs().Add(std::move(out));
  }
  DWORD attributes = ::GetFileAttributesW(win::Wide(rds).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENODEV;
    return kInvalidBoardHandle;
  }
  auto out = std::make_shared<RdsOutput>();
  out->periodUs = ReadSimBoardPeriod(folder);
  out->outPath = Join(folder, "rds.out");
  out->file = OpenOut(out->outPath, OPEN_ALWAYS);
  if (out->file == INVALID_HANDLE_VALUE) {
    win::SetSystemError();
    return kInvalidBoardHandle;
  }
  out->lastEnd = std::chrono::steady_clock::now();
  return Outputs().Add(std::move(out));
}

long BoardRdsWrite(int handle, const void* data, size_t size) {
  auto out = Outputs().Get(handle);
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
  if (out->device) {
    // The driver takes whole groups and blocks while the board has no room, as a board does.
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(size / kBoardGroupBytes * kBoardGroupBytes);
    if (!::WriteFile(out->file, data, bytes, &written, nullptr) || written == 0) {
      win::SetSystemError();
      return -1;
    }
    return static_cast<long>(written);
  }
  return SimWrite(*out, guard, static_cast<const uint8_t*>(data), size / kBoardGroupBytes);
}

bool BoardRdsClose(int handle) {
  auto out = Outputs().Take(handle);
  if (!out) {
    errno = EBADF;
    return false;
  }
  std::lock_guard<std::mutex> guard(out->lock);
  out->closed = true;
  out->closing.notify_all();
  bool ok = out->file == INVALID_HANDLE_VALUE || ::CloseHandle(out->file) != 0;
  out->file = INVALID_HANDLE_VALUE;
  return ok;
}

bool BoardMakeRdsFifo(const std::string& /*folder*/) {
  // A live stream of the groups needs a FIFO, which Windows file systems do not have.
  errno = ENOSYS;
  return false;
}

uint32_t BoardRdsPeriodUs(int handle) {
  auto out = Outputs().Get(handle);
  return out && !out->device ? out->periodUs : 0;
}

}  // namespace zkplat
