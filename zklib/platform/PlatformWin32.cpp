/*
 * Holds the Win32 parts of the platform layer: UTF-8/UTF-16 conversion for the W calls, the
 * mapping from Windows and Winsock errors to this layer's codes and their text, shell folders, a
 * process-wide table of child handles, security for shared objects, clocks and environment access.
 * Errors flow one way. FromSystemError turns a system code into a C errno value or into
 * kSystemErrorBase plus the code. SetSystemError stores the result in errno, LastError reads it
 * back, and ErrorText recovers the system's message for codes at or above the base. The child
 * table and the security attributes are function-local statics, built on first use and shared by
 * all threads.
 */
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformClock.h"
#include "zklib/platform/PlatformWin32.h"

#include <sddl.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zkplat {

namespace win {

// Asks for the UTF-16 length first, then converts into a string of exactly that size. An empty
// input returns at once, and a failed size query also gives an empty string.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// length counts wchar_t units and need not include a terminator; a null pointer, a zero length or
// a failed size query gives an empty string.
std::string Utf8(const wchar_t* wide, size_t length) {
  if (!wide || length == 0) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Utf8(const std::wstring& wide) { return Utf8(wide.data(), wide.size()); }

// Codes a caller tests for map to errno values, with several system and Winsock codes sharing one.
// Any other code becomes kSystemErrorBase + code: for example 1450 gives 101450, which ErrorText
// turns back into 1450 to fetch the system's text.
int FromSystemError(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE:
    case WSAENOTSOCK: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case WSAENOBUFS: return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case WSAEINVAL: return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PIPE_BUSY: return EBUSY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case WSAESHUTDOWN: return EPIPE;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WSAETIMEDOUT: return ETIMEDOUT;
    case ERROR_OPERATION_ABORTED: return ECANCELED;
    case ERROR_MORE_DATA:
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINTR: return EINTR;
    case WSAECONNRESET:
    case ERROR_NETNAME_DELETED: return ECONNRESET;
    case WSAENOTCONN: return ENOTCONN;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    default: return kSystemErrorBase + static_cast<int>(code);
  }
}

int SetSystemError(DWORD code) {
  int e = FromSystemError(code);
  errno = e;
  return e;
}

namespace {
// TRUE asks the shell to create the folder if it is missing. A failure gives an empty string, and
// the zero-filled buffer of MAX_PATH + 1 keeps the result terminated.
std::string SpecialFolder(int csidl) {
  wchar_t buf[MAX_PATH + 1] = {};
  if (!::SHGetSpecialFolderPathW(nullptr, buf, csidl, TRUE)) return std::string();
  return Utf8(buf, wcslen(buf));
}
}  // namespace

std::string CommonAppDataFolder() { return SpecialFolder(CSIDL_COMMON_APPDATA); }
std::string UserAppDataFolder() { return SpecialFolder(CSIDL_APPDATA); }

namespace {
// The lock and the table are function-local statics built on first use, so they exist whenever any
// caller first reaches them.
std::mutex& ChildLock() {
  static std::mutex lock;
  return lock;
}
std::map<int, HANDLE>& Children() {
  static std::map<int, HANDLE> children;
  return children;
}
}  // namespace

void RememberChildProcess(int pid, HANDLE process) {
  std::lock_guard<std::mutex> g(ChildLock());
  // A handle in the table is never closed, so its id is not handed out again while it is
  // there; a replaced entry would only leak its handle.
  HANDLE& slot = Children()[pid];
  // operator[] leaves a null slot for a new pid; an older handle under the same pid is closed
  // before it is replaced, so the table holds one handle per id.
  if (slot) ::CloseHandle(slot);
  slot = process;
}

HANDLE ChildProcess(int pid) {
  std::lock_guard<std::mutex> g(ChildLock());
  auto it = Children().find(pid);
  // The returned handle stays owned by the table; an unknown pid gives null.
  return it == Children().end() ? nullptr : it->second;
}

std::wstring GlobalName(const std::string& name) { return L"Global\\" + Wide(name); }

SECURITY_ATTRIBUTES* SharedObjectSecurity() {
  static SECURITY_ATTRIBUTES attributes{};
  // Built once, thread-safely, on the first call. A failed conversion is cached as well, so every
  // later call returns null and callers get default security.
  static SECURITY_ATTRIBUTES* result = [] () -> SECURITY_ATTRIBUTES* {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)", SDDL_REVISION_1,
            &descriptor, nullptr))
      return nullptr;
    // Kept for the life of the process: every shared object of it uses the same descriptor.
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    // Handles created with these attributes are not inherited by child processes.
    attributes.bInheritHandle = FALSE;
    return &attributes;
  }();
  return result;
}

}  // namespace win

namespace {

// Standard output and error end lines with "\n" alone, as on Linux: the output is the same
// bytes on both systems for the scripts and tests that read it, and consoles show it alike.
const bool g_binaryStdio = [] {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  // The flag exists only so that the lambda runs during static initialisation, before main writes
  // anything.
  return true;
}();

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixOffset = 116444736000000000LL;

}  // namespace

// On Windows, too, errno is this layer's last error; SetSystemError writes it.
int LastError() { return errno; }

void SetLastError(int code) { errno = code; }

std::string ErrorText(int code) {
  if (code >= win::kSystemErrorBase) {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code - win::kSystemErrorBase), 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // n counts the wide characters written. FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system
    // allocate text, which is freed whenever it is non-null.
    std::string out = n ? win::Utf8(text, n) : std::string();
    if (text) ::LocalFree(text);
    // System messages end with a line break, which is stripped here together with trailing spaces.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
      out.pop_back();
    // A code the system has no text for reports its number instead.
    if (out.empty()) out = "Windows error " + std::to_string(code - win::kSystemErrorBase);
    return out;
  }
  const char* text = std::strerror(code);
  return text ? std::string(text) : std::string("Unknown error");
}

uint64_t SystemMonotonicUs() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  // Splitting ticks into whole seconds and a remainder keeps ticks * 1000000 from overflowing. For
  // example, with frequency 10000000 and ticks 25000003: 2 * 1000000 + 5000003 * 1000000 /
  // 10000000 = 2500000 us.
  return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

int64_t SystemUnixTimeUs() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns intervals since 1601; subtracting the offset moves the origin to 1970,
  // and dividing by 10 gives microseconds.
  return (t - kFileTimeUnixOffset) / 10;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::string GetEnv(const char* name, const std::string& fallback) {
  // The wide environment holds the real text; the narrow one is in the ANSI code page.
  std::wstring wname = win::Wide(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // The size query counts the terminating null, so 0 (unset) and 1 (set but empty) both take the
  // fallback.
  if (n <= 1) return fallback;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The second call returns the length without the null, and resize drops that null.
  value.resize(n);
  return value.empty() ? fallback : win::Utf8(value);
}

bool SetEnv(const char* name, const std::string& value) {
  // Both copies: GetEnv reads the process environment, the C runtime keeps its own.
  const std::wstring wname = win::Wide(name);
  const std::wstring wvalue = win::Wide(value.c_str());
  // The C runtime's copy is updated only when the process copy succeeded; the result is true only
  // when both were set.
  return ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) != 0 &&
         ::_wputenv_s(wname.c_str(), wvalue.c_str()) == 0;
}

void IgnoreBrokenPipeSignal() {
  // Windows raises no signal for a write into a closed socket or pipe; the call fails instead.
}

}  // namespace zkplat
