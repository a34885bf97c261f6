/*
 * Runs the process's server thread. It opens the optional debug port, creates and lists a
 * CRDS_Board for each board the PCI and VXB drivers report, starts the pipe and creates the marker
 * block, then loops answering queued pipe requests and forwarding debug frames. Pipe threads only
 * push messages into m_pipeQueue, each with a reference on its connection, and wake the condition;
 * the server thread pops one entry per pass, handles it and releases that reference. Board sender
 * threads push frames into m_debugQueue through PushDebugFrame, and the same loop drains them to
 * the debug server. StopSequence tears everything down in an order that keeps references balanced
 * and the debug server alive until no sender can push.
 */
#include "server/RDS_Server.h"

#include <cstring>
#include <map>

#include "server/DriverPCI.h"
#include "server/DriverVXB.h"
#include "server/RDS_Board.h"
#include "server/TCPServer_DebugPort.h"
#include "zklib/Log.h"
#include "zklib/ServerPipe.h"
#include "zklib/IPAddress.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/String.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"

namespace {

// Writes the lowest byte first, as the pipe answers expect; for example 0x00000102 becomes 02 01
// 00 00.
void AppendU32(CBufferBase<unsigned char>& out, uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  out.Append(bytes, 4);
}

}  // namespace

// The program body's server seam: the board server replaces the idle stand-in.
CThread* CreateServerThread(const SServerStartInfo& info) {
  // An empty load file becomes null, which the constructor stores as an empty string and
  // StartBoards turns back into null for the boards.
  auto* server = new CRDS_Server(info.loadFile.empty() ? nullptr : info.loadFile.c_str());
  server->SetSettings(info.settings);
  server->SetDebugPort(info.debugPort);
  return server;
}

CRDS_Server::CRDS_Server(const char* loadFile)
    : CThread(eSTACK_128K),
      m_pipeQueue(kQueueBytes, kPipeQueueMaxBytes),
      m_loadFile(loadFile != nullptr ? loadFile : ""),
      m_debugQueue(kQueueBytes) {}

CRDS_Server::~CRDS_Server() {
  // The body runs the stop sequence before it returns.
  StopAndWait();
}

// The flag is set before the broadcast, and the loop tests the flag under the condition's mutex
// before it waits, so the wake cannot fall between that test and the wait.
uint32_t CRDS_Server::RequestStop() {
  const uint32_t previous = CThread::RequestStop();
  WakeServer();
  return previous;
}

uint16_t CRDS_Server::GetDebugPort() const {
  const CTCPServer_DebugPort* debug = m_debugServer.load();
  return debug != nullptr ? debug->GetLocalPort() : 0;
}

// Holding the mutex puts the broadcast either before the server thread tests its queues or after
// it is already waiting, never between the two.
void CRDS_Server::WakeServer() {
  CMutex* mutex = m_condition.GetMutex();
  mutex->Lock();
  m_condition.Broadcast();
  mutex->Unlock();
}

// ---- Facilities --------------------------------------------------------------------------------

std::string CRDS_Server::GetIdentity() {
  // Each part is zero-padded; for example major 1, minor 2 and build 34 give "01.02.0034".
  return "vornrds;Vorn RDS;" +
         StrFormat("%2.2d.%2.2d.%4.4d", kVersionMajor, kVersionMinor, kVersionBuild);
}

CBufferBase<unsigned char> CRDS_Server::GetProductsDir() {
  CBufferBase<unsigned char> out;
  auto it = m_settings.find("PRODUCTS");
  if (it == m_settings.end()) {
    LogDebug("CRDS_Server No Procuts directory");
    return out;
  }
  // The text is copied without a trailing zero; a missing key gives an empty buffer, which
  // HandleRequest sends as an answer with no payload.
  out.Append(reinterpret_cast<const unsigned char*>(it->second.data()),
             static_cast<int>(it->second.size()));
  return out;
}

CRDS_Board* CRDS_Server::FindBoardBySerial(const std::string& serialText) {
  CCritSecLock lock(m_boardLock);
  for (CRDS_Board* board : m_boards)
    if (board->GetSerialText() == serialText) return board;
  return nullptr;
}

bool CRDS_Server::EnableBoard(const std::string& serialText, uint8_t enable) {
  CRDS_Board* board = FindBoardBySerial(serialText);
  if (board == nullptr) return false;
  // Any non-zero flag enables the board; only zero disables it.
  board->SetDisabled(enable == 0);
  return true;
}

