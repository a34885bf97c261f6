/*
 * Shared helpers for the fuzz targets. Check aborts the run with a message when a condition fails.
 * BuildFrame wraps a message field into a stuffed frame with a CRC, and CheckWrittenFrames undoes
 * that stuffing to check each frame the encoder writes. CUecpRig links a model, generator,
 * decoder, port and connection, and advances its clock as groups are generated.
 */
#include "fuzz_util.h"

#include <cstdio>
#include <cstdlib>

#include "zklib/Log.h"

namespace zfuzz {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// MSB first with polynomial 0x1021, starting from FFFF; the result is inverted.
uint16_t Crc16(const unsigned char* data, size_t count) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return static_cast<uint16_t>(~crc);
}

Bytes BuildFrame(uint16_t address, uint8_t sqc, const unsigned char* field, size_t size) {
  // The body is address high, address low, SQC and MFL, then the field and CRC. The CRC covers
  // everything before it.
  Bytes body = {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
                sqc, static_cast<unsigned char>(size)};
  body.insert(body.end(), field, field + size);
  const uint16_t crc = Crc16(body.data(), body.size());
  body.push_back(static_cast<unsigned char>(crc >> 8));
  body.push_back(static_cast<unsigned char>(crc));
  Bytes frame = {0xFE};
  for (unsigned char b : body) {
    // FD, FE and FF may appear only as markers, so each is sent as FD plus the byte minus FD. For
    // example, FE becomes FD 01.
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

void CheckWrittenFrames(const Bytes& written) {
  size_t i = 0;
  while (i < written.size()) {
    Check(written[i] == 0xFE, "a written frame starts with FE");
    Bytes body;
    ++i;
    bool ended = false;
    while (i < written.size()) {
      const unsigned char b = written[i++];
      if (b == 0xFF) {
        ended = true;
        break;
      }
      Check(b != 0xFE, "no FE inside a written frame");
      if (b == 0xFD) {
        Check(i < written.size() && written[i] <= 2, "FD is followed by 00, 01 or 02");
        body.push_back(static_cast<unsigned char>(0xFD + written[i++]));
      } else {
        body.push_back(b);
      }
    }
    Check(ended, "a written frame ends with FF");
    // Six bytes are the two address bytes, SQC, MFL and two CRC bytes, so an empty field still
    // gives six.
    Check(body.size() >= 6, "a written frame holds address, SQC, MFL and CRC");
    Check(body[3] + 6u == body.size(), "MFL is the length of the written message field");
    const uint16_t crc = Crc16(body.data(), body.size() - 2);
    Check(body[body.size() - 2] == (crc >> 8) && body.back() == (crc & 0xFF),
          "the CRC of a written frame is right");
  }
}

// The model holds raw pointers to the generator and decoder, so it must outlive both of them.
CUecpRig::CUecpRig() {
  m_generator = std::make_unique<CRDSGroupGenerator>(&m_config, &m_clock);
  m_decoder = std::make_unique<CUECP_Decoder>(&m_config, m_generator.get());
  m_config.m_generator = m_generator.get();
  m_config.m_decoder = m_decoder.get();
  m_port = std::make_unique<CFuzzPort>(m_decoder.get());
  m_port->m_config.SetComMode(2);
  m_conn = std::make_unique<CFuzzConn>(m_port.get());
  m_conn->Reset();
}

CUecpRig::~CUecpRig() {
  // The connection goes first while the decoder and model it reaches are still alive.
  m_conn.reset();
  m_config.m_decoder = nullptr;
  m_config.m_generator = nullptr;
}

void CUecpRig::Configure(uint8_t selector) {
  m_port->m_config.SetOptions(selector & 0x3F);
  // Mostly mode 2 (every element answered), now and then modes 0 and 1.
  const uint32_t mode = (selector >> 6) == 3 ? (selector & 1) : 2;
  m_port->m_config.SetComMode(mode);
}

void CUecpRig::RunGenerator(int groups) {
  CRDSGroup group;
  for (int i = 0; i < groups; ++i) {
    m_generator->GetNextGroup(group);
    // Each group moves the clock 87.6 ms in microseconds and 88 ms in ticks.
    m_clock.m_unixUs += 87600;
    m_clock.m_tickMs += 88;
  }
}

void QuietLogs() { g_LogVerbosity = -1; }

}  // namespace zfuzz
