// What the fuzz targets share: a UECP rig (model, generator, decoder, one connection of a TCP
// port, no transport) with a fixed clock, and the checks every frame the encoder writes must
// pass. A failed check aborts, which libFuzzer reports as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_PortConn.h"

namespace zfuzz {

using Bytes = std::vector<unsigned char>;

// Aborts with the text when the condition does not hold.
void Check(bool condition, const char* what);

// The UECP CRC (polynomial 0x1021, start 0xFFFF, inverted), bit by bit, independent of the
// frame layer's own.
uint16_t Crc16(const unsigned char* data, size_t count);
// A frame as a peer writes it: FE, stuffed address, SQC, MFL, field and CRC, FF.
Bytes BuildFrame(uint16_t address, uint8_t sqc, const unsigned char* field, size_t size);
// Every frame in what the encoder wrote: starts and ends with its delimiters, nothing between
// frames, no delimiter inside, stuffing only of FD/FE/FF, MFL equal to the field's length and
// a right CRC.
void CheckWrittenFrames(const Bytes& written);

// A clock that stands still unless a target moves it.
class CFixedClock : public CRDSClockSource {
 public:
  uint64_t GetTickMs() const override { return m_tickMs; }
  int64_t GetUnixTimeUs() const override { return m_unixUs; }
  uint64_t m_tickMs = 1000000;
  int64_t m_unixUs = 1765000000000000;  // December 2025
};

class CFuzzPort : public CUECP_PortOwner {
 public:
  explicit CFuzzPort(CUECP_Decoder* decoder) : m_decoder(decoder) {
    m_config.SetKind(CRDSPortConfig::kKindTCP);
  }
  CRDSPortConfig* GetConfig() override { return &m_config; }
  CUECP_Decoder* GetDecoder() override { return m_decoder; }
  std::string GetDescription() override { return m_config.GetDescription(); }
  void ConfirmBaudrate() override {}
  void ChangeBaudrate() override {}
  CRDSPortConfig m_config;
  CUECP_Decoder* m_decoder;
};

// A connection without a transport: what it writes is kept.
class CFuzzConn : public CUECP_PortConn {
 public:
  explicit CFuzzConn(CFuzzPort* port) : CUECP_PortConn(port, CThread::eSTACK_128K) {}
  ~CFuzzConn() override { StopAndWait(); }
  bool WriteRaw(const unsigned char* data, uint32_t length) override {
    m_written.insert(m_written.end(), data, data + length);
    return true;
  }
  Bytes m_written;

 protected:
  uint32_t ThreadEntry() override { return 0; }
};

// One board's UECP path, communication mode 2, with a fixed clock.
struct CUecpRig {
  CUecpRig();
  ~CUecpRig();
  // The port's answer options and mode from one byte of the input.
  void Configure(uint8_t selector);
  // Generates groups and checks each carries its PI where it must.
  void RunGenerator(int groups);

  CFixedClock m_clock;
  CRDSEncoderConfig m_config{nullptr, nullptr};
  std::unique_ptr<CRDSGroupGenerator> m_generator;
  std::unique_ptr<CUECP_Decoder> m_decoder;
  std::unique_ptr<CFuzzPort> m_port;
  std::unique_ptr<CFuzzConn> m_conn;
};

// Quiet logging for the targets (the log writer would otherwise dominate every run).
void QuietLogs();

}  // namespace zfuzz