uint32_t CRDS_Server::GetBoardCount() {
  CCritSecLock lock(m_boardLock);
  return m_boards.GetCount();
}

CRDS_Board* CRDS_Server::GetBoard(uint32_t index) {
  CCritSecLock lock(m_boardLock);
  // An index past the end gives null instead of reading beyond the list.
  return index < m_boards.GetCount() ? m_boards[index] : nullptr;
}

uint32_t CRDS_Server::GetDebugConnectionCount() {
  CTCPServer_DebugPort* debug = m_debugServer.load();
  return debug != nullptr ? debug->GetDebugConnectionCount() : 0;
}

CTCPConnection_DebugPort* CRDS_Server::GetDebugConnection(uint32_t index) {
  CTCPServer_DebugPort* debug = m_debugServer.load();
  return debug != nullptr ? debug->GetDebugConnection(index) : nullptr;
}

void CRDS_Server::PushDebugFrame(uint32_t timeMs, uint32_t boardValue, const uint16_t group[4]) {
  // This check and the queue let a sender thread hand off a frame without waiting for the network;
  // frames pushed while StopSequence runs are thrown away by its final Clear.
  if (m_debugServer.load() == nullptr) return;
  uint8_t frame[CTCPServer_DebugPort::kFrameBytes];
  CTCPServer_DebugPort::BuildFrame(timeMs, boardValue, group, frame);
  if (!m_debugQueue.PushBuffer(frame, sizeof frame, false, false)) {
    LogWarning("Can not send debug frame, queue full");
    return;
  }
  // Before the loop starts, and after StopSequence clears the flag, frames only wait in the queue,
  // because the loop's idle test ignores the debug queue while the flag is false.
  if (m_debugWakes.load()) WakeServer();
}

void CRDS_Server::SendStopRequest() {
  CPipeClient client;
  // If no server owns the pipe, the connect fails and nothing is sent.
  if (!client.Connect(kPipeName1, kPipeName2, kPipeName3)) return;
  CMessageClient request(kReqStop);
  // Without a server on the pipe there is nobody to stop: the request is dropped.
  (void)client.SendMessage(request);
}

std::vector<std::string> CRDS_Server::GetSerialDevices(const CSettingsMap& settings) {
  std::vector<std::string> devices;
  auto first = settings.find("SERIAL_PORT");
  if (first != settings.end()) devices.push_back(first->second);
  // The numbered keys start at 0. A gap at 0, 1 or 2 is stepped over, but the first gap after 2
  // ends the walk. For example, SERIAL_PORT0, 2, 3 and 5 give three devices: 4 is missing, and
  // since i > 2 the walk stops there.
  for (int i = 0; i < kMaxSerialKeys; ++i) {
    auto it = settings.find(StrFormat("SERIAL_PORT%d", i));
    if (it != settings.end()) {
      devices.push_back(it->second);
    } else if (i > 2) {
      break;
    }
  }
  return devices;
}

// ---- Pipe callbacks (pipe threads) -------------------------------------------------------------

void CRDS_Server::OnPipeConnected(CServerPipeConnection* connection) {
  // A new client has not asked for the layout yet. The flag is shared by all connections, so the
  // latest connection decides it.
  m_clientKnowsLayout.store(false);
  connection->DataCb.Set(this, &CRDS_Server::OnPipeData);
  // A closed connection is reported through the pipe's DroppedConnectionCb (OnPipeClosed), so the
  // connection's own close callback does nothing.
  connection->ClosedCb.Set([](CServerPipeConnection*) {});
}

void CRDS_Server::OnPipeData(CServerPipeConnection* connection,
                             const CBufferBase<unsigned char>& bytes) {
  QueuePipeMessage(CMessage(bytes), connection);
}

void CRDS_Server::OnPipeClosed(CServerPipeConnection* connection) {
  CMessage closed;
  closed.SetHeader(CMessage::kKindClosed, CMessage::kModeRequest);
  // The close goes through the same queue, so the connection is removed from the pipe on the
  // server thread, like any other entry.
  QueuePipeMessage(closed, connection);
}

void CRDS_Server::SendCloseNotice(CServerPipeConnection* connection) {
  if (connection == nullptr) return;
  CMessageClient notice(kReqDropConnection);
  // Used as the pipe's StoppingCb: each client is told to drop its connection while the pipe
  // stops.
  connection->SetMessage(notice);
}

