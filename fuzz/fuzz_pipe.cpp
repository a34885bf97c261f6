// The server's local pipe and its settings lines. One server runs for the whole fuzzing process
// (no boards, its own folders); each input is a series of messages from one client, cut from the
// input as [length][message bytes], sent with the pipe's framing. The stop request is turned
// into an identity request so the server lives on. After the messages an identity request must
// still be answered: the server neither hangs nor falls over. Each input is also read as lines
// of a settings file.
//
// Leaks: once the client has gone, the input waits until the server has let go of its
// connection. Until then the connection may be held only by a notice in the server's queue,
// which stores the pointer as bytes the leak checker cannot see, so libFuzzer's check after
// each input would take the server's work in progress for a leak. A connection that is never
// let go is a finding of its own. At exit the server is stopped before the leak checker's
// last pass, which then sees everything the whole run left behind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "server/DriverOS.h"
#include "server/ProgramMain.h"
#include "server/RDS_Server.h"
#include "zklib/Message.h"
#include "zklib/ServerPipe.h"
#include "zklib/platform/Platform.h"

namespace {

namespace fs = std::filesystem;
CThread* g_server = nullptr;
// The server's folders, this process's own; removed with the server at exit.
fs::path g_root;
constexpr int kAnswerWaitMs = 5000;
constexpr int kLetGoWaitMs = 10000;

void StartServer() {
  g_root = fs::temp_directory_path() /
           ("zorvik_fuzz_pipe_" + std::to_string(zkplat::CurrentProcessId()));
  const fs::path& root = g_root;
  fs::remove_all(root);
  for (const char* sub : {"cfg", "run", "boards", "Products"}) fs::create_directories(root / sub);
  setenv("ZORVIK_BOARD_ROOT", (root / "boards").c_str(), 1);
  setenv("ZORVIK_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("ZORVIK_SHM_PREFIX", ("ZFUZZ" + std::to_string(zkplat::CurrentProcessId()) + "_").c_str(), 1);
  zkplat::IgnoreBrokenPipeSignal();
  CDriverOS::ResetBoardTables();
  SServerStartInfo info;
  info.settings["CFG"] = (root / "cfg").string();
  info.settings["PRODUCTS"] = (root / "Products").string();
  g_server = CreateServerThread(info);
  zfuzz::Check(g_server != nullptr, "the server is made");
  zfuzz::Check(g_server->Start(CThread::ePRIO_NORMAL) == CThread::kStartOk, "the server starts");
  auto* server = static_cast<CRDS_Server*>(g_server);
  for (int i = 0; i < 500 && !server->IsServing(); ++i) CThread::Sleep(10);
  zfuzz::Check(server->IsServing(), "the server serves");
}

// At exit, before the leak checker's last pass (its handler was installed first, so it runs
// after this one).
void StopServer() {
  if (g_server == nullptr) return;
  g_server->RequestStop();
  g_server->Wait();
  delete g_server;
  g_server = nullptr;
  zfuzz::Check(CServerPipeConnection::GetLiveCount() == 0, "the stopped server frees its clients");
  std::error_code error;
  fs::remove_all(g_root, error);
}

// One client's messages; the client is closed by the caller.
void RunClient(CPipeClient& client, const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::QuietLogs();
  StartServer();
  std::atexit(StopServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The settings lines: a line end ends a line, longer lines are read in 511-byte pieces.
  {
    CSettingsMap settings;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\n' || line.size() == 511) {
        ParseSettingsLine(line, settings);
        line.clear();
        if (c == '\n') continue;
      }
      line.push_back(c);
    }
    ParseSettingsLine(line, settings);
  }

  {
    CPipeClient client;
    RunClient(client, data, size);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLetGoWaitMs);
  while (CServerPipeConnection::GetLiveCount() != 0 && std::chrono::steady_clock::now() < deadline)
    CThread::Sleep(1);
  zfuzz::Check(CServerPipeConnection::GetLiveCount() == 0,
               "the server lets go of a client that has gone");
  return 0;
}

namespace {

void RunClient(CPipeClient& client, const uint8_t* data, size_t size) {
  bool connected = false;
  for (int i = 0; i < 100 && !(connected = client.Connect(kPipeName1, kPipeName2, kPipeName3)); ++i)
    CThread::Sleep(10);
  zfuzz::Check(connected, "the pipe takes a client");
  size_t position = 0;
  int messages = 0;
  bool dropAsked = false;
  while (position < size && messages < 16) {
    size_t length = data[position++];
    if (length > size - position) length = size - position;
    CMessage message;
    message.Append(data + position, static_cast<int>(length));
    position += length;
    ++messages;
    if (message.GetCount() >= 2 && message[1] == kPipeStopRequest) message[1] = CRDS_Server::kReqIdentity;
    if (message.GetCount() >= 2 && message[1] == CRDS_Server::kReqDropConnection) dropAsked = true;
    if (!client.SendMessage(message)) return;  // the server may drop a client it cannot use
  }
  CMessageClient identity(CRDS_Server::kReqIdentity);
  if (!client.SendMessage(identity)) return;
  const std::string expected = CRDS_Server::GetIdentity();
  for (int answers = 0; answers < messages + 1; ++answers) {
    CBufferBase<unsigned char> answer;
    const auto start = std::chrono::steady_clock::now();
    const int read = client.ReadMessage(answer, kAnswerWaitMs);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Dropped: a request may ask for it, or the server may give up on a client whose messages
    // it cannot use; with our messages still unread the drop reaches this end as a reset.
    if (read == 0 || (read < 0 && (dropAsked || waited < std::chrono::milliseconds(kAnswerWaitMs / 2))))
      return;
    zfuzz::Check(read == 1, "the server answers within 5 s");
    const std::string text(answer.begin(), answer.end());
    if (text.find(expected) != std::string::npos) return;
  }
  zfuzz::Check(false, "the identity request is answered");
}

}  // namespace
