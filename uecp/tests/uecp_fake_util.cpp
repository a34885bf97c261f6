/*
 * Test doubles and wire helpers for the UECP tests: hex conversion, CRC and frame building and
 * parsing, a fake port and connection, a recording decoder, and a board whose programmes tests set
 * directly. BuildFrame and BuildRawFrame produce stuffed frames that a test feeds to a CFakeConn.
 * The connection keeps each WriteRaw call as a separate buffer, and TakeWritten hands them all
 * back at once. SplitFrames then destuffs that output, checks each frame's length and CRC, and
 * reports any fault through gtest. CFakePort and CFakeConn point at each other, so the port can
 * read how much the connection had written when a baud rate change happened.
 */
#include "uecp/tests/uecp_fake_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "rds/RDSProgramme.h"

namespace uecptest {

// Whitespace is skipped and digits pair up high nibble first, so "0A 1" yields only 0x0A because a
// lone last digit is never pushed.
Bytes Hex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string out;
  // Three characters (" XX") plus the terminator fit in four bytes.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shifts each byte in most significant bit first with polynomial 0x1021, starting from 0xFFFF and
// complementing at the end; empty input therefore gives 0x0000.
uint16_t Crc16(const unsigned char* data, size_t count) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool in = ((data[i] >> bit) & 1) != 0;
      const bool top = (crc & 0x8000) != 0;
      crc = static_cast<uint16_t>(crc << 1);
      if (in != top) crc ^= 0x1021;
    }
  }
  return static_cast<uint16_t>(~crc);
}

// MFL and CRC are taken as given rather than derived, so a test can send a frame whose length or
// checksum is wrong.
Bytes BuildRawFrame(uint16_t address, uint8_t sqc, uint8_t mfl, const Bytes& field, uint16_t crc) {
  Bytes body = {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address), sqc,
                mfl};
  body.insert(body.end(), field.begin(), field.end());
  body.push_back(static_cast<unsigned char>(crc >> 8));
  body.push_back(static_cast<unsigned char>(crc));
  Bytes frame = {0xFE};
  for (unsigned char b : body) {
    // 0xFD, 0xFE and 0xFF inside the frame become 0xFD followed by 0x00, 0x01 or 0x02, so 0xFE is
    // sent as FD 01 and only the real start and end bytes remain as FE and FF.
    if (b >= 0xFD) {
      frame.push_back(0xFD);
      frame.push_back(static_cast<unsigned char>(b - 0xFD));
    } else {
      frame.push_back(b);
    }
  }
  frame.push_back(0xFF);
  return frame;
}

// The CRC covers address, SQC, MFL and field, computed before stuffing and without the start and
// end bytes.
Bytes BuildFrame(uint16_t address, uint8_t sqc, const Bytes& field) {
  Bytes body = {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address), sqc,
                static_cast<unsigned char>(field.size())};
  body.insert(body.end(), field.begin(), field.end());
  return BuildRawFrame(address, sqc, static_cast<uint8_t>(field.size()), field, Crc16(body));
}

std::vector<Frame> SplitFrames(const Bytes& wire) {
  std::vector<Frame> frames;
  size_t i = 0;
  while (i < wire.size()) {
    if (wire[i] != 0xFE) {
      ADD_FAILURE() << "written bytes do not start a frame at " << i << ": " << ToHex(wire);
      return frames;
    }
    Bytes body;
    // Destuffs up to the next 0xFF; a 0xFD escape turns the byte after it back into 0xFD plus that
    // byte.
    size_t j = i + 1;
    for (; j < wire.size() && wire[j] != 0xFF; ++j) {
      if (wire[j] == 0xFD && j + 1 < wire.size()) {
        body.push_back(static_cast<unsigned char>(0xFD + wire[++j]));
      } else {
        body.push_back(wire[j]);
      }
    }
    // A body needs two address bytes, SQC, MFL and two CRC bytes, six in all, and MFL must equal
    // the field length. The failure is non-fatal, so the frames parsed so far are still returned.
    if (j >= wire.size() || body.size() < 6 || body[3] + 6u != body.size()) {
      ADD_FAILURE() << "malformed frame written: " << ToHex(wire);
      return frames;
    }
    const uint16_t crc = static_cast<uint16_t>((body[body.size() - 2] << 8) | body.back());
    EXPECT_EQ(Crc16(body.data(), body.size() - 2), crc) << ToHex(wire);
    Frame f;
    f.address = static_cast<uint16_t>((body[0] << 8) | body[1]);
    f.sqc = body[2];
    f.field.assign(body.begin() + 4, body.end() - 2);
    frames.push_back(f);
    i = j + 1;
  }
  return frames;
}

std::vector<std::string> FieldsHex(const Bytes& wire) {
  std::vector<std::string> out;
  for (const Frame& f : SplitFrames(wire)) out.push_back(ToHex(f.field));
  return out;
}

CFakePort::CFakePort(CUECP_Decoder* decoder) : m_decoder(decoder) {
  m_config.SetKind(CRDSPortConfig::kKindTCP);
  m_config.SetComMode(2);
}

void CFakePort::ChangeBaudrate() {
  ++m_changes;
  // Records the byte count at the latest change, so a test can tell which output was written
  // before the switch.
  if (m_conn != nullptr) m_writtenAtChange = m_conn->WrittenCount();
}

CFakeConn::CFakeConn(CFakePort* port) : CUECP_PortConn(port, CThread::eSTACK_128K) {
  // Registers itself so ChangeBaudrate can reach WrittenCount.
  port->m_conn = this;
}

