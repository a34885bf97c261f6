// A local message pipe: a server that accepts local clients in its own thread, one reading
// thread per client, and a list that owns the live connections and reaps the ended ones.
//
// Framing of one message, both ways: its length as a u32 little-endian record of its own, then
// the message bytes in records of at most 1024 bytes (none for an empty message).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "zklib/BufferBase.h"
#include "zklib/Condition.h"
#include "zklib/CriticalSection.h"
#include "zklib/Thread.h"

class CServerPipe;
class CServerPipeConnection;
class CServerPipeConnectionList;

// An owner callback: an owner object and one of its member functions (or any callable). An
// unset callback is skipped and gives R{}.
template <typename R, typename... A>
class CPipeCallback {
 public:
  template <typename T>
  void Set(T* owner, R (T::*method)(A...)) {
    m_call = [owner, method](A... args) -> R { return (owner->*method)(args...); };
  }
  void Set(std::function<R(A...)> call) { m_call = std::move(call); }
  void Clear() { m_call = nullptr; }
  bool IsSet() const { return static_cast<bool>(m_call); }
  R operator()(A... args) const {
    if (!m_call) return R();
    return m_call(args...);
  }

 private:
  std::function<R(A...)> m_call;
};

// One accepted client socket. The connection that serves the client owns it; closing is done
// once, whoever asks first.
class PipeInstance {
 public:
  PipeInstance() = default;
  explicit PipeInstance(int fd) : m_fd(fd) {}
  ~PipeInstance() { Close(); }
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;

  int GetHandle() const { return m_fd.load(std::memory_order_acquire); }
  bool IsValid() const { return GetHandle() >= 0; }
  // The client's process and user as "process %d, user %s (%u)"; "unknown client" when the
  // system does not tell.
  std::string DescribeClient() const;
  void Close();

 private:
  std::atomic<int> m_fd{-1};
};

class CServerPipeConnection : public CThread {
 public:
  // Longest message a client may send; a longer length drops the connection.
  static constexpr uint32_t kMaxMessageBytes = 16 * 1024;
  // Largest record of a message body.
  static constexpr uint32_t kPieceBytes = 1024;
  static constexpr int kDefaultBodyTimeoutMs = 5000;
  static constexpr int kDefaultWriteTimeoutMs = 5000;

  using DataCallback =
      CPipeCallback<void, CServerPipeConnection*, const CBufferBase<unsigned char>&>;
  using ClosedCallback = CPipeCallback<void, CServerPipeConnection*>;

  // Takes ownership of the instance. The reference count starts at 1 (the list's).
  explicit CServerPipeConnection(PipeInstance* instance);
  ~CServerPipeConnection() override;

  // Each complete message, on this connection's thread; the bytes are only valid during the
  // call. Set before the thread starts (the new-connection callback does it).
  DataCallback DataCb;
  // Called on this connection's thread when its reading ends (client gone, bad data, stop).
  ClosedCallback ClosedCb;

  // Writes one message (length record, then body records). Safe from any thread; a write that
  // would wait longer than the write time-out, or at all once the connection is being stopped,
  // fails.
  bool SetMessage(const CBufferBase<unsigned char>& message);

  void AddRef();
  // Deletes the connection when the last reference goes.
  void Release();
  uint32_t GetRefCount();
  // Connections of this process that exist now. Each is freed by its last holder, which may
  // be a message queued by the owner after the list has let go, so the count comes back to
  // what it was once the clients are gone and the owner has handled what they left.
  static uint32_t GetLiveCount();

  uint32_t RequestStop() override;

  // From here on writes never wait: the list calls it before the stopping callback sends the
  // last message, so a client that does not read cannot hold up the stop.
  void SetClosing();
  bool IsClosing() const { return m_closing.load(std::memory_order_acquire); }

  // Longest wait for the rest of a message once its length has arrived, and for room to write.
  void SetBodyTimeoutMs(int ms) { m_bodyTimeoutMs = ms; }
  void SetWriteTimeoutMs(int ms) { m_writeTimeoutMs = ms; }

  // Held by SetMessage; owners that keep per-connection values may use it for them.
  CCriticalSection& GetWriteLock() { return m_writeLock; }
  // Per-connection values for the owner's use.
  void SetValue64(uint64_t value);
  uint64_t GetValue64();
  void SetValue32(uint32_t value);
  uint32_t GetValue32();

  PipeInstance* GetInstance() const { return m_instance; }

 protected:
  uint32_t ThreadEntry() override;
  // Reads and delivers one message; false ends the connection.
  bool WaitForRead();

 private:
  // 1 ready, 0 stop event, -1 time-out, -2 error.
  int WaitReadable(int timeoutMs);
  [[nodiscard]] bool SendRecord(const unsigned char* data, uint32_t size, const char* failText);

