/*
 * Builds UECP frames for tests without using the encoder's own frame layer. UecpCrc computes a
 * bitwise CCITT-style CRC over an unstuffed body. UecpFrame assembles address, sequence counter,
 * length and field, and appends that CRC high byte first. It then byte-stuffs everything between
 * the FE start byte and the FF stop byte.
 */
#include "uecp_frame_util.h"

uint16_t UecpCrc(const std::vector<unsigned char>& data) {
  uint16_t crc = 0xFFFF;
  for (unsigned char byte : data) {
    // The byte enters the high half, so bits are taken most significant first.
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return static_cast<uint16_t>(~crc);
}

std::vector<unsigned char> UecpFrame(uint8_t sqc, const std::vector<unsigned char>& field,
                                     uint16_t address) {
  // Address goes high byte first; the length byte is field.size() truncated to eight bits.
  std::vector<unsigned char> body = {static_cast<unsigned char>(address >> 8),
                                     static_cast<unsigned char>(address), sqc,
                                     static_cast<unsigned char>(field.size())};
  body.insert(body.end(), field.begin(), field.end());
  // The CRC covers the unstuffed body, so it is computed before any escaping.
  const uint16_t crc = UecpCrc(body);
  body.push_back(static_cast<unsigned char>(crc >> 8));
  body.push_back(static_cast<unsigned char>(crc));
  std::vector<unsigned char> frame = {0xFE};
  for (unsigned char b : body) {
    // Example: 0xFE becomes FD 01, so FE and FF appear only as frame delimiters.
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