void CRDS_Server::QueuePipeMessage(const CMessage& message, CServerPipeConnection* connection) {
  if (connection == nullptr) return;
  // The reference is taken before the push because the server thread may pop and release the entry
  // as soon as it is queued.
  connection->AddRef();
  CMessage_Internal entry(message, connection);
  if (!m_pipeQueue.PushBuffer(entry.GetRaw(), true, false)) {
    LogWarning("Pipe message of %u bytes dropped, queue full", message.GetCount());
    connection->Release();
    return;
  }
  WakeServer();
}

// ---- The thread --------------------------------------------------------------------------------

void CRDS_Server::StartBoards() {
  CDriverPCI pci;
  CDriverVXB vxb;
  const int pciCount = pci.GetBoardCount();
  const int vxbCount = vxb.GetBoardCount();
  if (pciCount == 0 && vxbCount == 0) {
    LogError("RDS Server: no board found !");
    LogWarning("RDS Server: boards are looked for in %s (ZORVIK_BOARD_ROOT moves it)",
               zkplat::BoardRoot().c_str());
  }
  const std::vector<std::string> devices = GetSerialDevices(m_settings);
  const std::string folder = m_settings["CFG"];
  const char* loadFile = m_loadFile.empty() ? nullptr : m_loadFile.c_str();
  // Counts each serial number; the warning fires only at the second sighting, so a third board
  // with that serial adds no new warning.
  std::map<uint32_t, int> serials;

  auto add = [&](CBaseDriver* family, int index) {
    auto* board = new CRDS_Board(this, folder, family, index, loadFile, devices);
    if (++serials[board->GetSerialNumber()] == 2)
      LogWarning("%s found twice: both boards use the same folder and shared memory",
                 board->GetName().c_str());
    bool listed = false;
    {
      CCritSecLock lock(m_boardLock);
      listed = m_boards.Add(board);
    }
    if (!listed) {
      // A board the list does not hold would never be stopped.
      LogError("%s can not be listed: not started", board->GetName().c_str());
      delete board;
      return;
    }
    // The board starts only after it is listed, so StopSequence reaches every board that runs.
    board->Start(ePRIO_NORMAL);
  };
  // PCI boards are added before VXB boards, so list indexes follow that order.
  for (int i = 0; i < pciCount; ++i) add(&pci, i);
  for (int i = 0; i < vxbCount; ++i) add(&vxb, i);
}

uint32_t CRDS_Server::ThreadEntry() {
  LogDebug("RDS Server Start...");
  if (m_debugPort > 0) {
    auto* debug = new CTCPServer_DebugPort();
    m_debugServer.store(debug);
    bool listening = false;
    // Binding any address to port 0 lets the system choose the port; GetDebugPort then reports the
    // one actually used.
    if (m_debugPort == kDebugPortAny) {
      CIPv4 any;
      any.SetAny();
      any.SetPort(0);  // false only says that the system picks the port
      listening = debug->StartListening(any);
    } else {
      listening = debug->StartListening(static_cast<uint16_t>(m_debugPort));
    }
    if (!listening)
      LogError("Failed to open debug port %d", m_debugPort);
  }

  StartBoards();

  LogDebug("Creating communication pipe");
  m_pipe = new CServerPipe(kPipeName1, kPipeName2, kPipeName3);
  // The callbacks are set before Start, so no connection can arrive without its handlers.
  m_pipe->NewConnectionCb.Set(this, &CRDS_Server::OnPipeConnected);
  m_pipe->DroppedConnectionCb.Set(this, &CRDS_Server::OnPipeClosed);
  m_pipe->StoppingCb.Set(this, &CRDS_Server::SendCloseNotice);
  if (m_pipe->Start(ePRIO_NORMAL) != kStartOk) LogError("RDS Server: the pipe does not run");

  m_marker = new CSharedMemoryBuffer(
      kMarkerName,
      CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kCreate,
      kMarkerBytes);
  // A failed marker block is only logged; the server still goes on to serve.
  if (m_marker->IsOk())
    LogTrace("Created shared memory %s", kMarkerName);
  else
    LogError("RDS Server: can not create shared memory %s", kMarkerName);
  // Set only now, so frames pushed during startup wait in the queue and are sent on the first
  // pass.
  if (m_debugPort > 0) m_debugWakes.store(true);
  m_serving.store(true);

  uint32_t result = 0;
  CMutex* mutex = m_condition.GetMutex();
  while (!IsStopRequested()) {
    int waited = CCondition::kSignalled;
    mutex->Lock();
    // The thread waits only when nothing is pending. Because one pipe entry is handled per pass, a
    // backlog keeps the queue non-empty and is worked off without waiting.
    const bool idle =
        m_pipeQueue.GetCount() == 0 && (!m_debugWakes.load() || m_debugQueue.GetCount() == 0);
    if (idle && !IsStopRequested()) waited = m_condition.WaitTimeout(kWaitMs);
    mutex->Unlock();
    if (waited != CCondition::kSignalled && waited != CCondition::kTimeout) {
      // A failed wait after a stop request counts as a normal exit with result 0.
      if (!IsStopRequested()) {
        LogErrorV2("Vorn Rds Server : Wait Error !");
        result = static_cast<uint32_t>(-1);
      }
      break;
    }
    // A stop takes priority over queued entries; StopSequence releases their references.
    if (IsStopRequested()) break;
    CBufferBase<unsigned char> raw;
    if (m_pipeQueue.PopBuffer(raw, false)) HandlePipeEntry(raw);
    DrainDebugFrames();
  }
  // The wait-error way out stops everything too: nothing may run on once the owner deletes us.
  StopSequence();
  return result;
}

