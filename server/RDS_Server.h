// CRDS_Server: the one server thread of the process. It finds the boards of both driver
// families and runs one CRDS_Board per board, opens the optional debug port, keeps the marker
// block that tells the control server this server runs, and answers local clients on the
// server's pipe (identity, boards, folders, stop) until it is asked to stop; then it stops and
// deletes everything below it: the boards, the pipe, the marker block and the debug port.
//
// Pipe requests are CMessageClient messages: byte 0 the header, byte 1 the request code, then
// the payload; integers little-endian. The pipe's threads only queue what they receive; the
// server thread answers, one request per wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/ProgramMain.h"
#include "zklib/BufferBase.h"
#include "zklib/Buffer_Queue.h"
#include "zklib/Condition.h"
#include "zklib/CriticalSection.h"
#include "zklib/Message.h"
#include "zklib/Thread.h"

class CRDS_Board;
class CServerPipe;
class CServerPipeConnection;
class CSharedMemoryBuffer;
class CTCPConnection_DebugPort;
class CTCPServer_DebugPort;

class CRDS_Server : public CThread {
 public:
  // Request codes of the pipe.
  static constexpr uint8_t kReqClearValue = 11;
  static constexpr uint8_t kReqIdentity = 12;
  static constexpr uint8_t kReqBoard = 13;
  static constexpr uint8_t kReqProductsDir = 14;
  static constexpr uint8_t kReqProcessId = 15;
  static constexpr uint8_t kReqEnableBoard = 16;
  static constexpr uint8_t kReqEnableBoard2 = 17;
  static constexpr uint8_t kReqSetValue = 18;
  static constexpr uint8_t kReqDropConnection = 19;
  static constexpr uint8_t kReqStop = 20;
  static constexpr uint8_t kReqLayout = 26;
  // Code of the generic reply to every request the server does not know.
  static constexpr uint16_t kGenericReplyCode = 1;

  static constexpr uint32_t kQueueBytes = 16384;
  // Ceiling of the pipe queue: a burst of the longest pipe messages may wait, no more.
  static constexpr uint32_t kPipeQueueMaxBytes = 256 * 1024;
  static constexpr uint32_t kWaitMs = 1000;
  static constexpr uint32_t kLayoutVersion = 2;
  static constexpr const char* kMarkerName = "ZORVIKVORNRDS_server";
  static constexpr uint32_t kMarkerBytes = 1024;
  // Settings walked for serial devices: "SERIAL_PORT", then "SERIAL_PORT0".."SERIAL_PORT99".
  static constexpr int kMaxSerialKeys = 100;

  // loadFile: the "--load" file every board loads (null or empty: none).
  explicit CRDS_Server(const char* loadFile);
  ~CRDS_Server() override;

  // Before Start.
  void SetSettings(const CSettingsMap& settings) { m_settings = settings; }
  void SetDebugPort(int port) { m_debugPort = port; }
  // The port the debug port listens on; 0 while it does not listen.
  uint16_t GetDebugPort() const;

  uint32_t RequestStop() override;

  // One debug frame for the debug port's clients; nothing without a debug server. Called on
  // the boards' sender threads; never blocks.
  void PushDebugFrame(uint32_t timeMs, uint32_t boardValue, const uint16_t group[4]);
  // The board whose serial text ("SN%08X") equals the text: SetDisabled(enable == 0) and true.
  bool EnableBoard(const std::string& serialText, uint8_t enable);
  CRDS_Board* FindBoardBySerial(const std::string& serialText);
  // "vornrds;Vorn RDS;" and the version as "%2.2d.%2.2d.%4.4d".
  static std::string GetIdentity();
  // The "PRODUCTS" setting; empty when absent.
  CBufferBase<unsigned char> GetProductsDir();
  // Clients of the debug port now taking frames; 0 without a debug server.
  uint32_t GetDebugConnectionCount();
  // The debug client at index (in connect order, counted as the count counts them); null beyond
  // the end or without a debug server. The debug server's own LockDebugConnections keeps it alive.
  CTCPConnection_DebugPort* GetDebugConnection(uint32_t index);
  // Asks the running server to stop through its pipe, without waiting for an answer.
  static void SendStopRequest();

  // The serial-device entries of the settings, in the order the boards get them.
  static std::vector<std::string> GetSerialDevices(const CSettingsMap& settings);

  // Boards listed now (the list changes only while the server starts and stops).
  uint32_t GetBoardCount();
  CRDS_Board* GetBoard(uint32_t index);
  // The boards, the pipe and the marker block are up.
  bool IsServing() const { return m_serving.load(); }

 protected:
  uint32_t ThreadEntry() override;

 private:
  // Pipe callbacks, on the pipe's threads.
  void OnPipeConnected(CServerPipeConnection* connection);
  void OnPipeData(CServerPipeConnection* connection, const CBufferBase<unsigned char>& bytes);
  void OnPipeClosed(CServerPipeConnection* connection);
  void SendCloseNotice(CServerPipeConnection* connection);
  // Queues a message with a reference on its connection; the reference goes back when the
  // message cannot be queued.
  void QueuePipeMessage(const CMessage& message, CServerPipeConnection* connection);
  void WakeServer();

  void StartBoards();
  void HandlePipeEntry(const CBufferBase<unsigned char>& raw);
  void HandleRequest(CServerPipeConnection* connection, const CMessage& message);
  void Answer(CServerPipeConnection* connection, uint8_t code, const unsigned char* data,
              uint32_t size);
  void DrainDebugFrames();
  void StopSequence();

  CCondition m_condition;
  CSettingsMap m_settings;
  CCriticalSection m_boardLock;  // the list; never held while a board is joined
  CBufferBase<CRDS_Board*> m_boards;
  CSharedMemoryBuffer* m_marker = nullptr;
  std::atomic<bool> m_clientKnowsLayout{false};
  bool m_layoutWarningGiven = false;
  CServerPipe* m_pipe = nullptr;
  CBuffer_Queue m_pipeQueue;
  std::string m_loadFile;
  int m_debugPort = 0;
  std::atomic<CTCPServer_DebugPort*> m_debugServer{nullptr};
  CBuffer_Queue m_debugQueue;
  std::atomic<bool> m_debugWakes{false};
  std::atomic<bool> m_serving{false};
};
