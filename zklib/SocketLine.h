// CSocketLine: a point-to-point datagram line between a local and a remote endpoint over the
// shared socket of a protocol. Frames for the remote are sent with Send; the remote's frames
// arrive through the socket's receiver thread in a bounded queue. For testing transports the
// line can drop or corrupt a set share of the frames it sends.
#pragma once

#include <cstdint>

#include "zklib/BufferBase.h"
#include "zklib/Buffer_Queue.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Random.h"
#include "zklib/Socket.h"

class CSocketLine : public CSocketSink {
 public:
  static constexpr uint32_t kQueueBytes = 2048;
  // Frames arriving while the queue holds this much are dropped.
  static constexpr uint32_t kQueueCeiling = 64 * 1024;
  static constexpr uint32_t kFrameBytes = 1024;

  // Nothing given is owned. The remote endpoint and the protocol must outlive the line; the
  // local endpoint is read only here (the socket keeps its own copy of it).
  CSocketLine(CIPbase* local, CIPbase* remote, CIPProto* protocol);
  ~CSocketLine() override;
  CSocketLine(const CSocketLine&) = delete;
  CSocketLine& operator=(const CSocketLine&) = delete;

  bool IsReady() const { return m_ready; }
  bool StartReceiving();
  bool StopReceiving();
  bool ShutdownSend();

  // Queues a frame from the remote without waiting; false (dropped) when the queue is full.
  bool PushReceived(const CBufferBase<unsigned char>& frame) override;
  // Takes the oldest received frame; with `wait`, waits until one arrives or AbortReceive.
  bool PopReceived(CBufferBase<unsigned char>& frame, bool wait);
  void AbortReceive();
  uint32_t GetReceivedCount() const { return m_queue.GetCount(); }

  // Sends to the remote. A dropped frame looks sent; a corrupted one is changed in place.
  [[nodiscard]] bool Send(CBufferBase<unsigned char>& frame);

  // Shares of frames (0..100 %) dropped or corrupted on Send; 0 by default.
  void SetDropPercent(int percent);
  void SetCorruptPercent(int percent);
  int GetDropPercent() const { return m_dropPercent; }
  int GetCorruptPercent() const { return m_corruptPercent; }
  void SetRandomSeed(uint32_t seed) { m_random.SetSeed(seed); }

  CSocket* GetSocket() const { return m_socket; }

  // Jenkins' one-at-a-time hash of a zero-terminated text; 0 for "" or null.
  static uint32_t HashString(const char* text);

 private:
  bool m_ready = false;
  CIPbase* m_local;
  CIPbase* m_remote;
  CIPProto* m_protocol;
  CSocket* m_socket = nullptr;
  CBuffer_Queue m_queue;
  CBufferBase<unsigned char> m_frame;
  int m_dropPercent = 0;
  int m_corruptPercent = 0;
  CRandom m_random;
};
