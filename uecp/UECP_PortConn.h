// The UECP frame layer (IEC 62106, UECP frame format): one link partner of a UECP port. Bytes
// from the transport are collected into frames, unstuffed and checked (length, CRC, address,
// sequence counter), cut into message elements for the board's decoder; the answers the
// element handlers queue and the Message Acknowledgments the port's options ask for are framed
// and written back. Transport-free: a transport feeds bytes with ReceiveByte/ReceiveBuffer
// and implements WriteRaw (and its own thread body, ThreadEntry).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uecp/UECP_MECTable.h"
#include "zklib/BufferBase.h"
#include "zklib/Buffer_Queue.h"
#include "zklib/CriticalSection.h"
#include "zklib/Thread.h"

class CRDSPortConfig;
class CUECP_Decoder;

// What a connection needs from the port that owns it. The port class implements it.
class CUECP_PortOwner {
 public:
  virtual ~CUECP_PortOwner() = default;
  // The port's settings (communication mode, options, rights); never null.
  virtual CRDSPortConfig* GetConfig() = 0;
  // The board's decoder; never null.
  virtual CUECP_Decoder* GetDecoder() = 0;
  // Names the port in log lines ("TCP:127.0.0.1:3005").
  virtual std::string GetDescription() = 0;
  // A valid frame arrived: stamp the port's activity and confirm a changed baud rate.
  virtual void ConfirmBaudrate() = 0;
  // The answers of a frame are out: apply a baud-rate change an element asked for.
  virtual void ChangeBaudrate() = 0;
};

class CUECP_PortConn : public CThread {
 public:
  // The longest frame on the wire: 0xFE, every byte of address, SQC, MFL, 255 message bytes
  // and CRC stuffed to two, 0xFF.
  static constexpr uint32_t kMaxFrameBytes = 524;
  static constexpr uint32_t kMaxMessageField = 255;
  static constexpr uint32_t kAnswerQueueBytes = 16384;
  static constexpr unsigned char kStart = 0xFE;
  static constexpr unsigned char kEnd = 0xFF;
  static constexpr unsigned char kStuff = 0xFD;

  using Clock = std::function<uint64_t()>;

  // stackClass: CThread stack-size class (the transports pass 3).
  CUECP_PortConn(CUECP_PortOwner* port, uint32_t stackClass);
  ~CUECP_PortConn() override;

  // Reset, then starts the connection's thread at "Normal" priority; true when it started.
  virtual bool Start();
  // Frames a message field of at most 255 bytes and writes it; false (nothing written) for a
  // longer one or when the transport fails.
  virtual bool Send(const unsigned char* message, uint32_t length);
  // Reports the outcome of an element or frame (a UECP_AckCode). text null = nothing logged;
  // sequence -1 = the frame being handled; sendNow writes the acknowledgment at once instead
  // of queueing it with the frame's answers. What happens follows the communication mode:
  // 0 nothing, 1 the code is kept for a Message Acknowledgment request, 2 it is sent.
  virtual void Reply(int code, const char* text, int32_t sequence, bool sendNow);
  // Frame assembly; returns ProcessFrame's result when the byte ended a frame, else 0.
  virtual int ReceiveByte(unsigned char byte);
  // ReceiveByte for each byte; true when any frame was handled successfully.
  virtual bool ReceiveBuffer(const unsigned char* data, uint32_t length);
  // One received frame, 0xFE .. 0xFF, still stuffed. Nonzero when it was for this encoder and
  // neither it nor any of its elements was refused.
  virtual int ProcessFrame(CBufferBase<unsigned char>& frame);
  // Hands one element to the decoder.
  virtual bool ProcessMessage(const CUECP_Element& element);
  // Transport write of one whole frame.
  virtual bool WriteRaw(const unsigned char* data, uint32_t length) = 0;
  // A new whole minute of inactivity was seen by CheckIdle.
  virtual void OnIdle(int32_t minutes);

  // Clears the sequence state, the frame being collected and the idle state; stamps activity.
  void Reset();
  // Clears only the sequence state (the port's ResetConnections, after a mode change).
  void ResetSequence();
  // Idle minutes 0, last activity now, and the port's activity stamp and rate confirmation.
  void NoteActivity();
  // True while no new whole minute of inactivity has begun since the last call; otherwise
  // records it, calls OnIdle and returns false.
  bool CheckIdle();
  // When (on the connection's clock) CheckIdle will see the next whole minute of inactivity;
  // UINT64_MAX when it never will.
  uint64_t GetNextIdleCheck() const;
  // Milliseconds a wait may last before that check is due (0: due now; -1: never). A
  // connection on a clock of its own (tests) cannot tell how its minutes pass in real time:
  // it gets ownClockMs.
  int GetIdleWaitMs(int ownClockMs) const;

