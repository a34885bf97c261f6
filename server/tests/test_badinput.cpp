// Bad input from outside, with fixed seeds: the program's command line and settings file (the
// built program run as a child in its own folders) and raw records on the server's pipe (the
// server thread in this process on a simulated board). Nothing may end a process by a signal
// or a sanitizer report; every run ends with its defined exit code, and the server keeps
// answering and stops in order afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/DriverOS.h"
#include "server/ProgramMain.h"
#include "server/RDS_Server.h"
#include "testsupport/TestSupport.h"
#include "zklib/Logger.h"
#include "zklib/Message.h"
#include "zklib/ServerPipe.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformService.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

const std::string kProgram = std::string(ZORVIK_BINARY_DIR) + "/server/ZorvikVornRDS";
constexpr int kEndWaitMs = 30000;
constexpr uint32_t kSerial = 0x0A0B0C0D;
const std::string kIdentity = "vornrds;Vorn RDS;01.03.0007";
// Longest settings value the program keeps (a path at most).
constexpr size_t kMaxSettingBytes = 4096;

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Bytes ToBytes(const CBufferBase<unsigned char>& buffer) {
  return Bytes(buffer.begin(), buffer.end());
}

Bytes RandomBytes(std::mt19937& rng, size_t size) {
  Bytes b(size);
  for (unsigned char& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

bool MakeSimBoard(const fs::path& root, uint32_t serial = kSerial) {
  zkplat::SimBoardSettings settings;
  settings.root = root.string();
  settings.family = "pci";
  settings.serial = serial;
  settings.project = "FM_RDS";
  settings.periodUs = 2000;
  std::string folder, error;
  const bool ok = zkplat::CreateSimBoard(settings, &folder, &error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

// Sends an identity request and reads answers until the identity comes (answers to earlier
// requests are passed over). True when it came within the time.
bool IdentityAnswered(CPipeClient& client, int timeoutMs = 5000) {
  CMessageClient request(CRDS_Server::kReqIdentity);
  if (!client.SendMessage(request)) return false;
  CMessageClient expected(CRDS_Server::kReqIdentity);
  expected.SetPayload(reinterpret_cast<const unsigned char*>(kIdentity.data()),
                      static_cast<uint32_t>(kIdentity.size()));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    CBufferBase<unsigned char> answer;
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (client.ReadMessage(answer, left > 0 ? left : 1) != 1) return false;
    if (ToBytes(answer) == ToBytes(expected)) return true;
  }
  return false;
}

// Sends a request without payload and reads answers until one for its code comes.
bool AnsweredWith(CPipeClient& client, uint8_t code, int timeoutMs = 5000) {
  if (!client.SendMessage(CMessageClient(code))) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    CBufferBase<unsigned char> answer;
    if (client.ReadMessage(answer, timeoutMs) != 1) return false;
    if (answer.GetCount() >= 2 && answer[0] == CMessageClient::kHeader && answer[1] == code)
      return true;
  }
  return false;
}

// A fresh client that gets the identity answered.
bool FreshClientAnswered(const std::string& path, int timeoutMs = 5000) {
  CPipeClient client;
  return client.ConnectPath(path) && IdentityAnswered(client, timeoutMs);
}

// ---- the program as a child ------------------------------------------------------------------

// One run of the built program in folders of its own, so that many runs go side by side.
class Sandbox {
 public:
  Sandbox(const fs::path& base, int index, bool withBoard) {
    m_dir = base / ("s" + std::to_string(index));
    for (const char* sub : {"work", "rt", "app", "home", "units", "conf", "boards"})
      fs::create_directories(m_dir / sub);
    if (withBoard) MakeSimBoard(m_dir / "boards");
    const std::string id = std::to_string(zkplat::CurrentProcessId()) + "_" +
                           base.filename().string() + "_" + std::to_string(index);
    m_env = {"ZORVIK_RUNTIME_DIR=" + (m_dir / "rt").string(),
             "ZORVIK_SHM_PREFIX=ZBAD" + id + "_",
             "ZORVIK_COMMON_APPDATA=" + (m_dir / "app").string(),
             "ZORVIK_USER_APPDATA=" + (m_dir / "home").string(),
             "HOME=" + (m_dir / "home").string(),
             "ZORVIK_BOARD_ROOT=" + (m_dir / "boards").string(),
             "ZORVIK_SYSTEMD_DIR=" + (m_dir / "units").string(),
             "ZORVIK_SERVICE_CONF_DIR=" + (m_dir / "conf").string(),
             "ZORVIK_SYSTEMCTL=" + (m_dir / "no-systemctl").string(),
             std::string(kPriorityLimitEnv) + "=2",
             "NOTIFY_SOCKET"};
  }
  ~Sandbox() {
    if (m_pid > 0) {
      zkplat::proc::KillNow(m_pid);
      zkplat::proc::WaitChild(m_pid, 5000, nullptr);
    }
  }

  const fs::path& Dir() const { return m_dir; }
  std::string PipePath() const { return (m_dir / "rt" / "zorvikvornrds" / "socket").string(); }

  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    m_log = zktest::ProgramLogPath(args, m_dir / "work", m_dir / "out.txt");
    m_pid = zkplat::svc::SpawnProcess(argv, m_env, (m_dir / "out.txt").string(),
                                      (m_dir / "work").string());
    EXPECT_GT(m_pid, 0);
  }
  // The exit code (128 + signal for a signalled end), -1000 when it did not end in time (its
  // threads and the end of its log are printed then).
  int WaitEnd(int timeoutMs = kEndWaitMs) {
    if (m_pid <= 0) return -1000;
    int code = -1000;
    const bool ended = zktest::WaitProgramEnd(m_pid, timeoutMs, &code, m_log.string());
    m_pid = -1;  // reaped either way
    return ended ? code : -1000;
  }
  std::string Output() const { return ReadText(m_dir / "out.txt"); }

 private:
  fs::path m_dir;
  fs::path m_log;  // the run's log file, or its output when it has none
  std::vector<std::string> m_env;
  int m_pid = -1;
};

// A crash: an end by a signal, or any sanitizer report.
std::string CrashReport(int code, const std::string& output) {
  if (code > 128 && code < 128 + 65) return "ended by signal " + std::to_string(code - 128);
  for (const char* mark : {"Sanitizer", "runtime error:"})
    if (output.find(mark) != std::string::npos) return "sanitizer report";
  return std::string();
}

struct ImmediateCase {
  std::string what;
  std::vector<std::string> args;
  std::vector<int> codes;  // accepted exit codes
  std::string text;        // expected in the output ("" = nothing to check)
};

struct ServingCase {
  std::string what;
  std::vector<std::string> args;
  std::string text;      // expected in the output ("" = nothing to check)
  std::string settings;  // content of a settings file given with -C ("" = none)
  bool board = false;
};

class BadCommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    m_base = fs::temp_directory_path() / ("zbad_" + std::to_string(zkplat::CurrentProcessId()) +
                                          "_" + std::to_string(++counter));
    fs::remove_all(m_base);
    fs::create_directories(m_base);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }

  // Runs that end by themselves, all side by side.
  void RunImmediate(const std::vector<ImmediateCase>& cases) {
    std::vector<std::unique_ptr<Sandbox>> boxes;
    for (size_t i = 0; i < cases.size(); ++i) {
      boxes.push_back(std::make_unique<Sandbox>(m_base, static_cast<int>(i), false));
      boxes.back()->Start(cases[i].args);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const int code = boxes[i]->WaitEnd();
      const std::string output = boxes[i]->Output();
      EXPECT_EQ(CrashReport(code, output), "") << cases[i].what << "\n" << output;
      EXPECT_NE(std::find(cases[i].codes.begin(), cases[i].codes.end(), code), cases[i].codes.end())
          << cases[i].what << ": exit code " << code << "\n"
          << output.substr(0, 2000);
      if (!cases[i].text.empty()) {
        EXPECT_NE(output.find(cases[i].text), std::string::npos) << cases[i].what << "\n"
                                                                 << output.substr(0, 2000);
      }
    }
  }

  // Runs that serve until asked to stop: each must answer its pipe, end with 0 on request 20
  // and leave no crash behind. All side by side.
  void RunServing(const std::vector<ServingCase>& cases) {
    std::vector<std::unique_ptr<Sandbox>> boxes;
    for (size_t i = 0; i < cases.size(); ++i) {
      boxes.push_back(std::make_unique<Sandbox>(m_base, static_cast<int>(i), cases[i].board));
      std::vector<std::string> args = cases[i].args;
      if (!cases[i].settings.empty()) {
        const fs::path conf = boxes.back()->Dir() / "settings.conf";
        WriteText(conf, cases[i].settings);
        args.insert(args.begin(), {"-C", conf.string()});
      }
      boxes.back()->Start(args);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      Sandbox& box = *boxes[i];
      const bool served =
          WaitUntil([&] { return FreshClientAnswered(box.PipePath(), 2000); }, kEndWaitMs);
      EXPECT_TRUE(served) << cases[i].what << "\n" << box.Output().substr(0, 2000);
      // Clients that leave just as the stop comes.
      for (int k = 0; k < 3; ++k) {
        CPipeClient leaving;
        leaving.ConnectPath(box.PipePath());
      }
      CPipeClient stopper;
      if (stopper.ConnectPath(box.PipePath()))
        (void)stopper.SendMessage(CMessageClient(CRDS_Server::kReqStop));  // WaitEnd judges
      const int code = box.WaitEnd();
      const std::string output = box.Output();
      EXPECT_EQ(CrashReport(code, output), "") << cases[i].what << "\n" << output;
      EXPECT_EQ(code, 0) << cases[i].what << "\n" << output.substr(0, 2000);
      if (!cases[i].text.empty()) {
        EXPECT_NE(output.find(cases[i].text), std::string::npos) << cases[i].what << "\n"
                                                                 << output.substr(0, 2000);
      }
    }
  }

  fs::path m_base;
};

