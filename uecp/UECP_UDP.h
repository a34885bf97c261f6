// A UECP port on UDP: one connection per peer address, all fed by the port thread. A peer
// silent for a whole minute is dropped; its next datagram starts a new connection.
#pragma once

#include <cstdint>

#include "uecp/UECP_SocketPort.h"
#include "zklib/BufferBase.h"
#include "zklib/CriticalSection.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Socket.h"

class CUECP_UDP;

class CUECP_UDPConn : public CUECP_PortConn {
 public:
  explicit CUECP_UDPConn(CUECP_UDP* port);
  ~CUECP_UDPConn() override;
  [[nodiscard]] bool WriteRaw(const unsigned char* data, uint32_t length) override;
  CIPv4& GetPeer() { return m_peer; }
  const CIPv4& GetPeer() const { return m_peer; }

 protected:
  // The port thread feeds this connection; its own thread has nothing to do.
  uint32_t ThreadEntry() override { return 0; }

 private:
  CUECP_UDP* m_udpPort;
  CIPv4 m_peer;
};

class CUECP_UDP : public CUECP_SocketPort {
 public:
  CUECP_UDP(CRDSPortConfig* config, CUECP_Decoder* decoder);
  ~CUECP_UDP() override;

  CUECP_PortConn* CreateConnection() override;
  // Sends one frame to a peer from the port's socket.
  [[nodiscard]] virtual bool SendTo(const unsigned char* data, uint32_t length, const CIPbase& peer);

 protected:
  uint32_t ThreadEntry() override;

 private:
  // Hands a datagram to its peer's connection (made when new); fed outside the list lock.
  void Dispatch(const CBufferBase<unsigned char>& datagram, const CIPv4& source);
  // Drops connections that began a new whole minute of silence.
  void PurgeIdle();

  CIPProto_UDP m_protocol;
  CCriticalSection m_sendLock;
  CBufferBase<unsigned char> m_sendBuffer;  // under m_sendLock
};
