// A console window held in selection, or a pipe nobody reads, blocks WriteFile with no way to
// ask beforehand how much it would take. Each such stream gets a pump thread that makes the
// blocking write; a piece is handed to it only when it is idle, so the caller never waits
// longer than it asks to and a stuck console costs one held piece, not a held writer.
#include "zklib/platform/PlatformConsole.h"
#include "zklib/platform/PlatformWin32.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zkplat::console {

namespace {

struct State {
  std::mutex lock;
  std::condition_variable changed;
  DWORD which = STD_OUTPUT_HANDLE;
  std::string piece;  // handed to the pump, not yet written
  bool busy = false;
  bool pumping = false;
};

// Never destroyed: the log writer may echo while static destructors run, and a pump may still
// be stuck in its write at exit.
State& StateOf(Stream stream) {
  static State* states = [] {
    auto* s = new State[2];
    s[0].which = STD_OUTPUT_HANDLE;
    s[1].which = STD_ERROR_HANDLE;
    return s;
  }();
  return states[stream == Stream::kErr ? 1 : 0];
}

bool Usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Errors are ignored: without a console (a service) there is nobody to tell.
void WriteAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

void Pump(State* st) {
  std::unique_lock<std::mutex> g(st->lock);
  for (;;) {
    st->changed.wait(g, [st] { return st->busy; });
    const std::string piece = std::move(st->piece);
    st->piece.clear();
    g.unlock();
    const HANDLE h = ::GetStdHandle(st->which);
    if (Usable(h)) WriteAll(h, piece.data(), piece.size());
    g.lock();
    st->busy = false;
    st->changed.notify_all();
  }
}

bool WaitIdle(State& st, std::unique_lock<std::mutex>& g, int timeoutMs) {
  if (!st.busy) return true;
  if (timeoutMs <= 0) return false;
  return st.changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&st] { return !st.busy; });
}

}  // namespace

bool Write(Stream stream, const char* data, size_t size, int waitMs) {
  if (size == 0) return true;
  State& st = StateOf(stream);
  const HANDLE h = ::GetStdHandle(st.which);
  if (!Usable(h)) return true;
  std::unique_lock<std::mutex> g(st.lock);
  if (!WaitIdle(st, g, waitMs)) return false;
  if (::GetFileType(h) == FILE_TYPE_DISK) {
    // A file on disk takes everything without a reader.
    WriteAll(h, data, size);
    return true;
  }
  if (!st.pumping) {
    try {
      std::thread(Pump, &st).detach();
    } catch (...) {
      return false;
    }
    st.pumping = true;
  }
  st.piece.assign(data, size);
  st.busy = true;
  st.changed.notify_all();
  return true;
}

bool Flush(Stream stream, int timeoutMs) {
  State& st = StateOf(stream);
  std::unique_lock<std::mutex> g(st.lock);
  return WaitIdle(st, g, timeoutMs);
}

}  // namespace zkplat::console
