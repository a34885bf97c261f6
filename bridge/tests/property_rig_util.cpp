/*
 * Implements the property-test helpers: a hex parser for test bytes, a config that counts change
 * notifications before passing them on, a decoder whose link records commands and answers them
 * from a table, an XML round trip of the model through tinyxml2, and a UECP client that frames
 * fields over TCP. The recording decoder's lines and answers are shared between threads under
 * m_lock. The UECP client keeps its received bytes between calls, so ReadField takes one frame at
 * a time and leaves later bytes for the next call; Connect must succeed before Send or Exchange.
 */
#include "bridge/tests/property_rig_util.h"

#include <tinyxml2.h>

#include <cctype>
#include <future>

#include "zklib/BufferBase.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"

namespace propertytest {

Bytes Hex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    // Any non-hex character is skipped, so spaces or any other separators between digits are
    // allowed.
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    // Digits pair up as high then low nibble: "4E" gives 4 << 4 | 14 = 0x4E; a lone last digit is
    // never written.
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<unsigned char>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

void CCountingConfig::OnGlobalChanged() {
  // Counted first; the base handler still runs, so counting does not change what the model does.
  ++m_global;
  CRDSEncoderConfig::OnGlobalChanged();
}

void CCountingConfig::OnCurrentProgrammeChanged() {
  ++m_currentProgramme;
  CRDSEncoderConfig::OnCurrentProgrammeChanged();
}

// ---- Recording decoder ----

std::vector<std::string> CRecordingDecoderZK::Lines() const {
  // Returns a copy taken under the lock, so the test can inspect it while another thread records
  // commands.
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lines;
}

void CRecordingDecoderZK::ClearLines() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_lines.clear();
}

void CRecordingDecoderZK::SetAnswer(const std::string& command, const std::string& answer) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Entries are appended, not replaced: LinkSendCommand scans them all and the last matching one
  // wins.
  m_answers.emplace_back(command, answer);
}

bool CRecordingDecoderZK::LinkConnected() {
  return m_useLink ? CUECP_DecoderZK::LinkConnected() : m_connected;
}

int CRecordingDecoderZK::LinkSendCommand(const char* command, std::string* reply) {
  if (m_checkLocks) {
    // Both locks are re-entrant: only another thread can tell whether this one holds them.
    auto held = std::async(std::launch::async, [this] {
      const bool decoderFree = GetLock().TryEnter();
      if (decoderFree) GetLock().Leave();
      const bool configFree = GetConfig()->GetLock().TryEnter();
      if (configFree) GetConfig()->GetLock().Leave();
      return !decoderFree || !configFree;
    });
    // get() waits for the probe thread, so the command goes on only after the check has finished.
    if (held.get()) ++m_lockViolations;
  }
  if (m_useLink) return CUECP_DecoderZK::LinkSendCommand(command, reply);
  std::lock_guard<std::mutex> lock(m_lock);
  // Every command is recorded before its answer is looked up, also one whose empty answer makes
  // the send fail.
  m_lines.emplace_back(command);
  std::string answer = "OK";
  for (const auto& [line, text] : m_answers) {
    if (line == command) answer = text;
  }
  // An answer set to "" returns 0 and leaves reply untouched; otherwise reply gets the answer,
  // "OK" by default, and reply may be null.
  if (answer.empty()) return 0;
  if (reply != nullptr) *reply = answer;
  return 1;
}

// ---- Model file ----

std::string SaveModel(CRDSEncoderConfig& config) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* root = document.NewElement("rdsencoder");
  document.InsertEndChild(root);
  // The model writes its children under a root named rdsencoder, which LoadModel looks up by that
  // name.
  config.SaveXml(root);
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return printer.CStr();
}

bool LoadModel(const std::string& xml, CRDSEncoderConfig& config) {
  tinyxml2::XMLDocument document;
  // Text that does not parse gives false without touching config.
  if (document.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) return false;
  return config.LoadXml(document.FirstChildElement("rdsencoder"));
}

// ---- UECP peer ----