void CRDS_Server::DrainDebugFrames() {
  CTCPServer_DebugPort* debug = m_debugServer.load();
  if (debug == nullptr) return;
  CBufferBase<unsigned char> frame;
  // A frame of the wrong size is logged and dropped: the debug port only shows the air.
  while (m_debugQueue.PopBuffer(frame, false)) (void)debug->SendFrame(frame);
}

void CRDS_Server::StopSequence() {
  m_serving.store(false);
  // Each queued entry holds a reference taken in QueuePipeMessage, so dropping an entry without
  // Release would leak its connection.
  auto releaseQueued = [this]() {
    CBufferBase<unsigned char> raw;
    while (m_pipeQueue.PopBuffer(raw, false)) {
      CMessage_Internal entry(raw);
      if (CServerPipeConnection* connection = entry.GetSender()) connection->Release();
    }
  };
  releaseQueued();

  std::vector<CRDS_Board*> boards;
  {
    CCritSecLock lock(m_boardLock);
    for (CRDS_Board* board : m_boards) boards.push_back(board);
    m_boards.Clear();
  }
  // All stops are requested before any join, so the boards and the pipe wind down side by side
  // rather than one after another.
  for (CRDS_Board* board : boards) board->RequestStop();
  if (m_pipe != nullptr) m_pipe->RequestStop();
  for (CRDS_Board* board : boards) {
    board->Wait();
    delete board;
  }
  if (m_pipe != nullptr) {
    m_pipe->Wait();
    delete m_pipe;
    m_pipe = nullptr;
    // Messages queued while the pipe stopped hold references too. Only once the pipe is gone:
    // until its list has joined the connections and the reaper, a client leaving now still
    // queues its closed notice with a reference.
    releaseQueued();
  }
  delete m_marker;
  m_marker = nullptr;

  // The boards' senders are gone, so no frame arrives any more: the debug port goes last.
  m_debugWakes.store(false);
  if (CTCPServer_DebugPort* debug = m_debugServer.exchange(nullptr)) {
    debug->RequestStop();
    debug->Wait();
    delete debug;
  }
  // This drops the frames the senders pushed before they stopped, which nobody will send now.
  m_debugQueue.Clear();
  LogDebug("RDS Server exiting...");
}

// ---- Requests ----------------------------------------------------------------------------------

void CRDS_Server::HandlePipeEntry(const CBufferBase<unsigned char>& raw) {
  CMessage_Internal entry(raw);
  CServerPipeConnection* connection = entry.GetSender();
  // An entry without a sender holds no reference, so nothing is released.
  if (connection == nullptr) return;
  CMessage& message = entry.GetMessage();
  switch (message.GetKind()) {
    case CMessage::kKindClosed:
      if (m_pipe != nullptr) m_pipe->RemoveConnection(connection);
      break;
    case CMessage::kKindClient:
      HandleRequest(connection, message);
      break;
    default:
      break;
  }
  // Balances the AddRef from QueuePipeMessage on both the closed and the request paths.
  connection->Release();
}

