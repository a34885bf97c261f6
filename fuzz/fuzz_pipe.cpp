// The server's local pipe and its settings lines. One server runs for the whole fuzzing process
// (no boards, its own folders); each input is a series of messages from one client, cut from the
// input as [length][message bytes], sent with the pipe's framing. The stop request is turned
// into an identity request so the server lives on. After the messages an identity request must
// still be answered: the server neither hangs nor falls over. Each input is also read as lines
// of a settings file.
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
std::unique_ptr<CThread> g_server;

void StartServer() {
  const fs::path root = fs::temp_directory_path() /
                        ("zorvik_fuzz_pipe_" + std::to_string(zkplat::CurrentProcessId()));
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
  g_server.reset(CreateServerThread(info));
  zfuzz::Check(g_server != nullptr, "the server is made");
  zfuzz::Check(g_server->Start(CThread::ePRIO_NORMAL) == CThread::kStartOk, "the server starts");
  auto* server = static_cast<CRDS_Server*>(g_server.get());
  for (int i = 0; i < 500 && !server->IsServing(); ++i) CThread::Sleep(10);
  zfuzz::Check(server->IsServing(), "the server serves");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::QuietLogs();
  StartServer();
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

  CPipeClient client;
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
    if (!client.SendMessage(message)) return 0;  // the server may drop a client it cannot use
  }
  CMessageClient identity(CRDS_Server::kReqIdentity);
  if (!client.SendMessage(identity)) return 0;
  const std::string expected = CRDS_Server::GetIdentity();
  for (int answers = 0; answers < messages + 1; ++answers) {
    CBufferBase<unsigned char> answer;
    const int read = client.ReadMessage(answer, 5000);
    // Dropped: a request may ask for it, and the drop may reach this end as a reset.
    if (read == 0 || (read < 0 && dropAsked)) return 0;
    zfuzz::Check(read == 1, "the server answers within 5 s");
    const std::string text(answer.begin(), answer.end());
    if (text.find(expected) != std::string::npos) return 0;
  }
  zfuzz::Check(false, "the identity request is answered");
  return 0;
}
