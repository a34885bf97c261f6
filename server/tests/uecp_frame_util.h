// UECP frames as a peer writes them (IEC 62106 UECP frame format), built here independently
// of the encoder's own frame layer.
#pragma once

#include <cstdint>
#include <vector>

// CRC of the frame, bit by bit: polynomial 0x1021, start 0xFFFF, inverted.
uint16_t UecpCrc(const std::vector<unsigned char>& data);

// FE, address, sequence counter, field length, field and CRC with FD/FE/FF stuffed as
// FD 00/01/02, then FF. Address 0 reaches every encoder.
std::vector<unsigned char> UecpFrame(uint8_t sqc, const std::vector<unsigned char>& field,
                                     uint16_t address = 0);
