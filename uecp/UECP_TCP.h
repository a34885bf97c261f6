// A UECP port listening on TCP: one connection with its own receiving thread per accepted
// client, at most the configured MaxConnections of them.
#pragma once

#include <cstdint>

#include "uecp/UECP_SocketPort.h"
#include "zklib/BufferBase.h"
#include "zklib/CriticalSection.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Socket.h"

class CUECP_TCP;

class CUECP_TCPConn : public CUECP_PortConn {
 public:
  static constexpr uint32_t kReceiveBytes = 100;

  // Takes ownership of the client socket (may be null); its endpoint is the client's address.
  CUECP_TCPConn(CUECP_TCP* port, CSocket* client);
  ~CUECP_TCPConn() override;

  [[nodiscard]] bool WriteRaw(const unsigned char* data, uint32_t length) override;
  // Also closes the client socket, which wakes the receive.
  uint32_t RequestStop() override;
  // Set once a stop was requested or the client socket is gone.
  bool IsStopRequested() const override;
  // The client socket exists and is open.
  virtual bool IsConnected() const;
  const CIPv4& GetAddress() const { return m_address; }

 protected:
  uint32_t ThreadEntry() override;

 private:
  CUECP_TCP* m_tcpPort;
  CSocket* m_client;
  CIPv4 m_address;
  CCriticalSection m_sendLock;
  CBufferBase<unsigned char> m_sendBuffer;  // under m_sendLock
  CBufferBase<unsigned char> m_receiveBuffer;
};

class CUECP_TCP : public CUECP_SocketPort {
 public:
  CUECP_TCP(CRDSPortConfig* config, CUECP_Decoder* decoder);
  ~CUECP_TCP() override;

  CUECP_PortConn* CreateConnection() override;
  // A connection for an accepted client.
  virtual CUECP_PortConn* CreateSocketConnection(CSocket* client);
  // Runs every connection's idle check; connections whose client has gone are unlinked and
  // deleted (joined with no lock held).
  void PurgeConnections();

 protected:
  uint32_t ThreadEntry() override;

 private:
  void HandleClient(CSocket* client);

  CIPProto_TCP m_protocol;
};