TEST_F(BadCommandLineTest, OptionsThatEndTheRunAtOnce) {
  std::vector<ImmediateCase> cases;
  for (const char* option : {"-C", "--config", "--load", "-k", "--autokill", "-l", "--logfile",
                             "-L", "--logfile-limit-kb", "--debugport"}) {
    cases.push_back({std::string(option) + " last", {"--bogus", "", option}, {1}, "Usage:"});
  }
  const std::string overlong(100000, 'v');
  cases.push_back({"unknown words, then the version",
                   {"-x", "", "--", "-", "-vvvvvv", "--VERSION", "\x01\xfe\xff", overlong, "-V"},
                   {0},
                   "1.3.7\n"});
  cases.push_back({"help after binary words", {"\x7f\x80", "%s%n%s", "/?"}, {0}, "Usage:"});
  std::vector<std::string> many(20000, "--bogus");
  many.push_back("--version");
  cases.push_back({"many arguments", many, {0}, "1.3.7\n"});
  cases.push_back(
      {"kill with bad values",
       {"--kill", "-k", "-5", "-L", "abc", "--debugport", "99999999999999999999", "-l", overlong},
       {0},
       "*** Failed to kill running ZorvikVornRDS instance ***"});
  // No service manager here: the action fails with its defined code.
  cases.push_back({"service action with an overlong log file",
                   {"--set-parameters-service", "-vvvvv", "-l", overlong},
                   {1, 255},
                   ""});
  RunImmediate(cases);
}