  PipeInstance* m_instance;
  CCriticalSection m_writeLock;
  int m_stopEvent;
  CCriticalSection m_refLock;
  uint32_t m_refCount = 1;
  std::atomic<bool> m_closing{false};
  int m_bodyTimeoutMs = kDefaultBodyTimeoutMs;
  int m_writeTimeoutMs = kDefaultWriteTimeoutMs;
  uint64_t m_value64 = 0;  // under m_writeLock
  uint32_t m_value32 = 0;  // under m_writeLock
};

// Owns the live connections (one reference each) and reaps those whose thread has ended.
class CServerPipeConnectionList : public CThread {
 public:
  // The reaper looks at the list at least this often, and at once when a connection ends.
  static constexpr uint32_t kReapPeriodMs = 5000;

  explicit CServerPipeConnectionList(CServerPipe* owner);
  ~CServerPipeConnectionList() override;

  // False when the list cannot hold it (the caller keeps its reference).
  bool Add(CServerPipeConnection* connection);
  // Add, the owner's new-connection callback and the connection's start, as one step. Takes
  // the connection's first reference: a connection that cannot be listed or started is
  // released here.
  bool AddAndStart(CServerPipeConnection* connection);
  bool Contains(CServerPipeConnection* connection);
  CServerPipeConnection* GetAt(int index);
  int GetCount();
  // Dropped callback, out of the list, the list's reference released.
  void Remove(CServerPipeConnection* connection);
  // Out of the list without callback; true when it was listed. The caller gets the list's
  // reference.
  bool Take(CServerPipeConnection* connection);
  // One reaping pass.
  void ReapFinished();

  // Stopping callback and stop for every connection, then the reaper's own stop.
  uint32_t RequestStop() override;
  // Joins the reaper, then every connection, releasing the list's references.
  void Wait() override;

 protected:
  uint32_t ThreadEntry() override;

 private:
  bool HasFinished();
  static void Unhook(CServerPipeConnection* connection);

  CCriticalSection m_lock;
  CBufferBase<CServerPipeConnection*> m_connections;
  CCondition m_wake;
  CServerPipe* m_owner;
};

class CServerPipe : public CThread {
 public:
  // Pause after a failed wait for a client, so that a lasting fault does not spin.
  static constexpr int kRetryPauseMs = 1000;

  // The names are kept, not copied. The socket lives at <run-time folder>/name2/name3, the
  // run-time folder being ZORVIK_RUNTIME_DIR or /run/name1. Starts the list's reaper; the
  // owner sets the callbacks and then starts this thread.
  CServerPipe(const char* name1, const char* name2, const char* name3);
  ~CServerPipe() override;

  // Makes the connection for an accepted client (unset: a plain CServerPipeConnection); a null
  // result closes the instance.
  CPipeCallback<CServerPipeConnection*, PipeInstance*> CreateConnectionCb;
  // Each new connection, before its thread starts.
  CPipeCallback<void, CServerPipeConnection*> NewConnectionCb;
  // A connection leaving the list (reaped or dropped); runs under the list lock.
  CPipeCallback<void, CServerPipeConnection*> DroppedConnectionCb;
  // Each connection when the list is asked to stop; runs under the list lock.
  CPipeCallback<void, CServerPipeConnection*> StoppingCb;

  uint32_t RequestStop() override;

  // When listed: dropped callback, out of the list, the list's reference released.
  void DropConnection(CServerPipeConnection* connection);
  // When listed: out of the list, stopped and joined, the list's reference released.
  void RemoveConnection(CServerPipeConnection* connection);

  CServerPipeConnectionList* GetConnectionList() { return m_list; }
  std::string GetPath() const;
  static std::string MakePath(const char* name1, const char* name2, const char* name3);

 protected:
  uint32_t ThreadEntry() override;
  bool WaitForClient();

 private:
  bool CreatePipe();

  const char* m_name1;
  const char* m_name2;
  const char* m_name3;
  CServerPipeConnectionList* m_list;
  int m_stopEvent;
  int m_listenFd = -1;
  uint64_t m_listenDev = 0;
  uint64_t m_listenIno = 0;
  std::string m_listenPath;
};

// The client side of the pipe (the kill path of a second instance, tools, tests).
class CPipeClient {
 public:
  CPipeClient() = default;
  ~CPipeClient() { Close(); }
  CPipeClient(const CPipeClient&) = delete;
  CPipeClient& operator=(const CPipeClient&) = delete;

  bool Connect(const char* name1, const char* name2, const char* name3);
  bool ConnectPath(const std::string& path);
  bool IsConnected() const { return m_fd >= 0; }
  void Close();

  // One framed message.
  [[nodiscard]] bool SendMessage(const CBufferBase<unsigned char>& message);
  // Reads one framed message within timeoutMs (< 0: no limit): 1 read, 0 the server closed the
  // connection, -1 time-out, bad framing or error.
  int ReadMessage(CBufferBase<unsigned char>& out, int timeoutMs);

  // Record level, for tests of the framing.
  [[nodiscard]] bool SendRecord(const void* data, uint32_t size);
  // The record's size, 0 when the server closed the connection, -1 on time-out or error.
  long ReadRecord(void* data, uint32_t capacity, int timeoutMs);

 private:
  int m_fd = -1;
};