  // CRC-16 of the frame layer (polynomial 0x1021, start 0xFFFF, result inverted).
  static uint16_t ComputeCRC(const unsigned char* data, uint32_t length);
  static uint16_t ComputeCRC(const CBufferBase<unsigned char>& buffer) {
    return ComputeCRC(buffer.GetData(), buffer.GetCount());
  }

  CUECP_PortOwner* GetPort() const { return m_port; }
  CRDSPortConfig* GetConfig() const { return m_port->GetConfig(); }
  CUECP_Decoder* GetDecoder() const { return m_port->GetDecoder(); }
  // Complete message elements waiting to go out with the current frame's answers.
  CBuffer_Queue& GetAnswerQueue() { return m_answers; }

  // The element being handled, and the MEC a RequestMessage asks for (0 = none); named in the
  // error lines of Reply.
  uint8_t GetCurrentMEC() const { return m_currentMEC; }
  void SetCurrentMEC(uint8_t mec) { m_currentMEC = mec; }
  uint8_t GetRequestedMEC() const { return m_requestedMEC; }
  void SetRequestedMEC(uint8_t mec) { m_requestedMEC = mec; }
  // Asks the frame layer not to record a positive acknowledgment for the element being
  // handled (an acknowledgment received from the peer must not be acknowledged).
  void SuppressAcknowledgment() { m_suppressAck = true; }

  // Communication mode 1: the response code kept by Reply and its SQC (both 0 = none).
  void GetRememberedReply(int32_t* code, int32_t* sqc) const;
  void ClearRememberedReply();

  int32_t GetLastSQC() const;
  int32_t GetSendSQC() const;
  uint16_t GetReplyAddress() const { return m_replyAddress.load(std::memory_order_relaxed); }
  int32_t GetIdleMinutes() const { return m_idleMinutes.load(std::memory_order_relaxed); }
  uint64_t GetLastActivity() const { return m_lastActivity.load(std::memory_order_relaxed); }

  // The owning port's list of connections.
  CUECP_PortConn* GetNext() const { return m_next; }
  void SetNext(CUECP_PortConn* next) { m_next = next; }

  // Millisecond clock of the idle tracking; GetTickMs unless replaced (tests).
  void SetClock(Clock clock) { m_clock = std::move(clock); }
  uint64_t Now() const;

 protected:
  uint32_t ThreadEntry() override = 0;

 private:
  // Sequence number that "the frame being handled" stands for.
  int32_t SequenceForReply();
  void LogBuffer(const unsigned char* data, uint32_t count) const;
  bool IsRepeatOfPrevious(const unsigned char* data, uint32_t count);
  void SendAnswers(uint32_t options);

  CUECP_PortOwner* const m_port;

  // Sequence state, under m_sqcLock.
  mutable CCriticalSection m_sqcLock;
  int32_t m_lastSqc = 0;
  int32_t m_sendSqc = 0;
  CBufferBase<unsigned char> m_previous;  // last accepted frame, unstuffed
  int32_t m_rememberedCode = 0;
  int32_t m_rememberedSqc = 0;

  // SQC of the frame whose elements are being handled; -1 outside frame handling.
  int32_t m_frameSqc = -1;
  std::atomic<uint16_t> m_replyAddress{0};

  std::atomic<uint64_t> m_lastActivity{0};
  std::atomic<int32_t> m_idleMinutes{0};
  Clock m_clock;

  uint8_t m_currentMEC = 0;
  uint8_t m_requestedMEC = 0;
  bool m_suppressAck = false;

  CBufferBase<unsigned char> m_receive;  // frame being collected, from its 0xFE on
  bool m_discarding = false;             // an overlong frame: wait for the next 0xFE
  CBufferBase<unsigned char> m_frame;    // the frame being handled, unstuffed
  CBufferBase<unsigned char> m_popped;   // one answer taken from the queue
  CBufferBase<unsigned char> m_field;    // answers packed into one message field
  std::vector<uint32_t> m_ackPositions;  // queue positions of positive acknowledgments
  CBuffer_Queue m_answers;

  CUECP_PortConn* m_next = nullptr;
};