TEST_F(BadCommandLineTest, BadValuesStillServeAndStopInOrder) {
  const std::string huge = "99999999999999999999";
  const std::string overlong(5000, 'p');
  const std::string log = (m_base / "run.log").string();
  std::vector<ServingCase> cases;
  for (const std::string& v :
       {std::string("-1"), std::string("0"), std::string("abc"), std::string(""), huge,
        std::string("2147483647"), std::string("-2147483648")}) {
    cases.push_back({"-k " + v, {"-c", "-k", v}, "", "", false});
    cases.push_back(
        {"-L " + v, {"-c", "-L", v, "-l", log + v.substr(0, 3) + ".log"}, "", "", false});
  }
  // "--debugport 0" asks for no debug port, without a word (ProgramTest checks that).
  for (const std::string& v :
       {std::string("-1"), std::string("abc"), std::string(""), std::string("65536"), huge,
        std::string("-2147483648")})
    cases.push_back({"--debugport " + v, {"-c", "--debugport", v}, "*** Debug port", "", false});
  for (const std::string& v : {std::string(""), overlong, m_base.string(),
                               (m_base / "missing" / "x.log").string(), std::string("\x01\xfe")})
    cases.push_back({"-l " + v.substr(0, 40), {"-c", "-vvvvv", "-l", v}, "", "", false});
  const fs::path garbage = m_base / "garbage.xml";
  std::mt19937 rng(1234);
  const Bytes noise = RandomBytes(rng, 4096);
  WriteText(garbage, "<config><ports>" + std::string(noise.begin(), noise.end()));
  // A folder of the test's own, so that whatever a load beside it made would stay inside.
  const fs::path folder = m_base / "a-folder";
  fs::create_directories(folder);
  for (const std::string& v : {std::string(""), overlong, folder.string(),
                               (m_base / "missing.xml").string(), garbage.string()})
    cases.push_back({"--load " + v.substr(0, 40), {"-c", "-vv", "--load", v}, "", "", true});
  for (const std::string& v :
       {std::string(""), overlong, m_base.string(), (m_base / "missing.conf").string()})
    cases.push_back({"-C " + v.substr(0, 40), {"-c", "-C", v}, "", "", false});
  cases.push_back({"-rt last", {"-c", "-rt"}, "", "", false});
  cases.push_back({"-rt swallows -c", {"-rt", "-c", "-l", log + "rt.log"}, "", "", false});
  RunServing(cases);
}

