// The walk over a decoder's port table by the UECP port byte that port commands carry:
// 0 = the port the request came from, 1..15 = that table slot (slot = byte - 1), 254 = every
// port but the asking one, 255 = every port; 16..253 address nothing. Run it under the
// decoder's port-table lock.
#pragma once

#include <cstdint>

class CUECP_Decoder;
class CUECP_Port;
class CUECP_PortConn;

class CUECP_PortIterator {
 public:
  // requester: the connection the request came from (may be null: then 0 and 254 treat no
  // port as the asking one).
  CUECP_PortIterator(CUECP_Decoder* decoder, uint32_t portNumber, CUECP_PortConn* requester);

  // The next addressed port, or null at the end; a call after the end walks again from the
  // first slot.
  CUECP_Port* Next();
  // Table slot of the last port returned; -1 before the first and after the end.
  int32_t GetPosition() const { return m_position; }
  uint32_t GetPortNumber() const { return m_portNumber; }

 private:
  bool Matches(int32_t slot, CUECP_Port* port) const;

  CUECP_Decoder* m_decoder;
  uint32_t m_portNumber;
  int32_t m_position = -1;
  CUECP_PortConn* m_requester;
};
