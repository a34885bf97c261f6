// The debug port: a TCP listener whose clients receive every RDS group any board sends, as
// 16-byte big-endian frames (time in ms, board serial number, blocks A..D). A monitoring tap:
// what clients send is read and dropped, and a client that does not read is dropped rather
// than allowed to hold up the thread that feeds the port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "zklib/BufferBase.h"
#include "zklib/TCPServer.h"

class CTCPConnection_DebugPort;

class CTCPServer_DebugPort : public CTCPServer {
 public:
  static constexpr uint32_t kFrameBytes = 16;

  CTCPServer_DebugPort();
  ~CTCPServer_DebugPort() override;

  CTCPConnection* CreateConnection(CSocket* accepted) override;

  // The frame of one group: time (ms) and serial as u32, the four blocks as u16, all in
  // network order.
  static void BuildFrame(uint32_t timeMs, uint32_t serial, const uint16_t group[4],
                         uint8_t frame[kFrameBytes]);
  // Hands one frame to every connection, under the connection-list lock; never waits for a
  // client. Frames reach each client whole and in the order they were handed over.
  void SendFrame(const uint8_t frame[kFrameBytes]);
  // The frame as a byte buffer of 16 (a buffer of another size is refused and logged).
  [[nodiscard]] bool SendFrame(const CBufferBase<unsigned char>& frame);

  // Debug clients now taking frames (a client that left or was dropped no longer counts, even
  // before its connection is reaped).
  uint32_t GetDebugConnectionCount();
  // The debug client at index (0 .. count - 1, in the order they connected, counted as
  // GetDebugConnectionCount counts them); null beyond. A listed connection is not deleted
  // while the caller holds LockDebugConnections, so hold it across the count, this call and
  // any use of the connection.
  CTCPConnection_DebugPort* GetDebugConnection(uint32_t index);
  [[nodiscard]] std::unique_lock<std::recursive_mutex> LockDebugConnections();

 private:
  friend class CTCPConnection_DebugPort;
  void Register(CTCPConnection_DebugPort* connection);
  void Unregister(CTCPConnection_DebugPort* connection);

  std::recursive_mutex m_listLock;  // a caller may hold it around the accessors
  std::vector<CTCPConnection_DebugPort*> m_list;
};

class CTCPConnection_DebugPort : public CTCPConnection {
 public:
  // Frames a client may have waiting before it counts as not reading. Beyond the socket's own
  // buffer this is many seconds of groups from every board.
  static constexpr size_t kMaxQueuedFrames = 4096;

  CTCPConnection_DebugPort(CTCPServer_DebugPort* server, CSocket* accepted);
  ~CTCPConnection_DebugPort() override;

  // Starts the writer, then the reading thread.
  bool StartConnection() override;
  uint32_t RequestStop() override;

  // Queues one whole frame for this client; false when the client is gone or does not read
  // (it is then dropped with a log line).
  bool QueueFrame(const uint8_t* frame);
  // Still taking frames: not stopped, not dropped, its stream not ended.
  bool IsLive();

 protected:
  // Reads one byte and drops it.
  bool ReadCb() override;

 private:
  friend class CTCPServer_DebugPort;
  class CWriter;
  void WriterLoop();

  std::atomic<CTCPServer_DebugPort*> m_debugServer;  // null once the server part is gone
  std::mutex m_queueLock;
  std::condition_variable m_queueCv;
  std::deque<uint8_t> m_queue;  // whole frames only, under m_queueLock
  bool m_stopWriter = false;    // under m_queueLock
  bool m_dropped = false;       // under m_queueLock
  std::unique_ptr<CWriter> m_writer;
  CBufferBase<unsigned char> m_readBuffer;
};