TEST_F(BadCommandLineTest, GarbageSettingsFiles) {
  std::mt19937 rng(4321);
  std::string binary;
  for (int round = 0; round < 8; ++round) {
    for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
    const Bytes noise = RandomBytes(rng, 700);
    binary.append(noise.begin(), noise.end());
    binary += "K=\x00\x01%%\xff%%\n";
  }
  std::string longLine(100000, 'x');
  for (size_t i = 7; i < longLine.size(); i += 97) longLine[i] = '=';
  for (size_t i = 13; i < longLine.size(); i += 131) longLine.replace(i, 2, "%%");
  std::string manyKeys;
  for (int i = 0; i < 20000; ++i)
    manyKeys += "K" + std::to_string(i) + "=%%K" + std::to_string(i > 0 ? i - 1 : 0) + "%%\n";
  // Each line repeats the last value a hundred times.
  std::string doubling = "A=" + std::string(500, 'a') + "\n";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "%%A%%";
  for (int i = 0; i < 12; ++i) doubling += "A=" + hundred + "\n";
  doubling += "RUN=%%A%%\nCFG=%%A%%\nSERIAL_PORT=%%A%%\nSERIAL_PORT0=%%A%%|%%A%%\n";
  const std::string file = (m_base / "plain-file").string();
  WriteText(file, "x");

  const std::vector<ServingCase> cases = {
      {"binary bytes", {"-c"}, "", binary, true},
      {"references to themselves and each other",
       {"-c"},
       "",
       "A=%%A%%\nB=%%C%%\nC=%%B%%\nA=%%A%%%%A%%\n%%A%%=x\n=%%%%\nX=%%%%%%\nY=%%unknown%%%%\n"
       "%%=%%\nZ=%%%%%%%%%%%%%%\nCFG=%%CFG%%%%RUN%%\n",
       true},
      {"overlong line", {"-c"}, "", longLine, true},
      {"many keys", {"-c"}, "", manyKeys, false},
      {"a value that grows each line", {"-c"}, "too long", doubling, true},
      {"unusable folders and serial devices",
       {"-c"},
       "",
       "RUN=" + file + "/sub\nCFG=" + file +
           "\nPRODUCTS=\x01\x02\nSERIAL_PORT=garbage|\n"
           "SERIAL_PORT0=/dev/null\nSERIAL_PORT1=|\nSERIAL_PORT2=" +
           std::string(400, 'd') + "\nSERIAL_PORT3=/nonexistent|label\n",
       true},
      {"carriage returns only", {"-c"}, "", "A=1\rB=2\rRUN=\r", false},
  };
  RunServing(cases);
}