void CRDS_Server::Answer(CServerPipeConnection* connection, uint8_t code, const unsigned char* data,
                         uint32_t size) {
  CMessageClient answer(code);
  if (size > 0) answer.SetPayload(data, size);
  connection->SetMessage(answer);
}

void CRDS_Server::HandleRequest(CServerPipeConnection* connection, const CMessage& message) {
  CMessageClient request;
  request.Assign(message);
  const uint8_t code = request.GetSubCode();
  CBufferBase<unsigned char> payload;
  request.GetPayload(payload);
  const uint32_t size = payload.GetCount();
  const unsigned char* data = payload.GetData();

  switch (code) {
    case kReqClearValue:
      connection->SetValue64(0);
      break;
    case kReqIdentity: {
      const std::string identity = GetIdentity();
      Answer(connection, code, reinterpret_cast<const unsigned char*>(identity.data()),
             static_cast<uint32_t>(identity.size()));
      break;
    }
    case kReqBoard: {
      // The warning is given at most once per server. Only the server thread touches the flag, so
      // it needs no atomic.
      if (!m_clientKnowsLayout.load() && !m_layoutWarningGiven) {
        m_layoutWarningGiven = true;
        LogWarning(
            "The connected ZORVIK server does not know shared memory layout %d and will not see "
            "this process: it has to be updated",
            static_cast<int>(kLayoutVersion));
      }
      // The whole payload is the serial text: a trailing zero is part of it.
      const std::string serial(reinterpret_cast<const char*>(data), size);
      CBufferBase<unsigned char> answer;
      CRDS_Board* board = FindBoardBySerial(serial);
      uint32_t blockSize = 0;
      std::string name;
      // An unknown serial or a board without block info yields an empty answer.
      if (board != nullptr && board->GetBlockInfo(&blockSize, &name)) {
        AppendU32(answer, blockSize);
        answer.Append(reinterpret_cast<const unsigned char*>(name.data()),
                      static_cast<int>(name.size()));
      }
      Answer(connection, code, answer.GetData(), answer.GetCount());
      break;
    }
    case kReqProductsDir: {
      const CBufferBase<unsigned char> products = GetProductsDir();
      Answer(connection, code, products.GetData(), products.GetCount());
      break;
    }
    case kReqProcessId: {
      CBufferBase<unsigned char> answer;
      AppendU32(answer, static_cast<uint32_t>(zkplat::CurrentProcessId()));
      Answer(connection, code, answer.GetData(), answer.GetCount());
      break;
    }
    case kReqEnableBoard:
    case kReqEnableBoard2: {
      // Without its flag byte the request names no board.
      if (size < 1) {
        Answer(connection, code, nullptr, 0);
        break;
      }
      // Byte 0 is the enable flag and the rest is the serial text; a payload of only the flag byte
      // names an empty serial, which no board matches.
      const std::string serial(reinterpret_cast<const char*>(data + 1), size - 1);
      if (EnableBoard(serial, data[0]))
        Answer(connection, code, reinterpret_cast<const unsigned char*>(serial.data()),
               static_cast<uint32_t>(serial.size()));
      else
        Answer(connection, code, nullptr, 0);
      break;
    }
    case kReqSetValue:
      // A value shorter than 4 bytes is no value.
      if (size >= 4)
        connection->SetValue32(
            static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
            (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24));
      Answer(connection, code, nullptr, 0);
      break;
    case kReqDropConnection:
      // No answer is sent: the connection is going away.
      if (m_pipe != nullptr) m_pipe->DropConnection(connection);
      break;
    case kReqStop:
      // Any local client may stop the server: the log says who did.
      LogNotice("RDS Server: stop requested through the pipe by %s",
                connection->GetInstance() != nullptr
                    ? connection->GetInstance()->DescribeClient().c_str()
                    : "unknown client");
      // Called on the server thread itself, so the loop sees the flag at its next check and no
      // answer goes back.
      RequestStop();
      break;
    case kReqLayout: {
      m_clientKnowsLayout.store(true);
      CBufferBase<unsigned char> answer;
      AppendU32(answer, kLayoutVersion);
      Answer(connection, code, answer.GetData(), answer.GetCount());
      break;
    }
    default: {
      // A null reply means the client gets no answer; the reply is deleted once SetMessage has
      // taken it.
      CMessage* reply = message.MakeReply(kGenericReplyCode);
      if (reply != nullptr) {
        connection->SetMessage(*reply);
        delete reply;
      }
      break;
    }
  }
}
