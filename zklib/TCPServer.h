// A threaded TCP server: CTCPServer listens on one endpoint in its own thread, accepts clients
// and gives each a CTCPConnection thread made by the concrete server's CreateConnection.
// CTCPConnectionText assembles the received bytes into text lines.
//
// Usage: derive from CTCPServer and CTCPConnection (or CTCPConnectionText), implement
// CreateConnection and ReadCb (or LineCb), call StartListening; RequestStop + Wait (or the
// destructor) stop the server and every connection. As with every CThread, each subclass that
// overrides a callback calls Wait() (server) or StopAndWait() (connection) first in its own
// destructor, so that no callback runs on a half-destroyed object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zklib/BufferBase.h"
#include "zklib/CriticalSection.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Socket.h"
#include "zklib/Thread.h"

class CTCPConnection;

class CTCPServer : public CThread {
 public:
  CTCPServer();
  ~CTCPServer() override;

  // Listens on the any address and `port` ("CTCPServer::StartListening: Can not set local
  // port" for port 0).
  bool StartListening(uint16_t port);
  // Listens on `endpoint` (IPv4 only). A running server is stopped first: its connections
  // are stopped and joined, then the new socket listens.
  bool StartListening(const CIPbase& endpoint);

  // Joins the accept loop and every connection (a stop is requested first).
  void Wait() override;
  // Stops every connection (closing its socket) and the accept loop.
  uint32_t RequestStop() override;
  bool IsStopRequested() const override;
  bool IsListening() const;

  // Lets a subclass refuse a client before a connection is made; the base accepts all.
  virtual bool AcceptClient(CSocket* accepted);
  // Builds the connection around the accepted socket (the connection owns it from then on);
  // null refuses the client.
  virtual CTCPConnection* CreateConnection(CSocket* accepted) = 0;
  // Takes a connection off the list (nothing deleted); called by the connection's destructor.
  void RemoveConnection(CTCPConnection* connection);

  uint32_t GetConnectionCount();
  // The port actually listened on (after listening on port 0, the one the system chose).
  uint16_t GetLocalPort() const { return m_socket.GetBoundPort(); }
  const CIPv4& GetEndpoint() const { return m_endpoint; }

 protected:
  // The accept loop.
  uint32_t ThreadEntry() override;

 private:
  class CAcceptThread;

  // Deletes the connections whose thread has ended.
  void Reap();
  void StopConnections();
  void JoinConnections();
  bool PauseAfterFailure();

  CIPv4 m_endpoint;
  CIPProto_TCP m_protocol;
  CSocket m_socket;
  CCriticalSection m_connectionLock;
  CBufferBase<CTCPConnection*> m_connections;
  // A CThread runs once; the accept loop gets a fresh thread object per StartListening.
  std::unique_ptr<CAcceptThread> m_acceptThread;
  std::mutex m_stopLock;
  std::condition_variable m_stopCv;
  std::atomic<bool> m_stop{false};
};

class CTCPConnection : public CThread {
 public:
  CTCPConnection(CTCPServer* server, CSocket* accepted);
  // Joins the thread, leaves the server's list and deletes the socket. A subclass with
  // members its callbacks use calls StopAndWait() first in its own destructor.
  ~CTCPConnection() override;

  // Also closes the socket, which unblocks a pending receive.
  uint32_t RequestStop() override;
  // Stop flag set, no socket, or socket closed.
  bool IsStopRequested() const override;
  // Starts the thread; true when it runs.
  virtual bool StartConnection();

  [[nodiscard]] bool Send(const CBufferBase<unsigned char>& buffer);
  CSocket* GetSocket() const { return m_socket; }
  CTCPServer* GetServer() const { return m_server; }

 protected:
  uint32_t ThreadEntry() override;
  // Receives and handles data; false ends the connection.
  virtual bool ReadCb() = 0;
  virtual void ConnectCb() {}
  virtual void DisconnectCb() {}
  void CloseSocket();

 private:
  CTCPServer* m_server;
  CSocket* m_socket;
};

class CTCPConnectionText : public CTCPConnection {
 public:
  // Longest line kept; a longer one is dropped (logged) up to its end byte.
  static constexpr uint32_t kMaxLineBytes = 64 * 1024;

  CTCPConnectionText(CTCPServer* server, CSocket* accepted, uint8_t endByte1, uint8_t endByte2,
                     bool stripEndBytes);

  // Sends the text's bytes (no terminator). An empty text sends nothing and returns whether
  // the socket is usable.
  [[nodiscard]] bool SendText(const char* text);

 protected:
  // Splits the received bytes into lines and hands each to LineCb.
  bool ReadCb() override;
  // One complete line (with its end byte unless stripping is on).
  virtual void LineCb(const std::string& line) = 0;
  // A line longer than kMaxLineBytes was dropped; `length` bytes were discarded with it.
  virtual void LineDroppedCb(uint64_t length) { (void)length; }

  // Feeds received bytes through the line splitter (ReadCb's work, open to tests).
  void ProcessBytes(const unsigned char* data, uint32_t count);

 private:
  void Deliver(bool withEndByte, uint8_t endByte);

  CBufferBase<unsigned char> m_receive;
  std::string m_line;
  uint8_t m_endByte1;
  uint8_t m_endByte2;
  bool m_strip;
  bool m_lastWasEnd1 = false;
  bool m_dropping = false;  // the current line passed the limit
  uint64_t m_droppedBytes = 0;
};
