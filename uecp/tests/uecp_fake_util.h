// Test helpers for the UECP frame layer and decoder: frames built by hand (CRC and stuffing
// computed here, independently of the code under test), a port stand-in with a real port
// configuration, and a connection that captures what it writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rds/RDSEncoderConfig.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_PortConn.h"

namespace uecptest {

using Bytes = std::vector<unsigned char>;

// "FE 00 01" (spaces optional) -> bytes.
Bytes Hex(const std::string& text);
// Bytes -> "FE 00 01".
std::string ToHex(const Bytes& bytes);
Bytes Concat(std::initializer_list<Bytes> parts);

// CRC-16/GENIBUS, bit by bit.
uint16_t Crc16(const unsigned char* data, size_t count);
inline uint16_t Crc16(const Bytes& data) { return Crc16(data.data(), data.size()); }

// A whole frame: FE, stuffed(address, SQC, MFL, field, CRC), FF.
Bytes BuildFrame(uint16_t address, uint8_t sqc, const Bytes& field);
// The same with the field length given (for frames with a wrong MFL) and the CRC given.
Bytes BuildRawFrame(uint16_t address, uint8_t sqc, uint8_t mfl, const Bytes& field, uint16_t crc);

// One frame read back from written bytes.
struct Frame {
  uint16_t address = 0;
  uint8_t sqc = 0;
  Bytes field;
};
// Splits written bytes into frames, unstuffing them and checking length and CRC (a malformed
// frame is a test failure).
std::vector<Frame> SplitFrames(const Bytes& wire);
// The message fields of SplitFrames, each as hex text.
std::vector<std::string> FieldsHex(const Bytes& wire);

// The port a connection belongs to: a real port configuration (TCP kind, so it describes
// itself "TCP:0.0.0.0:3005") and the board's decoder; records the frame layer's calls.
class CFakePort : public CUECP_PortOwner {
 public:
  explicit CFakePort(CUECP_Decoder* decoder);
  CRDSPortConfig* GetConfig() override { return &m_config; }
  CUECP_Decoder* GetDecoder() override { return m_decoder; }
  std::string GetDescription() override { return m_config.GetDescription(); }
  void ConfirmBaudrate() override { ++m_confirms; }
  void ChangeBaudrate() override;

  CRDSPortConfig m_config;
  CUECP_Decoder* m_decoder;
  int m_confirms = 0;
  int m_changes = 0;
  // Bytes written by the connection below when ChangeBaudrate was last called (set by the
  // test through m_conn).
  size_t m_writtenAtChange = 0;
  class CFakeConn* m_conn = nullptr;
};

// A connection without a transport: WriteRaw appends to m_written (one entry per call).
class CFakeConn : public CUECP_PortConn {
 public:
  explicit CFakeConn(CFakePort* port);
  ~CFakeConn() override;
  bool WriteRaw(const unsigned char* data, uint32_t length) override;
  void OnIdle(int32_t minutes) override { m_idleCalls.push_back(minutes); }

  // Feeds bytes; returns ReceiveBuffer's result.
  bool Feed(const Bytes& bytes) { return ReceiveBuffer(bytes.data(), uint32_t(bytes.size())); }
  // All bytes written so far, then forgotten.
  Bytes TakeWritten();
  size_t WrittenCount() const;

  std::vector<Bytes> m_writes;
  std::vector<int32_t> m_idleCalls;
  bool m_failWrites = false;

 protected:
  uint32_t ThreadEntry() override { return 0; }
};

// A decoder whose handlers for a few elements record what they get; the rest stay as built.
//   OnPI: accepted, no answer.           OnDI: accepted, queues the answer 04 <dsn> <psn> 07.
//   OnPTY: refused with 6 "test refusal". OnPS: accepted, no answer.
//   OnTDC: accepted, queues `m_tdcAnswerBytes` bytes of answer (0 = none).
//   OnTA_TP: walks the programmes; nothing found -> ReplyNotFound.
//   OnMS: accepted, asks for no positive acknowledgment.
//   AnswerPS: one answer 02 dsn psn + PS per addressed programme (ReplyNotFound when none).
//   AnswerPI: needs DSN and PSN in the request (CheckRequestLength 3), answers 01 dsn psn 12 34.
class CRecordingDecoder : public CUECP_Decoder {
 public:
  explicit CRecordingDecoder(CRDSEncoderConfig* config) : CUECP_Decoder(config, nullptr) {}
  bool OnPI(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnPS(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnDI(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnPTY(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnTDC(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnTA_TP(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnMS(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool AnswerPS(CUECP_PortConn* conn, const CUECP_Element& request,
                const UECP_MECInfo* row) override;
  bool AnswerPI(CUECP_PortConn* conn, const CUECP_Element& request,
                const UECP_MECInfo* row) override;

  // Every element a recording handler saw, as hex.
  std::vector<std::string> m_seen;
  uint32_t m_tdcAnswerBytes = 0;
};

// Configuration, decoder, port and connection of one board, wired together; communication
// mode 2 unless the test changes it.
struct CFakeBoard {
  CFakeBoard();
  ~CFakeBoard();
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CRecordingDecoder m_decoder{&m_config};
  CFakePort m_port{&m_decoder};
  CFakeConn m_conn{&m_port};
  // Every data set starts with programme PSN 1; this empties them all.
  void ClearProgrammes();
  // Adds a programme with that PSN to data set dsn (1..16).
  CRDSProgramme* AddProgramme(uint32_t dsn, uint8_t psn);
};

}  // namespace uecptest
