// Helpers shared by the Win32 platform files only: UTF-8 <-> UTF-16 for the W calls, Windows
// error codes turned into this layer's error codes, and tables that give Windows handles the
// small int numbers the platform interfaces hand out.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>
#include <mswsock.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zkplat::win {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const wchar_t* wide, size_t length);
std::string Utf8(const std::wstring& wide);

// Error codes of this layer: the C library's errno values where a caller tests for a
// condition (EEXIST, EAGAIN, EPIPE, ETIMEDOUT...), else kSystemErrorBase + the Windows code so
// that ErrorText still gives the system's own text.
inline constexpr int kSystemErrorBase = 100000;
int FromSystemError(DWORD code);
// Stores FromSystemError(code) as the calling thread's last error and returns it.
int SetSystemError(DWORD code);
inline int SetSystemError() { return SetSystemError(::GetLastError()); }

// The named-object prefix for "Global\" objects the service and its clients share. A program
// without the right to create global objects (a plain account, wine) falls back to the
// session's own namespace.
std::wstring GlobalName(const std::string& name);

// The common application-data folder (ProgramData); empty when the shell cannot say.
std::string CommonAppDataFolder();
// The calling user's roaming application-data folder.
std::string UserAppDataFolder();

// Processes started by svc::SpawnProcess, by id. Their handle is kept for the life of this
// process, also after they ended and were waited for: it keeps the exit code readable, and the
// system hands out no id that a handle still holds, so the id names this child for as long as
// a caller may still use it. Null for an id not started here, which may name any process.
void RememberChildProcess(int pid, HANDLE process);
HANDLE ChildProcess(int pid);

// Security attributes for shared objects and the pipe: guests and anonymous users denied,
// authenticated users read, write and execute, administrators everything.
SECURITY_ATTRIBUTES* SharedObjectSecurity();

// An int-numbered table of objects. The number is handed out as the descriptor of the
// interface; Get keeps the object alive while a blocking call uses it even when another
// thread removes it from the table meanwhile.
template <class T>
class HandleTable {
 public:
  int Add(std::shared_ptr<T> item) {
    std::lock_guard<std::mutex> g(m_lock);
    int id = m_next++;
    if (m_next <= 0) m_next = 3;
    m_items[id] = std::move(item);
    return id;
  }
  std::shared_ptr<T> Get(int id) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Take(int id) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_items.find(id);
    if (it == m_items.end()) return nullptr;
    auto item = std::move(it->second);
    m_items.erase(it);
    return item;
  }

 private:
  std::mutex m_lock;
  std::map<int, std::shared_ptr<T>> m_items;
  int m_next = 3;
};

// An owned handle that closes itself.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  bool Valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  void Close() {
    if (Valid()) ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

}  // namespace zkplat::win