namespace {

// CRC of a UECP frame (IEC 62106 UECP): polynomial 0x1021, start 0xFFFF, inverted.
uint16_t Crc(const Bytes& data) {
  uint16_t crc = 0xFFFF;
  for (unsigned char byte : data) {
    // Each byte enters the top of the register and is shifted out most significant bit first.
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return static_cast<uint16_t>(~crc);
}

Bytes Frame(uint8_t sqc, const Bytes& field) {
  // Body before stuffing: two zero address bytes, the sequence counter, the field length, the
  // field, then the CRC high byte first.
  Bytes body = {0, 0, sqc, static_cast<unsigned char>(field.size())};
  body.insert(body.end(), field.begin(), field.end());
  const uint16_t crc = Crc(body);
  body.push_back(static_cast<unsigned char>(crc >> 8));
  body.push_back(static_cast<unsigned char>(crc));
  Bytes frame = {0xFE};
  for (unsigned char b : body) {
    // Bytes 0xFD to 0xFF are the escape and frame markers, so each goes out as 0xFD and its
    // offset: 0xFE as FD 01, 0xFF as FD 02, 0xFD as FD 00.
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

}  // namespace

bool CUecpClient::Connect(uint16_t port) {
  m_endpoint.SetLoopback();
  m_endpoint.SetPort(port);
  m_socket.SetEndpoint(&m_endpoint);
  m_socket.SetProtocol(&m_protocol);
  // A port reports its port number once it is bound, a moment before it listens: a connect
  // refused in that moment is tried again.
  const uint64_t deadline = GetTickMs() + 10000;
  for (;;) {
    if (m_socket.Create() && m_socket.Connect()) return true;
    // Closed before each retry so the next Create starts with a fresh socket.
    m_socket.Close();
    if (GetTickMs() > deadline) return false;
    CThread::Sleep(2);
  }
}

bool CUecpClient::Send(const Bytes& field) {
  // Counts 1 to 255 and never gives 0: from 0 it gives 1, and from 255 it gives 255 % 255 + 1 = 1.
  m_sqc = static_cast<uint8_t>(m_sqc % 255 + 1);
  const Bytes frame = Frame(m_sqc, field);
  CBufferBase<unsigned char> buffer;
  buffer.Append(frame.data(), static_cast<int>(frame.size()));
  return m_socket.Send(buffer);
}

Bytes CUecpClient::ReadField(uint32_t timeoutMs) {
  const uint64_t end = GetTickMs() + timeoutMs;
  for (;;) {
    // A whole frame in what has arrived: FE .. FF, unstuffed; address, SQC, MFL, field, CRC.
    const auto start = std::find(m_received.begin(), m_received.end(), 0xFE);
    const auto stop = std::find(start, m_received.end(), 0xFF);
    if (start != m_received.end() && stop != m_received.end()) {
      Bytes body;
      for (auto it = start + 1; it != stop; ++it) {
        // 0xFD followed by x restores 0xFD + x, undoing Frame's stuffing; an 0xFD right before the
        // 0xFF is kept as it is.
        if (*it == 0xFD && it + 1 != stop) {
          ++it;
          body.push_back(static_cast<unsigned char>(0xFD + *it));
        } else {
          body.push_back(*it);
        }
      }
      // Drops the frame and any bytes before its 0xFE; bytes after the 0xFF stay for the next
      // call.
      m_received.erase(m_received.begin(), stop + 1);
      // A body is MFL + 6 bytes (two address bytes, SQC, MFL, two CRC bytes): with a 2-byte field
      // body[3] is 2 and the size must be 8; anything else gives an empty field.
      if (body.size() < 6 || body[3] + 6u != body.size()) return {};
      return Bytes(body.begin() + 4, body.end() - 2);
    }
    const uint64_t now = GetTickMs();
    if (now >= end) return {};
    // No data within the time left loops back, so the deadline check above ends the wait.
    if (m_socket.WaitReadable(static_cast<uint32_t>(end - now)) <= 0) continue;
    CBufferBase<unsigned char> buffer;
    // A closed or failed socket ends the read at once with an empty field.
    if (m_socket.Recv(buffer, 4096) <= 0) return {};
    m_received.insert(m_received.end(), buffer.begin(), buffer.end());
  }
}

Bytes CUecpClient::Exchange(const Bytes& field, uint32_t timeoutMs) {
  if (!Send(field)) return {};
  return ReadField(timeoutMs);
}

}  // namespace propertytest