// Stops the connection's thread before the recorded writes are destroyed.
CFakeConn::~CFakeConn() { StopAndWait(); }

bool CFakeConn::WriteRaw(const unsigned char* data, uint32_t length) {
  // With m_failWrites set, the write is reported as failed and nothing is kept.
  if (m_failWrites) return false;
  m_writes.emplace_back(data, data + length);
  return true;
}

Bytes CFakeConn::TakeWritten() {
  Bytes all;
  for (const Bytes& w : m_writes) all.insert(all.end(), w.begin(), w.end());
  // Clearing here means each call returns only what was written since the previous call.
  m_writes.clear();
  return all;
}

size_t CFakeConn::WrittenCount() const {
  size_t n = 0;
  for (const Bytes& w : m_writes) n += w.size();
  return n;
}

namespace {
std::string ElementHex(const CUECP_Element& e) {
  return ToHex(Bytes(e.GetData(), e.GetData() + e.GetCount()));
}
}  // namespace

bool CRecordingDecoder::OnPI(CUECP_PortConn*, const CUECP_Element& element) {
  m_seen.push_back(ElementHex(element));
  return true;
}

bool CRecordingDecoder::OnPS(CUECP_PortConn*, const CUECP_Element& element) {
  m_seen.push_back(ElementHex(element));
  return true;
}

bool CRecordingDecoder::OnDI(CUECP_PortConn* conn, const CUECP_Element& element) {
  m_seen.push_back(ElementHex(element));
  // Echoes the element's second and third bytes with 0x07 in an answer under MEC 0x04.
  const unsigned char data[3] = {element[1], element[2], 0x07};
  return SendAnswer(conn, 0x04, data, 3);
}

bool CRecordingDecoder::OnPTY(CUECP_PortConn* conn, const CUECP_Element& element) {
  m_seen.push_back(ElementHex(element));
  // Refuses every PTY element with an out-of-range acknowledgment and reports failure to the
  // caller.
  conn->Reply(kAckOutOfRange, "test refusal", -1, false);
  return false;
}

bool CRecordingDecoder::OnTDC(CUECP_PortConn* conn, const CUECP_Element& element) {
  m_seen.push_back(ElementHex(element));
  if (m_tdcAnswerBytes == 0) return true;
  // The data is one byte shorter than m_tdcAnswerBytes: a value of 5 sends four 0xAB bytes under
  // MEC 0x26.
  Bytes answer(m_tdcAnswerBytes - 1, 0xAB);
  return SendAnswer(conn, 0x26, answer.data(), static_cast<int32_t>(answer.size()));
}

bool CRecordingDecoder::OnTA_TP(CUECP_PortConn* conn, const CUECP_Element& element) {
  m_seen.push_back(ElementHex(element));
  CRDSEncoderConfig::PSNIterator it = GetProgrammes(element);
  if (it.AtEnd()) return ReplyNotFound(conn, it);
  return true;
}

bool CRecordingDecoder::OnMS(CUECP_PortConn* conn, const CUECP_Element& element) {
  m_seen.push_back(ElementHex(element));
  conn->SuppressAcknowledgment();
  return true;
}

bool CRecordingDecoder::AnswerPS(CUECP_PortConn* conn, const CUECP_Element& request,
                                 const UECP_MECInfo*) {
  m_seen.push_back("request " + ElementHex(request));
  // The request must pass the length check for 3 bytes. Each programme that matches then gets its
  // own 8-byte PS answer under MEC 0x02.
  if (!CheckRequestLength(conn, request, 3)) return false;
  CRDSEncoderConfig::PSNIterator it = GetProgrammes(request);
  if (it.AtEnd()) return ReplyNotFound(conn, it);
  for (; !it.AtEnd(); it.Next()) {
    (void)SendAnswerDSNPSN(conn, 0x02, it, it.GetProgramme()->m_ps, 8);  // logged when refused
  }
  return true;
}

bool CRecordingDecoder::AnswerPI(CUECP_PortConn* conn, const CUECP_Element& request,
                                 const UECP_MECInfo*) {
  m_seen.push_back("request " + ElementHex(request));
  if (!CheckRequestLength(conn, request, 3)) return false;
  // Answers with the request's second and third bytes and a fixed 0x12 0x34.
  const unsigned char data[4] = {request[1], request[2], 0x12, 0x34};
  return SendAnswer(conn, 0x01, data, 4);
}

CFakeBoard::CFakeBoard() { m_config.m_decoder = &m_decoder; }

CFakeBoard::~CFakeBoard() = default;

void CFakeBoard::ClearProgrammes() {
  CCritSecLock lock(m_config.GetLock());
  for (CRDSDataSet& dataSet : m_config.m_dataSets) dataSet.m_programmes.clear();
}

CRDSProgramme* CFakeBoard::AddProgramme(uint32_t dsn, uint8_t psn) {
  CCritSecLock lock(m_config.GetLock());
  auto programme = std::make_unique<CRDSProgramme>(psn);
  CRDSProgramme* raw = programme.get();
  // dsn counts from 1, so dsn 1 fills m_dataSets[0]. The returned pointer stays valid while the
  // programme stays in the list, because the vector holds unique_ptr and reallocation does not
  // move the programme.
  m_config.m_dataSets[dsn - 1].m_programmes.push_back(std::move(programme));
  return raw;
}

}  // namespace uecptest