TEST(BadSettings, ExpandedValuesStayBounded) {
  // Without a bound, each line here multiplies the value by a hundred.
  CSettingsMap settings;
  CLogCapture log;
  ParseSettingsLine("A=" + std::string(500, 'a'), settings);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "%%A%%";
  for (int i = 0; i < 2; ++i) ParseSettingsLine("A=" + hundred, settings);
  ParseSettingsLine("B=%%A%%", settings);
  EXPECT_LE(settings["A"].size(), kMaxSettingBytes);
  EXPECT_LE(settings["B"].size(), kMaxSettingBytes);
  EXPECT_TRUE(log.Contains("too long")) << log.Text();
  // A value at the bound is kept.
  CSettingsMap edge;
  ParseSettingsLine("A=" + std::string(kMaxSettingBytes / 2, 'b'), edge);
  ParseSettingsLine("A=%%A%%%%A%%", edge);
  EXPECT_EQ(edge["A"].size(), kMaxSettingBytes);
}

// ---- the pipe of a running server ------------------------------------------------------------

class BadPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string tag =
        std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter);
    m_root = fs::temp_directory_path() / ("zbadpipe_" + tag);
    fs::remove_all(m_root);
    for (const char* sub : {"cfg", "run", "boards", "Products"})
      fs::create_directories(m_root / sub);
    setenv("ZORVIK_BOARD_ROOT", (m_root / "boards").c_str(), 1);
    setenv("ZORVIK_RUNTIME_DIR", (m_root / "run").c_str(), 1);
    setenv("ZORVIK_SHM_PREFIX", ("ZBADP" + tag + "_").c_str(), 1);
    CDriverOS::ResetBoardTables();
    CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
    zkplat::IgnoreBrokenPipeSignal();
    MakeSimBoard(m_root / "boards");
    SServerStartInfo info;
    info.settings["CFG"] = (m_root / "cfg").string();
    info.settings["PRODUCTS"] = (m_root / "Products").string();
    m_server.reset(static_cast<CRDS_Server*>(CreateServerThread(info)));
    ASSERT_EQ(m_server->Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    ASSERT_TRUE(WaitUntil([&] { return m_server->IsServing(); }));
    m_path = CServerPipe::MakePath(kPipeName1, kPipeName2, kPipeName3);
    ASSERT_TRUE(WaitUntil([&] { return FreshClientAnswered(m_path, 1000); }));
  }
  void TearDown() override {
    m_server.reset();
    CDriverOS::ResetBoardTables();
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  // Still answering, then request 20 ends the server thread in order.
  void ExpectAnswersThenStops() {
    EXPECT_TRUE(FreshClientAnswered(m_path));
    CPipeClient client;
    ASSERT_TRUE(client.ConnectPath(m_path));
    ASSERT_TRUE(client.SendMessage(CMessageClient(CRDS_Server::kReqStop)));
    EXPECT_TRUE(WaitUntil([&] { return m_server->IsFinished(); }));
  }

  fs::path m_root;
  std::string m_path;
  std::unique_ptr<CRDS_Server> m_server;
};

