// A UECP peer on loopback for the element tests: one TCP connection to a board's port, one frame
// out, one frame back.
#pragma once

#include <cstdint>
#include <vector>

#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Socket.h"

namespace uecptest {

// 127.0.0.1 with the port (0: any free one, for a port that binds and reports it).
CIPv4 LoopbackAddress(uint16_t port);

class CUecpClient {
 public:
  static constexpr uint32_t kDeadlineMs = 10000;
  explicit CUecpClient(uint16_t port);
  ~CUecpClient();
  CUecpClient(const CUecpClient&) = delete;
  CUecpClient& operator=(const CUecpClient&) = delete;
  bool Connect();
  // Sends the bytes and returns what comes back up to the end of one frame (empty when nothing
  // whole came before the deadline).
  std::vector<unsigned char> Exchange(const std::vector<unsigned char>& frame);

 private:
  CIPv4 m_endpoint;
  CIPProto_TCP m_tcp;
  CSocket m_socket;
};

}  // namespace uecptest
