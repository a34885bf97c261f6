/*
 * Implements the UECP frame layer of one connection. ReceiveBuffer and ReceiveByte gather bytes
 * from a start byte to the next end byte. ProcessFrame unstuffs and checks the frame, applies the
 * sequence-counter rules and hands each message element to the decoder. SendAnswers then frames
 * the queued answers and positive acknowledgments through Send and WriteRaw. Sequence state, the
 * last accepted frame and the remembered reply are shared across threads under m_sqcLock, while
 * idle tracking uses atomics that NoteActivity stamps. Reply routes each outcome by communication
 * mode: it either keeps the outcome for later or sends it through the decoder.
 */
#include "uecp/UECP_PortConn.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "zklib/Log.h"
#include "zklib/String.h"
#include "zklib/TimeUtils.h"

namespace {

// When the current element has this MEC and names a requested MEC, Reply's error line shows both
// codes.
constexpr uint8_t kMECRequestMessage = 0x17;
constexpr uint32_t kMinFrameBytes = 8;  // start, address (2), SQC, MFL, CRC (2), end
constexpr uint64_t kMsPerMinute = 60000;
// Caps the silence CheckIdle counts, so the minute count fits int32_t and GetNextIdleCheck can
// tell when no further minute can begin.
constexpr uint64_t kMaxIdleMs = 0x7FFFFFFF;
// The message field that SendAnswers writes once for each recorded acknowledgment position.
constexpr unsigned char kPositiveAck[2] = {0x18, 0x00};

// CRC-16 of the UECP frame (IEC 62106 UECP, frame CRC): polynomial 0x1021, MSB first.
constexpr std::array<uint16_t, 256> MakeCRCTable() {
  // Entry i is the register after byte i is shifted through eight polynomial steps, so ComputeCRC
  // needs one lookup per data byte.
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
// Built at compile time; ComputeCRC only reads it.
constexpr std::array<uint16_t, 256> kCRCTable = MakeCRCTable();

// Sequence counters run 1..255; 0 means "not used" and is skipped.
int32_t NextSqc(int32_t sqc) { return sqc >= 255 ? 1 : sqc + 1; }

}  // namespace

// The buffers get room for the largest frame or message field up front; the answer queue gets
// kAnswerQueueBytes.
CUECP_PortConn::CUECP_PortConn(CUECP_PortOwner* port, uint32_t stackClass)
    : CThread(stackClass), m_port(port), m_answers(kAnswerQueueBytes) {
  m_receive.Realloc(kMaxFrameBytes);
  m_frame.Realloc(kMaxFrameBytes);
  m_previous.Realloc(kMaxFrameBytes);
  m_field.Realloc(kMaxMessageField);
  m_popped.Realloc(kMaxMessageField);
  m_ackPositions.reserve(kMaxMessageField);
}

// Stops the thread before the members it may still use are destroyed.
CUECP_PortConn::~CUECP_PortConn() { StopAndWait(); }

// An injected clock replaces GetTickMs for all idle tracking, including GetIdleWaitMs's choice of
// wait.
uint64_t CUECP_PortConn::Now() const { return m_clock ? m_clock() : GetTickMs(); }

bool CUECP_PortConn::Start() {
  // Reset runs before the thread starts, so the thread begins with no sequence, no partial frame
  // and a fresh activity stamp.
  Reset();
  return CThread::Start(ePRIO_NORMAL) == kStartOk;
}

void CUECP_PortConn::ResetSequence() {
  CCritSecLock lock(m_sqcLock);
  m_lastSqc = 0;
  m_sendSqc = 0;
  m_previous.Clear();
}

void CUECP_PortConn::Reset() {
  ResetSequence();
  NoteActivity();
  m_receive.Clear();
  m_discarding = false;
  m_currentMEC = 0;
  m_requestedMEC = 0;
  ClearRememberedReply();
}

void CUECP_PortConn::NoteActivity() {
  // Setting the count back to 0 lets CheckIdle report minute 1 again after the next full minute of
  // silence.
  m_idleMinutes.store(0, std::memory_order_relaxed);
  m_lastActivity.store(Now(), std::memory_order_relaxed);
  m_port->ConfirmBaudrate();
}

bool CUECP_PortConn::CheckIdle() {
  const uint64_t now = Now();
  const uint64_t last = m_lastActivity.load(std::memory_order_relaxed);
  // A clock reading earlier than the stamp counts as no silence. Example: 185000 ms gives minute
  // 3; if 2 was recorded, 3 is stored, OnIdle(3) runs and false is returned.
  const uint64_t elapsed = now > last ? std::min(now - last, kMaxIdleMs) : 0;
  const auto minutes = static_cast<int32_t>(elapsed / kMsPerMinute);
  if (m_idleMinutes.load(std::memory_order_relaxed) >= minutes) return true;
  m_idleMinutes.store(minutes, std::memory_order_relaxed);
  OnIdle(minutes);
  return false;
}

uint64_t CUECP_PortConn::GetNextIdleCheck() const {
  // The next minute due is one past the recorded count, with a negative count taken as 0. Example:
  // with 3 recorded, it falls at last activity + 240000 ms.
  const uint64_t minutes =
      static_cast<uint64_t>(std::max(m_idleMinutes.load(std::memory_order_relaxed), 0)) + 1;
  // CheckIdle counts at most kMaxIdleMs of silence: no minute beyond that ever begins.
  if (minutes * kMsPerMinute > kMaxIdleMs) return UINT64_MAX;
  return m_lastActivity.load(std::memory_order_relaxed) + minutes * kMsPerMinute;
}

int CUECP_PortConn::GetIdleWaitMs(int ownClockMs) const {
  if (m_clock) return ownClockMs;
  const uint64_t at = GetNextIdleCheck();
  if (at == UINT64_MAX) return -1;
  const uint64_t now = Now();
  if (at <= now) return 0;
  // One millisecond late rather than early: an early wake-up would find the minute not yet
  // begun and wait again for nothing.
  return static_cast<int>(std::min<uint64_t>(at - now + 1, INT32_MAX));
}

void CUECP_PortConn::OnIdle(int32_t) {}

int32_t CUECP_PortConn::GetLastSQC() const {
  CCritSecLock lock(m_sqcLock);
  return m_lastSqc;
}

int32_t CUECP_PortConn::GetSendSQC() const {
  CCritSecLock lock(m_sqcLock);
  return m_sendSqc;
}

void CUECP_PortConn::GetRememberedReply(int32_t* code, int32_t* sqc) const {
  CCritSecLock lock(m_sqcLock);
  if (code != nullptr) *code = m_rememberedCode;
  if (sqc != nullptr) *sqc = m_rememberedSqc;
}

void CUECP_PortConn::ClearRememberedReply() {
  CCritSecLock lock(m_sqcLock);
  m_rememberedCode = 0;
  m_rememberedSqc = 0;
}

// Null or empty input gives 0, which is also what the loop gives over no bytes (0xFFFF inverted).
uint16_t CUECP_PortConn::ComputeCRC(const unsigned char* data, uint32_t length) {
  if (data == nullptr || length == 0) return 0;
  uint16_t crc = 0xFFFF;
  for (uint32_t i = 0; i < length; ++i) {
    // MSB-first step: the top register byte XORed with the data byte picks the table entry, and
    // the low byte shifts up by eight.
    crc = static_cast<uint16_t>((crc << 8) ^ kCRCTable[((crc >> 8) ^ data[i]) & 0xFF]);
  }
  return static_cast<uint16_t>(crc ^ 0xFFFF);
}

void CUECP_PortConn::LogBuffer(const unsigned char* data, uint32_t count) const {
  // Hex dumps of refused frames appear only at verbosity 9 or above.
  if (g_LogVerbosity >= 9) LogTrace("Buffer: %s", BufferToHexText(data, count).c_str());
}

// ---- Receiving ----

bool CUECP_PortConn::ReceiveBuffer(const unsigned char* data, uint32_t length) {
  // A zero length returns false without touching the collected frame.
  if (data == nullptr) return false;
  bool handled = false;
  uint32_t i = 0;
  while (i < length) {
    // Inside a frame, a run of bytes that are neither start nor end goes in at once; what
    // ReceiveByte would do with each of them is only to append it.
    const uint32_t count = m_receive.GetCount();
    // The fast path runs only while a frame is open, is not being discarded and still has room.
    // The limit keeps the buffer at no more than kMaxFrameBytes. Example: with 520 collected, at
    // most 4 bytes go in at once, and the next byte meets ReceiveByte's overflow check.
    if (!m_discarding && count != 0 && count < kMaxFrameBytes) {
      const uint32_t limit = i + std::min(kMaxFrameBytes - count, length - i);
      // Bytes below kStart include kStuff, which is appended still stuffed; ProcessFrame undoes
      // the stuffing.
      uint32_t j = i;
      while (j < limit && data[j] < kStart) ++j;
      if (j > i) {
        m_receive.Append(data + i, static_cast<int>(j - i));
        i = j;
        continue;
      }
    }
    // Start and end bytes, a frame's first byte and bytes past the limit go through ReceiveByte.
    // Any frame handled successfully makes the result true.
    handled |= ReceiveByte(data[i++]) != 0;
  }
  return handled;
}

int CUECP_PortConn::ReceiveByte(unsigned char byte) {
  if (m_discarding) {
    // The rest of an overlong frame: nothing counts until the next start byte.
    if (byte != kStart) return 0;
    m_discarding = false;
  }
  // Outside a frame, only a start byte opens one. Other bytes are dropped, and a stray end byte
  // also draws an error reply.
  if (m_receive.IsEmpty()) {
    if (byte == kStart) {
      m_receive.Add(byte);
    } else if (byte == kEnd) {
      LogError("WARNING: found end byte (0xFF) in non-running sequence");
      Reply(kAckUnexpectedEnd, nullptr, 0, true);
    }
    return 0;
  }
  // A start byte inside a frame abandons the partial frame and opens a new one with itself.
  if (byte == kStart) {
    LogError("WARNING: found start byte (0xFE) in running sequence");
    Reply(kAckEndMissing, nullptr, 0, true);
    m_receive.Clear();
    m_receive.Add(byte);
    return 0;
  }
  if (m_receive.GetCount() >= kMaxFrameBytes) {
    // No valid frame is this long: drop it rather than grow without bound.
    LogError("UECP frame longer than %u bytes dropped", kMaxFrameBytes);
    Reply(kAckBufferOverflow, nullptr, 0, true);
    m_receive.Clear();
    // An end byte closes the overlong frame itself. Any other byte means its tail still follows,
    // so bytes are skipped until the next start byte.
    m_discarding = byte != kEnd;
    return 0;
  }
  m_receive.Add(byte);
  if (byte != kEnd) return 0;
  // Only an end byte reaches ProcessFrame, and the buffer is cleared afterwards whatever the
  // result.
  const int result = ProcessFrame(m_receive);
  m_receive.Clear();
  return result;
}

bool CUECP_PortConn::IsRepeatOfPrevious(const unsigned char* data, uint32_t count) {
  // Compares byte for byte with the last accepted unstuffed frame. The caller holds m_sqcLock,
  // since m_previous is shared.
  return m_previous.GetCount() == count && std::memcmp(m_previous.GetData(), data, count) == 0;
}

int CUECP_PortConn::ProcessFrame(CBufferBase<unsigned char>& frame) {
  // Cleared so that replies about the frame as a whole name no element.
  m_currentMEC = 0;
  m_requestedMEC = 0;
  const unsigned char* in = frame.GetData();
  const uint32_t inCount = frame.GetCount();
  if (g_LogVerbosity >= 9) LogTrace("REC: %s", BufferToHexText(in, inCount).c_str());

  // Frames from ReceiveByte always pass this test; it guards direct callers.
  if (inCount < 2 || in[0] != kStart || in[inCount - 1] != kEnd) {
    Reply(kAckUnexpectedEnd, "", 0, true);
    LogBuffer(in, inCount);
    return 0;
  }

  // Remove the stuffing (IEC 62106 UECP, byte stuffing): FD 00/01/02 stand for FD/FE/FF.
  if (!m_frame.SetCount(inCount)) {
    // A frame that cannot be copied is dropped without any reply.
    LogBuffer(in, inCount);
    return 0;
  }
  unsigned char* out = m_frame.GetData();
  uint32_t n = 0;
  // Unstuffing never lengthens the frame, so inCount bytes of room are enough. Example: FD 01
  // becomes the single byte FE.
  out[n++] = kStart;
  for (uint32_t i = 1; i + 1 < inCount; ++i) {
    unsigned char byte = in[i];
    bool bad = byte == kStart || byte == kEnd;
    if (byte == kStuff) {
      // The escaped value must follow before the end byte and be 0..2.
      bad = i + 2 >= inCount || in[i + 1] > 2;
      if (!bad) byte = static_cast<unsigned char>(kStuff + in[++i]);
    }
    if (bad) {
      Reply(kAckBadStuffing, "", 0, true);
      LogBuffer(in, inCount);
      return 0;
    }
    out[n++] = byte;
  }
  out[n++] = kEnd;
  m_frame.SetCount(n);

  // Judged on the unstuffed frame, so an empty message field counts the same whether or not
  // its header bytes needed stuffing.
  if (n < kMinFrameBytes) {
    LogError("Bad frame length received");
    Reply(kAckUnexpectedEnd, "", 0, true);
    LogBuffer(in, inCount);
    return 0;
  }
  // Example: with MFL 3, n must be 11. The CRC then covers 7 bytes from the address to the last
  // message byte; the CRC itself sits at out[8] and out[9], and the end byte at out[10].
  const uint32_t mfl = out[4];
  if (mfl + kMinFrameBytes != n) {
    LogError("Bad frame length received");
    Reply(kAckUnexpectedEnd, "", 0, true);
    LogBuffer(in, inCount);
    return 0;
  }
  const uint16_t computed = ComputeCRC(out + 1, mfl + 4);
  const uint16_t received = static_cast<uint16_t>((out[mfl + 5] << 8) | out[mfl + 6]);
  if (computed != received) {
    LogError("UECP Frame received: bad CRC (%04X instead of %04X)", received, computed);
    Reply(kAckCRCError, nullptr, 0, true);
    LogBuffer(in, inCount);
    return 0;
  }
  const auto address = static_cast<uint16_t>((out[1] << 8) | out[2]);
  // Frames for other addresses are dropped without a reply, and the sequence state is left
  // untouched.
  if (!GetDecoder()->IsAddressedToUs(address)) {
    LogDebug("UECP Frame received: not for us");
    LogBuffer(in, inCount);
    return 0;
  }
  // Send and the acknowledgments answer to the address of the last frame that was for us.
  m_replyAddress.store(address, std::memory_order_relaxed);

  // Sequence counter (IEC 62106 UECP, SQC): 1..255 cycling, 0 = not used.
  const uint32_t options = GetConfig()->GetOptions();
  const int32_t sqc = out[3];
  int32_t missingFrom = 0;
  int32_t missingTo = 0;
  int32_t lastSqc = 0;
  // The verdict is reached under the lock and acted on after its release, so logging and replies
  // run without m_sqcLock.
  enum { kHandle, kTwiceNoSqc, kTwice, kTooLate } verdict = kHandle;
  {
    CCritSecLock lock(m_sqcLock);
    lastSqc = m_lastSqc;
    // With no counter yet, the first nonzero SQC is adopted. Until then, SQC 0 frames are checked
    // only for exact repeats, unless AnswerEachRepeatNoSeq is set.
    if (lastSqc == 0) {
      if (sqc != 0) {
        m_lastSqc = sqc;
      } else if ((options & UECP_PortOption::AnswerEachRepeatNoSeq) == 0 &&
                 IsRepeatOfPrevious(out, n)) {
        verdict = kTwiceNoSqc;
      }
    } else if (sqc != 0) {
      // Forward distance over the cycle 1..255. Example: after 250, SQC 3 gives 8, so 251..255 and
      // 1..2 are reported missing and 3 becomes the last. SQC 249 gives 254, which is past 154 and
      // so too late.
      const int32_t forward = (sqc - lastSqc + 255) % 255;
      if (forward == 0) {
        if ((options & UECP_PortOption::AnswerEachRepeatSeq) == 0) verdict = kTwice;
      } else if (forward == 1) {
        m_lastSqc = sqc;
      } else if (forward <= 100) {
        missingFrom = NextSqc(lastSqc);
        missingTo = sqc == 1 ? 255 : sqc - 1;
        m_lastSqc = sqc;
      } else if (forward <= 154) {
        m_lastSqc = sqc;  // too far off either way to guess: resynchronise
      } else {
        verdict = kTooLate;
      }
    }
  }
  switch (verdict) {
    case kTwiceNoSqc:
      LogDebug("UECP Frame received: frame received twice (no sqc)");
      // A repeat returns success without decoding again or replying, so its elements are not
      // applied twice.
      return 1;
    case kTwice:
      LogDebug("UECP Frame received: frame received twice");
      return 1;
    case kTooLate:
      LogError("UECP Frame received too late: bad seq number (%d after %d)", sqc, lastSqc);
      return 0;
    case kHandle:
      break;
  }
  // Lets replies sent during element handling name this frame's SQC, even when it is 0.
  m_frameSqc = sqc;
  if (missingFrom != 0) {
    LogError("UECP Frame received too early: missing frames %d to %d", missingFrom, missingTo);
    for (int32_t missing = missingFrom;; missing = NextSqc(missing)) {
      // Each missing SQC gets its own kAckNotReceived, queued with this frame's answers rather
      // than sent at once.
      Reply(kAckNotReceived, nullptr, missing, false);
      if (missing == missingTo) break;
    }
  }

  // Activity is stamped only for a frame that passed every check and is not a repeat.
  NoteActivity();

  // Cut the message field into elements.
  int result = 1;
  m_ackPositions.clear();
  const unsigned char* field = out + 5;
  uint32_t offset = 0;
  uint32_t left = mfl;
  CUECP_Decoder* decoder = GetDecoder();
  for (uint32_t index = 0; offset < mfl; ++index) {
    // Set before the length is taken, so a reply from there names this element.
    m_currentMEC = field[offset];
    m_requestedMEC = 0;
    const int32_t length =
        decoder->GetElementLength(this, field + offset, static_cast<int32_t>(left));
    // A nonpositive length means the decoder refused the element and made any reply itself; the
    // remaining elements are skipped.
    if (length <= 0) {
      LogBuffer(in, inCount);
      result = 0;
      break;
    }
    // An element longer than the bytes left draws a length error and ends the loop.
    if (static_cast<uint32_t>(length) > left) {
      LogError("Incompatible Message size");
      LogBuffer(in, inCount);
      Reply(kAckElementLength, nullptr, -1, false);
      result = 0;
      break;
    }
    // The queue count before this element marks where its acknowledgment goes, ahead of any
    // answers it queues.
    const uint32_t queued = m_answers.GetCount();
    m_suppressAck = false;
    if (ProcessMessage(CUECP_Element(field + offset, static_cast<uint32_t>(length)))) {
      // The first element is always eligible; later elements only with AckPerElement. An
      // acknowledgment is recorded only in communication mode 2, only when the element queued no
      // answer (or AckBeforeAnswer is set), and only when SuppressAcknowledgment was not called.
      const bool firstOrEach = index == 0 || (options & UECP_PortOption::AckPerElement) != 0;
      const bool noAnswers =
          (options & UECP_PortOption::AckBeforeAnswer) != 0 || m_answers.GetCount() == queued;
      if (!m_suppressAck && firstOrEach && noAnswers && GetConfig()->GetComMode() == 2) {
        m_ackPositions.push_back(queued);
      }
    } else {
      // A refused element makes the result 0, but later elements are still handled.
      LogBuffer(in, inCount);
      result = 0;
    }
    offset += static_cast<uint32_t>(length);
    left -= static_cast<uint32_t>(length);
  }
  // Cleared so that a call outside element handling does not carry into the next frame.
  m_suppressAck = false;

  SendAnswers(options);
  // A new speed asked for by this frame applies only now that its answers went out.
  m_port->ChangeBaudrate();

  {
    CCritSecLock lock(m_sqcLock);
    // Stored only after handling, so the next frame can be compared with it for a repeat.
    m_previous.CopyFrom(out, n, 0);
  }
  // Back to -1, so that Reply outside frame handling uses m_lastSqc.
  m_frameSqc = -1;
  m_currentMEC = 0;
  m_requestedMEC = 0;
  return result;
}

bool CUECP_PortConn::ProcessMessage(const CUECP_Element& element) {
  return GetDecoder()->DecodeElement(this, element);
}

// Sends the queued answers and the recorded positive acknowledgments, each acknowledgment
// before the answer that was queued at its position, and every one of them even when no
// answer follows.
void CUECP_PortConn::SendAnswers(uint32_t options) {
  // With grouping, answers and acknowledgments are packed into as few message fields of at most
  // 255 bytes as fit; without it, each goes out in its own frame.
  const bool group = (options & UECP_PortOption::GroupFrameAnswers) != 0;
  m_field.Clear();
  auto emit = [this, group](const unsigned char* data, uint32_t length) {
    if (!group || length > kMaxMessageField) {
      Send(data, length);  // a too long answer is refused and logged there
      return;
    }
    // A field that would overflow is sent first. Example: with 250 bytes packed, a 6-byte answer
    // sends those 250 and starts a new field with the 6.
    if (m_field.GetCount() + length > kMaxMessageField) {
      Send(m_field.GetData(), m_field.GetCount());
      m_field.Clear();
    }
    m_field.Append(data, static_cast<int>(length));
  };
  uint32_t taken = 0;
  size_t next = 0;
  for (;;) {
    // Each acknowledgment whose position is at or below the number of answers taken so far goes
    // out before the next answer.
    while (next < m_ackPositions.size() && m_ackPositions[next] <= taken) {
      emit(kPositiveAck, sizeof(kPositiveAck));
      ++next;
    }
    if (!m_answers.PopBuffer(m_popped, false)) break;
    emit(m_popped.GetData(), m_popped.GetCount());
    ++taken;
  }
  // Positions beyond the last answer still get their acknowledgment.
  for (; next < m_ackPositions.size(); ++next) emit(kPositiveAck, sizeof(kPositiveAck));
  m_ackPositions.clear();
  if (group && !m_field.IsEmpty()) Send(m_field.GetData(), m_field.GetCount());
  m_field.Clear();
}

// ---- Sending ----

bool CUECP_PortConn::Send(const unsigned char* message, uint32_t length) {
  // The length must fit the one-byte MFL.
  if (length > kMaxMessageField) {
    LogError("CUECP_PortConn::Send with a length of %u", length);
    return false;
  }
  // A null message with length 0 sends an empty message field.
  if (message == nullptr && length != 0) return false;
  const uint32_t options = GetConfig()->GetOptions();
  unsigned char sqc;
  {
    CCritSecLock lock(m_sqcLock);
    // SqcAsRequest echoes the SQC of the last received frame. Otherwise the own counter advances
    // after each send and stays 0 while it is 0.
    if ((options & UECP_PortOption::SqcAsRequest) != 0) {
      sqc = static_cast<unsigned char>(m_lastSqc);
    } else {
      sqc = static_cast<unsigned char>(m_sendSqc);
      if (m_sendSqc != 0) m_sendSqc = NextSqc(m_sendSqc);
    }
  }
  // Address, SQC, MFL, message, CRC: everything between start and end, before stuffing.
  unsigned char body[4 + kMaxMessageField + 2];
  const uint16_t address = GetReplyAddress();
  body[0] = static_cast<unsigned char>(address >> 8);
  body[1] = static_cast<unsigned char>(address & 0xFF);
  body[2] = sqc;
  body[3] = static_cast<unsigned char>(length);
  if (length != 0) std::memcpy(body + 4, message, length);
  // Covers address, SQC, MFL and message, the same range ProcessFrame checks.
  const uint16_t crc = ComputeCRC(body, 4 + length);
  body[4 + length] = static_cast<unsigned char>(crc >> 8);
  body[5 + length] = static_cast<unsigned char>(crc & 0xFF);

  unsigned char frame[kMaxFrameBytes];
  uint32_t n = 0;
  frame[n++] = kStart;
  for (uint32_t i = 0; i < 6 + length; ++i) {
    // FD, FE and FF become FD 00/01/02. At worst all 261 body bytes double, giving 1 + 522 + 1 =
    // 524 bytes, exactly kMaxFrameBytes.
    if (body[i] >= kStuff) {
      frame[n++] = kStuff;
      frame[n++] = static_cast<unsigned char>(body[i] - kStuff);
    } else {
      frame[n++] = body[i];
    }
  }
  frame[n++] = kEnd;
  if (g_LogVerbosity >= 9) LogTrace("SEND: %s", BufferToHexText(frame, n).c_str());
  return WriteRaw(frame, n);
}

// ---- Reporting ----

int32_t CUECP_PortConn::SequenceForReply() {
  // The frame being handled, even when it carries SQC 0 after numbered frames.
  if (m_frameSqc >= 0) return m_frameSqc;
  // Outside frame handling, this is the last accepted SQC.
  CCritSecLock lock(m_sqcLock);
  return m_lastSqc;
}

void CUECP_PortConn::Reply(int code, const char* text, int32_t sequence, bool sendNow) {
  const int32_t sqc = sequence < 0 ? SequenceForReply() : sequence;
  // Only a nonzero code with non-null text is logged; an empty text still logs the line.
  if (code != 0 && text != nullptr) {
    std::string note;
    if (m_currentMEC == kMECRequestMessage && m_requestedMEC != 0) {
      note = StrFormat(" (MEC %02X for %02X)", m_currentMEC, m_requestedMEC);
    } else if (m_currentMEC != 0) {
      note = StrFormat(" (MEC %02X)", m_currentMEC);
    }
    LogError("<UECP REPLY ERROR> for port '%s' [SQC=%d]%s: %02X %s: %s",
             m_port->GetDescription().c_str(), sqc, note.c_str(), code, UECP_AckText(code), text);
  }
  // Mode 1 overwrites any earlier kept code with this one. Mode 2 sends through the decoder and
  // clears the kept code so it is not reported later. Any other mode does nothing.
  switch (GetConfig()->GetComMode()) {
    case 1: {
      CCritSecLock lock(m_sqcLock);
      m_rememberedCode = code;
      m_rememberedSqc = sqc;
      break;
    }
    case 2:
      GetDecoder()->SendAcknowledgment(this, code, sqc, sendNow);
      ClearRememberedReply();
      break;
    default:
      break;
  }
}