TEST_F(BadPipeTest, RawRecordsEndOnlyTheirOwnConnection) {
  std::mt19937 rng(77);
  const Bytes body = RandomBytes(rng, 5000);
  auto le = [](uint32_t v) {
    return Bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  };
  struct Case {
    const char* what;
    std::vector<Bytes> records;
  };
  const std::vector<Case> cases = {
      {"empty record", {Bytes{}}},
      {"1 byte", {Bytes{1}}},
      {"3 bytes", {Bytes{1, 2, 3}}},
      {"5 bytes", {Bytes{5, 0, 0, 0, 0}}},
      {"1024 bytes", {RandomBytes(rng, 1024)}},
      {"length 0, then noise", {le(0), RandomBytes(rng, 7)}},
      {"huge length", {le(0xFFFFFFFFu)}},
      {"just over the limit", {le(CServerPipeConnection::kMaxMessageBytes + 1)}},
      {"length 2^31", {le(0x80000000u)}},
      {"body record longer than the length", {le(10), RandomBytes(rng, 20)}},
      {"body in 1-byte records", {le(3), Bytes{0x5A}, Bytes{12}, Bytes{0}}},
      {"body of an empty record", {le(3), Bytes{}}},
      {"random body at the limit",
       {le(4000), Bytes(body.begin(), body.begin() + 1024),
        Bytes(body.begin(), body.begin() + 1024), Bytes(body.begin(), body.begin() + 1024),
        Bytes(body.begin(), body.begin() + 928)}},
  };
  for (const Case& c : cases) {
    CPipeClient raw;
    ASSERT_TRUE(raw.ConnectPath(m_path)) << c.what;
    for (const Bytes& record : c.records)
      (void)raw.SendRecord(record.data(), static_cast<uint32_t>(record.size()));  // may be cut
    EXPECT_TRUE(FreshClientAnswered(m_path)) << c.what;
  }
  // Lengths alone, the bodies never sent, on clients that stay: others are still answered.
  std::vector<std::unique_ptr<CPipeClient>> stalled;
  for (uint32_t length : {1u, 100u, 16384u}) {
    stalled.push_back(std::make_unique<CPipeClient>());
    ASSERT_TRUE(stalled.back()->ConnectPath(m_path));
    const Bytes head = le(length);
    ASSERT_TRUE(stalled.back()->SendRecord(head.data(), 4));
    EXPECT_TRUE(FreshClientAnswered(m_path)) << length;
  }
  ExpectAnswersThenStops();
}

TEST_F(BadPipeTest, EveryRequestCodeWithEveryPayloadShape) {
  std::mt19937 rng(2024);
  CPipeClient client;
  ASSERT_TRUE(client.ConnectPath(m_path));
  const std::vector<size_t> sizes = {0, 1, 3, 4, 5, 1000, 16000};
  for (int code = 0; code < 256; ++code) {
    if (code == CRDS_Server::kReqStop || code == CRDS_Server::kReqDropConnection) continue;
    for (size_t size : sizes) {
      CMessageClient request(static_cast<uint8_t>(code));
      const Bytes payload = RandomBytes(rng, size);
      if (size > 0) request.SetPayload(payload.data(), static_cast<uint32_t>(size));
      ASSERT_TRUE(client.SendMessage(request)) << code << " " << size;
    }
    // Every answer read, up to the one for a request of another code.
    ASSERT_TRUE(AnsweredWith(client, code == CRDS_Server::kReqIdentity ? CRDS_Server::kReqProcessId
                                                                       : CRDS_Server::kReqIdentity))
        << "after code " << code;
  }
  // Messages of every kind and shape: headers alone, other kinds (a client cannot end anything
  // but its own connection), random bytes.
  for (int i = 0; i < 600; ++i) {
    CPipeClient other;
    ASSERT_TRUE(other.ConnectPath(m_path));
    Bytes message = RandomBytes(rng, static_cast<size_t>(rng() % 40));
    if (i < 256) message = {static_cast<unsigned char>(i)};
    CBufferBase<unsigned char> bytes;
    bytes.Append(message.data(), static_cast<int>(message.size()));
    (void)other.SendMessage(bytes);  // the server may drop this client at any message
    if (i % 50 == 0) {
      EXPECT_TRUE(FreshClientAnswered(m_path)) << i;
    }
  }
  // Request 19 drops the asking connection; its later requests must not outlive it.
  for (int round = 0; round < 20; ++round) {
    CPipeClient dropped;
    ASSERT_TRUE(dropped.ConnectPath(m_path));
    (void)dropped.SendMessage(CMessageClient(CRDS_Server::kReqDropConnection));  // seen below
    for (int i = 0; i < 50; ++i)
      if (!dropped.SendMessage(CMessageClient(CRDS_Server::kReqIdentity))) break;
  }
  ExpectAnswersThenStops();
}

