// What the network ports (TCP, UDP) share: one socket on the configured endpoint, which the
// port thread creates and binds, and no line speed.
#pragma once

#include <cstdint>

#include "uecp/UECP_Port.h"
#include "zklib/IPAddress.h"
#include "zklib/Socket.h"

class CIPProto;

class CUECP_SocketPort : public CUECP_Port {
 public:
  // protocol: the subclass's framing object, which lives as long as the port.
  CUECP_SocketPort(CRDSPortConfig* config, CUECP_Decoder* decoder, CIPProto* protocol);
  ~CUECP_SocketPort() override;

  // Closes an open socket (dropping its connections), then starts on the configured address.
  bool Start() override;
  // The socket is closed only here, after the thread has been joined: the thread creates and
  // binds it, which must not race with a close.
  void Wait() override;
  // A network port has no line speed to change or revert.
  void ChangeBaudrate() override {}
  void RevertBaudrate() override {}
  // The port the socket is bound to; 0 while it is not.
  uint16_t GetBoundPort() const { return m_socket.GetBoundPort(); }

 protected:
  // Creates the socket, binds it and, for a listener, listens on it. Only the first failure
  // of a run is logged, so an address that stays taken does not flood the log; the caller
  // pauses (kSocketRetryMs) and tries again.
  bool OpenSocket(const char* owner, bool listen);
  static constexpr uint32_t kSocketRetryMs = 1000;
  bool m_reportSocketErrors = true;

  CSocket m_socket;
  CIPv4 m_local;  // the configured endpoint, copied at Start

 private:
  CIPProto* const m_protocol;
};
