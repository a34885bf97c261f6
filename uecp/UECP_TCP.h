// A UECP port listening on TCP: one connection with its own receiving thread per accepted
// client, at most the configured MaxConnections of them.
#pragma once

#include <cstdint>

#include "uecp/UECP_Port.h"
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

  bool WriteRaw(const unsigned char* data, uint32_t length) override;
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

class CUECP_TCP : public CUECP_Port {
 public:
  CUECP_TCP(CRDSPortConfig* config, CUECP_Decoder* decoder);
  ~CUECP_TCP() override;

  // Closes an open listener (dropping its clients), then listens on the configured address.
  bool Start() override;
  // The socket is closed only here, after the thread has been joined: the thread creates and
  // binds it, which must not race with a close. The stop wakes the thread at once.
  void Wait() override;
  CUECP_PortConn* CreateConnection() override;
  // A network port has no line speed to change or revert.
  void ChangeBaudrate() override {}
  void RevertBaudrate() override {}
  // A connection for an accepted client.
  virtual CUECP_PortConn* CreateSocketConnection(CSocket* client);
  // Runs every connection's idle check; connections whose client has gone are unlinked and
  // deleted (joined with no lock held).
  void PurgeConnections();
  // The port the listener is bound to; 0 while it is not.
  uint16_t GetBoundPort() const { return m_socket.GetBoundPort(); }

 protected:
  uint32_t ThreadEntry() override;

 private:
  void HandleClient(CSocket* client);

  CSocket m_socket;
  CIPProto_TCP m_protocol;
  CIPv4 m_local;  // the configured endpoint, copied at Start
};