TEST_F(BadPipeTest, ManyClientsAtOnce) {
  constexpr int kClients = 48;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      CPipeClient client;
      if (!client.ConnectPath(m_path)) return;
      if (t % 3 == 0) return;  // connects and goes at once
      for (int i = 0; i < 10; ++i) {
        CMessageClient noise(static_cast<uint8_t>(rng()));
        const Bytes payload = RandomBytes(rng, rng() % 64);
        if (!payload.empty())
          noise.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
        if (noise.GetSubCode() == CRDS_Server::kReqStop ||
            noise.GetSubCode() == CRDS_Server::kReqDropConnection)
          noise.SetSubCode(CRDS_Server::kReqIdentity);
        (void)client.SendMessage(noise);  // the answer is what is checked
        if (!IdentityAnswered(client, 20000)) return;
      }
      ++answered;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients - (kClients + 2) / 3);
  ExpectAnswersThenStops();
}

// How often a line holding needle was logged, the repeats folded into a "previous message
// repeated" line included.
size_t TimesLogged(const CLogCapture& log, const std::string& needle) {
  static const std::string kRepeated = "(previous message repeated ";
  const std::vector<CLogCapture::Record> records = log.Records();
  size_t count = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].text.find(needle) == std::string::npos) continue;
    ++count;
    const size_t at =
        i + 1 < records.size() ? records[i + 1].text.find(kRepeated) : std::string::npos;
    if (at != std::string::npos)
      count += std::stoul(records[i + 1].text.substr(at + kRepeated.size()));
  }
  return count;
}

TEST_F(BadPipeTest, ClientThatNeverReadsDoesNotHoldUpTheOthers) {
  CLogCapture log;
  CPipeClient deaf;
  ASSERT_TRUE(deaf.ConnectPath(m_path));
  // Far more answers than its socket can hold; it never reads one.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(deaf.SendMessage(CMessageClient(12)));
  // A Windows pipe takes all these requests before the server has read most of them, so the
  // fresh client's request may be answered before the server comes to the answer that no
  // longer fits, or after it has waited for room once. The bounds only say "did not hang";
  // how often the server waited is counted below.
  EXPECT_TRUE(FreshClientAnswered(m_path, kEndWaitMs));
  EXPECT_TRUE(log.WaitFor("client not reading", kEndWaitMs)) << log.Text();
  // Given up on, the deaf client's connection ends: what it is still owed fails at once, so
  // the others are answered as if it had never been there.
  ExpectAnswersThenStops();
  // The server waited once for the deaf client, not once for every answer it is owed.
  EXPECT_EQ(TimesLogged(log, "client not reading"), 1u) << log.Text();
}

TEST(BadPipeDrop, DroppedConnectionEndsBeforeTheListLetsGo) {
  const fs::path root =
      fs::temp_directory_path() / ("zbaddrop_" + std::to_string(zkplat::CurrentProcessId()));
  fs::remove_all(root);
  fs::create_directories(root);
  setenv("ZORVIK_RUNTIME_DIR", root.c_str(), 1);
  {
    CServerPipe pipe(kPipeName1, kPipeName2, kPipeName3);
    std::atomic<CServerPipeConnection*> seen{nullptr};
    // A holder besides the list, as a queued message is.
    pipe.NewConnectionCb.Set([&](CServerPipeConnection* c) {
      c->AddRef();
      seen.store(c);
    });
    ASSERT_EQ(pipe.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    CPipeClient client;
    ASSERT_TRUE(WaitUntil([&] { return client.ConnectPath(pipe.GetPath()); }));
    ASSERT_TRUE(WaitUntil([&] { return seen.load() != nullptr; }));
    CServerPipeConnection* connection = seen.load();
    pipe.DropConnection(connection);
    // Nothing reads for a connection the list has let go; the client sees the end.
    EXPECT_FALSE(connection->IsRunning());
    CBufferBase<unsigned char> message;
    EXPECT_EQ(client.ReadMessage(message, 5000), 0);
    connection->Release();
    pipe.RequestStop();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
