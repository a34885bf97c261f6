/*
 * Walks the decoder's port slots in order and yields the ports that a port number selects relative
 * to the requesting connection. Next resumes after the last match and starts over once the slots
 * run out.
 */
#include "uecp/UECP_PortIterator.h"

#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_Port.h"
#include "uecp/UECP_PortConn.h"

namespace {
constexpr uint32_t kAllButRequester = 254;
constexpr uint32_t kAll = 255;
}  // namespace

CUECP_PortIterator::CUECP_PortIterator(CUECP_Decoder* decoder, uint32_t portNumber,
                                       CUECP_PortConn* requester)
    : m_decoder(decoder), m_portNumber(portNumber), m_requester(requester) {}

// Port number 0 selects the requester's own port, 1..kPortCount the single slot numbered from 1,
// 254 every port but the requester's, and 255 all ports; any other number selects none. Empty
// slots never match.
bool CUECP_PortIterator::Matches(int32_t slot, CUECP_Port* port) const {
  if (port == nullptr) return false;
  // Without a requester, asking is null: number 0 then matches nothing, and 254 matches every
  // occupied slot.
  const CUECP_PortOwner* asking = m_requester != nullptr ? m_requester->GetPort() : nullptr;
  const CUECP_PortOwner* owner = port;
  if (m_portNumber == 0) return owner == asking;
  if (m_portNumber <= CUECP_Decoder::kPortCount)
    return static_cast<uint32_t>(slot) == m_portNumber - 1;
  if (m_portNumber == kAllButRequester) return owner != asking;
  return m_portNumber == kAll;
}

CUECP_Port* CUECP_PortIterator::Next() {
  if (m_decoder == nullptr) return nullptr;
  for (int32_t slot = m_position + 1; slot < static_cast<int32_t>(CUECP_Decoder::kPortCount);
       ++slot) {
    CUECP_Port* port = m_decoder->GetPort(static_cast<uint32_t>(slot));
    if (Matches(slot, port)) {
      m_position = slot;
      return port;
    }
  }
  // Back to -1, so the next call starts again at slot 0.
  m_position = -1;
  return nullptr;
}
