// CSocket: the one socket wrapper. A socket is bound to (or connects to) a local endpoint and
// is driven by a protocol object that decides its type, options and framing.
//
// Closing from another thread is how a blocked Accept, Recv or RecvFrom is ended: Close shuts
// the socket down (which wakes those calls), waits until every call inside the socket has
// left, and only then releases the descriptor, so no call ever runs on a reused descriptor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zklib/BufferBase.h"
#include "zklib/CriticalSection.h"
#include "zklib/IPAddress.h"
#include "zklib/Thread.h"
#include "zklib/platform/PlatformSocket.h"

class CIPProto;
class CWakeEvent;

// Receives the datagrams a socket's receiver thread takes in for a registered remote endpoint.
// Called on the receiver thread under the socket's registration lock: it must not wait. It may
// remove its own registration (or another's) from there.
class CSocketSink {
 public:
  virtual ~CSocketSink() = default;
  // False when the frame was not taken.
  virtual bool PushReceived(const CBufferBase<unsigned char>& frame) = 0;
};

class CSocket {
 public:
  // Receives datagrams in the background and hands each to the sinks registered for its
  // source endpoint.
  class CSocketReceiver : public CThread {
   public:
    explicit CSocketReceiver(CSocket* socket);
    ~CSocketReceiver() override;
    // Also shuts the socket down and closes its descriptor: that wakes the pending receive.
    uint32_t RequestStop() override;

   protected:
    uint32_t ThreadEntry() override;

   private:
    CSocket* m_socket;
  };

  static constexpr uint32_t kMinDatagramBuffer = 1500;
  static constexpr int kListenBacklog = 10;

  CSocket();
  // Wraps an accepted descriptor; the socket owns `endpoint` (the partner's address).
  CSocket(zkplat::SocketFd accepted, CIPbase* endpoint, CIPProto* protocol);
  virtual ~CSocket();
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  // Prepares the process for networking (SIGPIPE ignored); true.
  static bool InitWinsock();

  // The endpoint is not owned; the protocol is never owned.
  void SetEndpoint(CIPbase* endpoint);
  // The socket owns `endpoint` from now on and deletes it with itself: a socket shared by
  // several users must not depend on any one of them for its address.
  void AdoptEndpoint(CIPbase* endpoint);
  CIPbase* GetEndpoint() const { return m_endpoint; }
  void SetProtocol(CIPProto* protocol) { m_protocol = protocol; }
  CIPProto* GetProtocol() const { return m_protocol; }
  void SetReportErrors(bool report) { m_reportErrors = report; }

  // An endpoint, a protocol and an open descriptor.
  bool IsValid() const;

  bool Create();
  // Logs "Failed to bind socket %s port %d" on failure.
  bool Bind();
  bool Listen();
  // A new socket for the next client (blocks); false when the listener fails or is closed.
  bool Accept(CSocket** out);
  bool Connect();
  // Stream receive of at most maxBytes (and never more than the buffer can hold): the count
  // received, or -1 on failure or when the peer has closed (count 0).
  int Recv(CBufferBase<unsigned char>& buffer, uint32_t maxBytes);
  // Sends every byte or fails. Concurrent senders never interleave inside one buffer.
  [[nodiscard]] bool Send(const CBufferBase<unsigned char>& buffer);
  [[nodiscard]] bool SendTo(const CBufferBase<unsigned char>& buffer, const CIPbase& destination);
  // One datagram into buffer (grown to at least 1500 bytes; a larger capacity is used whole).
  // 1 on success, -1 on failure; a datagram larger than the buffer fails. source (may be null)
  // takes the sender's address and port. Without wait the call never blocks and gives 0 when
  // nothing is queued: after WaitReadable said ready, a datagram the kernel then drops (a bad
  // checksum) must not leave the caller blocked until the next one arrives.
  int RecvFrom(CBufferBase<unsigned char>& buffer, CIPbase* source, bool wait = true);
  // Waits until a receive would not block; 1 ready, 0 time-out, -1 closed or failed.
  int WaitReadable(uint32_t timeoutMs);
  // The same in one wait with a wake event (may be null; timeoutMs negative: no limit): 1
  // ready, 2 the event is set, 0 time-out, -1 closed or failed. The socket goes first.
  int WaitReadable(int timeoutMs, const CWakeEvent* wake);
  bool Shutdown(int how);
  // Shuts down, waits for the calls inside to leave, closes; then stops and joins the
  // receiver. True.
  bool Close();
  // The port the descriptor is bound to (useful after binding port 0); 0 when unknown.
  uint16_t GetBoundPort() const;

  // Receiver registrations, one per sink; the sink is the key. `sink` gets the datagrams from
  // `remote` (ports 0 match any), of which the socket keeps its own copy. AddReceiver fails on
  // a closed socket and for a sink that is registered already.
  bool AddReceiver(CIPbase* remote, CSocketSink* sink);
  // Once this returns, the sink is never called again: a hand-over to it in progress on the
  // receiver thread has ended (called from a sink, the walk in progress skips it). Removing
  // the last registration stops the receiver, which closes the socket, and joins it (unless
  // called on the receiver thread). False when the sink is not registered.
  bool RemoveReceiver(CSocketSink* sink);

 private:
  struct Registration {
    CIPbase* remote;    // owned copy
    CSocketSink* sink;  // null once removed during a hand-over
  };

  // Marks a call inside the socket; false (with fd untouched) when the socket is not open.
  bool EnterCall(zkplat::SocketFd* fd);
  void LeaveCall();
  void CloseHandle();
  void Deliver(const CBufferBase<unsigned char>& frame, const CIPbase& source);
  // Frees the registrations removed during a hand-over; under m_regLock.
  void SweepRemoved();

  std::atomic<zkplat::SocketFd> m_handle{zkplat::kInvalidSocket};
  CIPbase* m_endpoint = nullptr;
  CIPProto* m_protocol = nullptr;
  bool m_ownsEndpoint = false;
  CBufferBase<unsigned char> m_recvFrame;
  CBufferBase<unsigned char> m_sendFrame;  // under m_sendLock
  std::atomic<bool> m_reportErrors{true};
  std::atomic<uint16_t> m_boundPort{0};

  std::mutex m_callLock;  // guards the counters below
  std::condition_variable m_callsDone;
  int m_callsInside = 0;
  std::atomic<bool> m_closing{false};  // written under m_callLock
  std::mutex m_sendLock;

  CSocketReceiver* m_receiver = nullptr;       // under m_regLock
  CBufferBase<Registration*> m_registrations;  // under m_regLock
  // Hand-overs in progress (the lock is re-entrant, so a sink may re-enter the socket): while
  // above 0, removed registrations are only marked, and swept when the walk ends.
  int m_delivering = 0;  // under m_regLock
  CCriticalSection m_regLock;
};
