// Hostile input to a running board: damaged configuration copies (flipped bytes, cut files,
// odd port elements, huge values, folders and empty files in place of copies) and random port
// records and fields written into the board's block the way the control server writes them.
// Every case uses fixed seeds, so a failure repeats.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "board_env_util.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "rds/RDS_Message.h"
#include "server/DriverOS.h"
#include "server/DriverPCI.h"
#include "server/RDS_Board.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Port.h"
#include "zklib/FileUtils.h"
#include "zklib/Logger.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformFile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x0A0B0C0D;
constexpr const char* kGoodPS = "GOOD    ";

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Print(tinyxml2::XMLDocument& doc) {
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

// The good configuration: PS kGoodPS, a TCP port in slot 0, a UDP port in slot 1, a serial port
// on a line that does not exist in slot 2 with its own rights and ODA rights, the rest off.
std::string GoodConfig(const std::string& missingTty) {
  CRDSEncoderConfig config(nullptr, nullptr);
  CRDSProgramme& p = *config.m_dataSets[0].m_programmes[0];
  p.m_pi = 0xC201;
  p.m_enable = true;
  CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, kGoodPS);
  std::string rights(510, '1');
  for (size_t i = 0; i < rights.size(); i += 2) rights[i] = '0';
  rights[2 * 0x0A + 1] = '0';  // RT forbidden
  std::string ports =
      "<port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\" TimeOutSeconds=\"60\" "
      "MaxConnections=\"3\"/>"
      "<port Kind=\"UDP\" IP=\"127.0.0.1\" Port=\"0\"/>"
      "<port Kind=\"Serial\" Device=\"" +
      missingTty + "\" Baudrate=\"19200\"><rights><![CDATA[" + rights +
      "]]></rights><odarights AID=\"52550\" Value=\"0\"/></port>";
  for (int i = 3; i < 15; ++i) ports += "<port/>";
  tinyxml2::XMLDocument doc;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><config><ports>" + ports +
      "</ports><rdsencoder/></config>";
  EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  tinyxml2::XMLElement* encoder = doc.RootElement()->FirstChildElement("rdsencoder");
  EXPECT_TRUE(config.SaveXml(encoder));
  // Only the first data set: a smaller file keeps the cut-at-every-37th-byte walk short.
  tinyxml2::XMLElement* dataSets = encoder->FirstChildElement("datasets");
  while (dataSets->LastChildElement("dataset") != dataSets->FirstChildElement("dataset"))
    dataSets->DeleteChild(dataSets->LastChildElement("dataset"));
  return Print(doc);
}

// A document the board may use: it parses and has the root "config" with "ports" and
// "rdsencoder".
bool IsUsableConfig(const std::string& text) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = doc.RootElement();
  return root != nullptr && std::strcmp(root->Name(), "config") == 0 &&
         root->FirstChildElement("ports") != nullptr &&
         root->FirstChildElement("rdsencoder") != nullptr;
}

std::string ModelPS(CRDS_Board& board) {
  CRDSEncoderConfig* config = board.GetConfig();
  CCritSecLock lock(config->GetLock());
  return std::string(config->m_dataSets[0].m_programmes[0]->m_ps, CRDSProgramme::kPSLength);
}

std::string SavedPS(const fs::path& file) {
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(file.string().c_str()) != tinyxml2::XML_SUCCESS) return "";
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || std::strcmp(root->Name(), "config") != 0) return "";
  CRDSEncoderConfig config(nullptr, nullptr);
  if (!config.LoadXml(root->FirstChildElement("rdsencoder"))) return "";
  return std::string(config.m_dataSets[0].m_programmes[0]->m_ps, CRDSProgramme::kPSLength);
}

class BoardFileTest : public testing::Test {
 protected:
  void SetUp() override {
    m_env = std::make_unique<CBoardTestEnv>("zbfl_");
    m_root = m_env->Root();
    m_missingTty = (m_root / "no-such-tty").string();
    m_good = GoodConfig(m_missingTty);
    std::string error;
    ASSERT_FALSE(m_env->MakeSimBoard("pci", "FM_RDS", kSerial, &error).empty()) << error;
    fs::create_directories(BoardFolder());
  }
  void TearDown() override {
    m_board.reset();
    m_family.reset();
    m_env.reset();
  }

  fs::path BoardFolder() const { return m_root / "cfg" / "0A0B0C0D"; }
  fs::path Copy(int index) const {
    return BoardFolder() / ("rds_config.xml." + std::to_string(index));
  }
  std::string Base() const { return (BoardFolder() / "rds_config.xml").string(); }
  int Newest() const { return GetNewestFileIndex(Base(), 5); }
  // Stamps copy `index` `secondsAgo` seconds in the past, so the order of the copies is fixed
  // whatever the file system's time resolution.
  void Stamp(int index, int64_t secondsAgo) {
    const int64_t t = (static_cast<int64_t>(std::time(nullptr)) - secondsAgo) * 1000000000LL;
    ASSERT_TRUE(zkplat::SetFileTimesNs(Copy(index).string(), t, t));
  }
  // The ".failed.xml" backups of copy `index`.
  std::vector<fs::path> Backups(int index) const {
    std::vector<fs::path> out;
    const std::string prefix = "rds_config.xml." + std::to_string(index) + "-";
    for (const auto& entry : fs::directory_iterator(BoardFolder())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.size() > 11 &&
          name.compare(name.size() - 11, 11, ".failed.xml") == 0)
        out.push_back(entry.path());
    }
    return out;
  }
  void RemoveBackups() {
    for (int i = 1; i <= 5; ++i)
      for (const fs::path& p : Backups(i)) fs::remove(p);
  }

  CRDS_Board& MakeBoard() {
    m_family = std::make_unique<CDriverPCI>();
    m_board = std::make_unique<CRDS_Board>(nullptr, (m_root / "cfg").string(), m_family.get(), 0,
                                           nullptr, std::vector<std::string>{});
    return *m_board;
  }
  CRDS_Board& StartOpened() {
    CRDS_Board& board = MakeBoard();
    EXPECT_EQ(board.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    EXPECT_TRUE(WaitUntil([&] { return board.IsOpened() && board.GetCycleCount() >= 1; }));
    return board;
  }
  void RunCycles(CRDS_Board& board, uint64_t count = 2) {
    const uint64_t target = board.GetCycleCount() + count;
    ASSERT_TRUE(WaitUntil([&] {
      board.Wake();
      return board.GetCycleCount() >= target;
    }));
  }

  // What the good copy sets, as the board holds it.
  void ExpectGoodSettings(CRDS_Board& board, const std::string& what) {
    EXPECT_EQ(ModelPS(board), kGoodPS) << what;
    CUECP_Decoder* decoder = board.GetDecoder();
    CCritSecLock table(decoder->GetPortTableLock());
    ASSERT_NE(decoder->GetPort(0), nullptr) << what;
    ASSERT_NE(decoder->GetPort(1), nullptr) << what;
    ASSERT_NE(decoder->GetPort(2), nullptr) << what;
    for (uint32_t i = 3; i < 15; ++i) EXPECT_EQ(decoder->GetPort(i), nullptr) << what << " " << i;
    const CRDSPortConfigZK& tcp = *board.GetPortConfig(0);
    EXPECT_EQ(tcp.GetKind(), CRDSPortConfig::kKindTCP) << what;
    EXPECT_EQ(tcp.GetComMode(), 2u) << what;
    EXPECT_EQ(tcp.GetMaxConnections(), 3u) << what;
    EXPECT_EQ(board.GetPortConfig(1)->GetKind(), CRDSPortConfig::kKindUDP) << what;
    const CRDSPortConfigZK& serial = *board.GetPortConfig(2);
    EXPECT_EQ(serial.GetKind(), CRDSPortConfig::kKindSerial) << what;
    EXPECT_EQ(serial.GetDevice(), m_missingTty) << what;
    EXPECT_EQ(serial.GetBaudRate(), 19200u) << what;
    EXPECT_FALSE(serial.IsMECAllowed(0x0A)) << what;
    EXPECT_TRUE(serial.IsMECAllowed(0x01)) << what;
    EXPECT_FALSE(serial.IsODAAllowed(52550)) << what;
  }

  std::unique_ptr<CBoardTestEnv> m_env;
  fs::path m_root;
  std::string m_missingTty;
  std::string m_good;
  std::unique_ptr<CBaseDriver> m_family;
  std::unique_ptr<CRDS_Board> m_board;
};

// ---- Damaged copies -----------------------------------------------------------------------

// Variants of the good document with odd port elements and values.
std::vector<std::pair<std::string, std::string>> PortVariants(const std::string& good) {
  std::vector<std::pair<std::string, std::string>> out;
  auto edit = [&](const std::string& name, const auto& change) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(good.c_str()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* ports = doc.RootElement()->FirstChildElement("ports");
    change(doc, ports);
    out.emplace_back(name, Print(doc));
  };
  auto nth = [](tinyxml2::XMLElement* ports, int n) {
    tinyxml2::XMLElement* e = ports->FirstChildElement("port");
    for (int i = 0; i < n && e != nullptr; ++i) e = e->NextSiblingElement("port");
    return e;
  };
  const std::string huge(1 << 20, 'A');
  std::string hugeDigits(1 << 20, '7');

  edit("NoPorts", [&](auto&, auto* ports) { ports->DeleteChildren(); });
  edit("DeletedFirst", [&](auto&, auto* ports) { ports->DeleteChild(nth(ports, 0)); });
  edit("DeletedSerial", [&](auto&, auto* ports) { ports->DeleteChild(nth(ports, 2)); });
  edit("DuplicatedFirst",
       [&](auto& doc, auto* ports) { ports->InsertFirstChild(nth(ports, 0)->DeepClone(&doc)); });
  edit("TwentyPorts", [&](auto& doc, auto* ports) {
    for (int i = 0; i < 5; ++i) ports->InsertEndChild(nth(ports, i % 3)->DeepClone(&doc));
  });
  edit("FifteenTcpOnePort", [&](auto&, auto* ports) {
    for (int i = 0; i < 15; ++i) {
      nth(ports, i)->SetAttribute("Kind", "TCP");
      nth(ports, i)->SetAttribute("IP", "127.0.0.1");
      nth(ports, i)->SetAttribute("Port", "0");
    }
  });
  const char* kinds[] = {"", "tcp", "Serial ", "SERIAL", "X", "TCPX", "\xC3\xA9", "0", "1"};
  for (const char* kind : kinds)
    edit(std::string("Kind_") + kind, [&](auto&, auto* ports) {
      nth(ports, 0)->SetAttribute("Kind", kind);
      nth(ports, 5)->SetAttribute("Kind", kind);
    });
  const char* ips[] = {"",    "999.1.1.1",    "1.2.3",    "::1",
                       "abc", "127.0.0.1:80", "-1.0.0.0", "1.2.3.4.5"};
  for (const char* ip : ips)
    edit(std::string("IP_") + ip, [&](auto&, auto* ports) {
      nth(ports, 0)->SetAttribute("IP", ip);
      nth(ports, 1)->SetAttribute("IP", ip);
    });
  const char* numbers[] = {
      "",     "-1",    "65536", "4294967295",  "4294967296", "99999999999999999999999",
      "0x10", "12abc", " 5",    "-2147483648", "2147483648", "1e9",
      "0"};
  for (const char* n : numbers) {
    edit(std::string("Port_") + n, [&](auto&, auto* ports) {
      nth(ports, 0)->SetAttribute("Port", n);
      nth(ports, 1)->SetAttribute("Port", n);
    });
    edit(std::string("Baudrate_") + n, [&](auto&, auto* ports) {
      nth(ports, 0)->SetAttribute("Baudrate", n);
      nth(ports, 2)->SetAttribute("Baudrate", n);
    });
    edit(std::string("Numbers_") + n, [&](auto&, auto* ports) {
      for (int i = 0; i < 3; ++i) {
        nth(ports, i)->SetAttribute("ComMode", n);
        nth(ports, i)->SetAttribute("TimeOutSeconds", n);
        nth(ports, i)->SetAttribute("MaxConnections", n);
      }
    });
  }
  const char* devices[] = {"", "/", ".", "..", "/dev/null", "/proc/self/mem", "COM999", "\t"};
  for (const char* d : devices)
    edit(std::string("Device_") + d,
         [&](auto&, auto* ports) { nth(ports, 2)->SetAttribute("Device", d); });
  const std::string rightsTexts[] = {"",
                                     "0",
                                     "GG",
                                     "zz",
                                     std::string(509, '0'),
                                     std::string(512, '0'),
                                     std::string(100000, 'F'),
                                     "0001\x01\x02"};
  for (size_t r = 0; r < std::size(rightsTexts); ++r) {
    const std::string& text = rightsTexts[r];
    edit("RightsCData" + std::to_string(r), [&](auto& doc, auto* ports) {
      tinyxml2::XMLElement* rights = nth(ports, 2)->FirstChildElement("rights");
      rights->DeleteChildren();
      tinyxml2::XMLText* t = doc.NewText(text.c_str());
      t->SetCData(true);
      rights->InsertEndChild(t);
    });
    edit("RightsPlain" + std::to_string(r), [&](auto& doc, auto* ports) {
      tinyxml2::XMLElement* rights = nth(ports, 2)->FirstChildElement("rights");
      rights->DeleteChildren();
      rights->InsertEndChild(doc.NewText(text.c_str()));
    });
  }
  edit("RightsNested", [&](auto& doc, auto* ports) {
    tinyxml2::XMLElement* rights = nth(ports, 2)->FirstChildElement("rights");
    rights->DeleteChildren();
    rights->InsertEndChild(doc.NewElement("rights"));
  });
  edit("RightsMany", [&](auto& doc, auto* ports) {
    for (int i = 0; i < 50; ++i)
      nth(ports, 2)->InsertEndChild(nth(ports, 2)->FirstChildElement("rights")->DeepClone(&doc));
  });
  const char* aids[] = {"", "-1", "65536", "99999999999", "abc", "0"};
  for (const char* aid : aids)
    edit(std::string("Oda_") + aid, [&](auto& doc, auto* ports) {
      for (int i = 0; i < 3; ++i) {
        tinyxml2::XMLElement* oda = doc.NewElement("odarights");
        oda->SetAttribute("AID", aid);
        oda->SetAttribute("Value", aid);
        nth(ports, i)->InsertEndChild(oda);
      }
      nth(ports, 4)->InsertEndChild(doc.NewElement("odarights"));
    });
  edit("OdaThousands", [&](auto& doc, auto* ports) {
    for (int i = 0; i < 70000; i += 7) {
      tinyxml2::XMLElement* oda = doc.NewElement("odarights");
      oda->SetAttribute("AID", i);
      oda->SetAttribute("Value", i);
      nth(ports, 0)->InsertEndChild(oda);
    }
  });
  edit("HugeValues", [&](auto&, auto* ports) {
    for (int i = 0; i < 3; ++i) {
      for (const char* a : {"Kind", "Device", "IP"}) nth(ports, i)->SetAttribute(a, huge.c_str());
      for (const char* a : {"Port", "ComMode", "Baudrate", "TimeOutSeconds", "MaxConnections"})
        nth(ports, i)->SetAttribute(a, hugeDigits.c_str());
    }
  });
  edit("HugeSerialDevice",
       [&](auto&, auto* ports) { nth(ports, 2)->SetAttribute("Device", huge.c_str()); });
  edit("HugeNetworkIP",
       [&](auto&, auto* ports) { nth(ports, 0)->SetAttribute("IP", huge.c_str()); });
  edit("PortsHoldText", [&](auto& doc, auto* ports) {
    ports->InsertFirstChild(doc.NewText("text"));
    nth(ports, 3)->InsertEndChild(doc.NewElement("port"));
  });
  // Structural damage around the ports.
  out.emplace_back("PortsTwice", [&] {
    std::string t = good;
    const size_t at = t.find("<ports>");
    return t.insert(at, "<ports><port Kind=\"UDP\"/></ports>");
  }());
  out.emplace_back("TwoRoots", good + "<config><ports/><rdsencoder/></config>");
  out.emplace_back("ForeignRoot", [&] {
    std::string t = good;
    t.replace(t.find("<config>"), 8, "<konfig>");
    t.replace(t.rfind("</config>"), 9, "</konfig>");
    return t;
  }());
  out.emplace_back("NoEncoder", [&] {
    std::string t = good;
    t.replace(t.find("<rdsencoder"), 11, "<xdsencoder");
    t.replace(t.rfind("</rdsencoder>"), 13, "</xdsencoder>");
    return t;
  }());
  return out;
}

// Loads each damaged newer copy beside the good older one on an opened board: no crash; a copy
// the board cannot use is kept as ".failed.xml" and the older copy's settings are used; the
// save after it writes a clean document into a new copy and leaves both copies as they were.
TEST_F(BoardFileTest, DamagedNewerCopyFallsBackToTheGoodOlderOne) {
  WriteText(Copy(1), m_good);
  Stamp(1, 100);
  CLogCapture log;
  CRDS_Board& board = StartOpened();
  ExpectGoodSettings(board, "start");

  std::vector<std::pair<std::string, std::string>> cases = PortVariants(m_good);
  std::mt19937 random(20240611);
  for (int i = 0; i < 150; ++i) {
    std::string text = m_good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f)
      text[random() % text.size()] = static_cast<char>(random() % 256);
    cases.emplace_back("Flip" + std::to_string(i), text);
  }
  for (size_t cut = 0; cut < m_good.size(); cut += 37)
    cases.emplace_back("Cut" + std::to_string(cut), m_good.substr(0, cut));

  size_t n = 0;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    WriteText(Copy(2), text);
    Stamp(2, 10);
    ASSERT_EQ(Newest(), 2);
    EXPECT_TRUE(board.LoadConfig(false));
    const bool usable = IsUsableConfig(text);
    const std::vector<fs::path> backups = Backups(2);
    if (!usable) {
      // An empty copy has nothing to back up: no file says otherwise.
      if (text.empty()) {
        EXPECT_TRUE(backups.empty());
        EXPECT_TRUE(log.Contains("(no backup: it could not be copied to")) << log.Text();
      } else {
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(ReadText(backups[0]), text);
      }
      ExpectGoodSettings(board, name);
    } else {
      EXPECT_TRUE(backups.empty());
    }
    // Saving costs a disk sync: every structural case, every fifth of the others.
    if (n++ < 80 || n % 5 == 0) {
      ASSERT_TRUE(board.SaveConfig());
      ASSERT_EQ(Newest(), 3);
      const std::string saved = ReadText(Copy(3));
      tinyxml2::XMLDocument doc;
      ASSERT_EQ(doc.Parse(saved.c_str()), tinyxml2::XML_SUCCESS);
      const tinyxml2::XMLElement* root = doc.RootElement();
      ASSERT_STREQ(root->Name(), "config");
      ASSERT_NE(root->FirstChildElement("ports"), nullptr);
      if (!usable) {
        EXPECT_EQ(SavedPS(Copy(3)), kGoodPS);
        EXPECT_EQ(root->NextSiblingElement(), nullptr);
      }
      fs::remove(Copy(3));
    }
    EXPECT_EQ(ReadText(Copy(1)), m_good);
    EXPECT_EQ(ReadText(Copy(2)), text);
    RemoveBackups();
    if (HasFatalFailure()) return;
    log.Clear();
  }
  // The board still runs.
  RunCycles(board);
  EXPECT_TRUE(board.IsOpened());
}

// ---- What follows the root element ----------------------------------------------------------

// The parser stops quietly at an end tag that closes nothing and keeps what it read after the
// root element. Whatever follows the root is dropped at load, so the next save writes a copy
// that the next start takes, with the session's changes.
TEST_F(BoardFileTest, NodesAfterTheRootAreDroppedAtLoadAndNeverSaved) {
  const char* tails[] = {"x</y>", "x</y><more/>", "<!-- note -->", "<extra/>",
                         "<config><ports/><rdsencoder/></config>"};
  for (const char* tail : tails) {
    SCOPED_TRACE(tail);
    for (int i = 1; i <= 5; ++i) fs::remove(Copy(i));
    WriteText(Copy(1), m_good + tail);
    CLogCapture log;
    CRDS_Board& board = StartOpened();
    ExpectGoodSettings(board, tail);
    EXPECT_TRUE(log.Contains("nodes after the root element dropped")) << log.Text();
    EXPECT_TRUE(Backups(1).empty());
    ChangePS(board, "SESSION ");
    m_board.reset();
    const int newest = Newest();
    ASSERT_NE(newest, 1);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(Copy(newest).string().c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(doc.RootElement()->NextSibling(), nullptr) << ReadText(Copy(newest));

    CRDS_Board& again = StartOpened();
    EXPECT_EQ(ModelPS(again), "SESSION ");
    EXPECT_TRUE(Backups(newest).empty());
    m_board.reset();
    RemoveBackups();
    if (HasFatalFailure()) return;
  }
}

// ---- Station texts ----------------------------------------------------------------------------

// A text field of a programme that a UECP element or the control server fills.
struct StationTextField {
  const char* name;
  void (*set)(CRDSProgramme&, const std::string&);
  std::string (*get)(const CRDSProgramme&);
};

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

const StationTextField kStationTextFields[] = {
    {"PS",
     [](CRDSProgramme& p, const std::string& t) {
       CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, t.c_str());
     },
     [](const CRDSProgramme& p) { return FieldText(p.m_ps); }},
    {"PTYN",
     [](CRDSProgramme& p, const std::string& t) {
       CRDSProgramme::CopyText(p.m_ptyn, CRDSProgramme::kPSLength, t.c_str());
     },
     [](const CRDSProgramme& p) { return FieldText(p.m_ptyn); }},
    {"radiotext",
     [](CRDSProgramme& p, const std::string& t) {
       auto message = std::make_unique<CRDS_RTMessage>();
       message->SetText(t.data(), static_cast<int>(t.size()));
       p.m_radiotext.push_back(std::move(message));
     },
     [](const CRDSProgramme& p) {
       return p.m_radiotext.empty() ? std::string("(none)")
                                    : std::string(p.m_radiotext[0]->GetText());
     }},
    {"PSWide",
     [](CRDSProgramme& p, const std::string& t) {
       CRDSProgramme::CopyText(p.m_psWide, CRDSProgramme::kLabelLength, t.c_str());
     },
     [](const CRDSProgramme& p) { return FieldText(p.m_psWide); }},
    {"ConcateLabelsString",
     [](CRDSProgramme& p, const std::string& t) {
       CRDSProgramme::CopyText(p.m_concateLabels, CRDSProgramme::kConcateLength, t.c_str());
     },
     [](const CRDSProgramme& p) { return FieldText(p.m_concateLabels); }},
    {"static",
     [](CRDSProgramme& p, const std::string& t) {
       CRDSProgramme::CopyText(p.m_staticLabels[7], CRDSProgramme::kLabelLength, t.c_str());
     },
     [](const CRDSProgramme& p) { return FieldText(p.m_staticLabels[7]); }},
    {"dyncfg",
     [](CRDSProgramme& p, const std::string& t) {
       CRDSProgramme::CopyText(p.m_dynamicLabels[0], CRDSProgramme::kLabelLength, t.c_str());
     },
     [](const CRDSProgramme& p) { return FieldText(p.m_dynamicLabels[0]); }},
    {"dynps",
     [](CRDSProgramme& p, const std::string& t) {
       CRDSProgramme::CopyText(p.m_dynPS[3], CRDSProgramme::kLabelLength, t.c_str());
     },
     [](const CRDSProgramme& p) { return FieldText(p.m_dynPS[3]); }},
};

// Why a standard XML parser (Python's, built on expat) refuses the file; empty when it takes it.
std::string StandardParserComplaint(const fs::path& file, const fs::path& scratch) {
  const fs::path output = scratch / "parser.txt";
  const std::string command =
      "python3 -c \"import sys, xml.etree.ElementTree as E; "
      "E.parse(sys.argv[1])\" '" +
      file.string() + "' > '" + output.string() + "' 2>&1";
  if (std::system(command.c_str()) == 0) return "";
  const std::string why = ReadText(output);
  return why.empty() ? "python3 failed" : why;
}

// Every byte a station text can hold (a 0 ends every text) in every such field: the board's own
// save writes a copy that a standard parser takes as UTF-8 XML, and the next start reads the
// very bytes back. One programme per byte, each field holding it several times among characters
// that XML escapes.
TEST_F(BoardFileTest, StationTextsKeepEveryByteInAWellFormedCopy) {
  std::vector<std::string> texts;
  std::vector<int> bytes;
  for (int b = 0x01; b <= 0x1F; ++b) bytes.push_back(b);
  bytes.push_back(0x7F);
  for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(b);
  for (int b : bytes) {
    const std::string c(1, static_cast<char>(b));
    texts.push_back(c + "A" + c + c + "<&\"'>" + c + "]]>" + c + "Z" + c);
  }
  texts.push_back("\r\nCR LF\r\n");
  texts.push_back("  plain <text> & \"quotes\" ");
  ASSERT_LE(texts.size(), 253u);

  CRDS_Board& board = StartOpened();
  CRDSEncoderConfig* config = board.GetConfig();
  // What the fields hold, after each cut the text to its length: [programme][field].
  std::vector<std::vector<std::string>> held;
  {
    CCritSecLock lock(config->GetLock());
    CRDSDataSet& dataSet = config->m_dataSets[0];
    dataSet.m_programmes.clear();
    for (size_t i = 0; i < texts.size(); ++i) {
      auto programme = std::make_unique<CRDSProgramme>(static_cast<uint8_t>(i + 1));
      std::vector<std::string> fields;
      for (const StationTextField& field : kStationTextFields) {
        field.set(*programme, texts[i]);
        fields.push_back(field.get(*programme));
      }
      held.push_back(fields);
      dataSet.m_programmes.push_back(std::move(programme));
    }
  }
  config->OnAllChanged();
  ASSERT_TRUE(board.SaveConfig());
  m_board.reset();

  const int newest = Newest();
  ASSERT_NE(newest, 0);
  EXPECT_EQ(StandardParserComplaint(Copy(newest), m_root), "");

  CRDS_Board& again = StartOpened();
  CRDSEncoderConfig* loaded = again.GetConfig();
  CCritSecLock lock(loaded->GetLock());
  const CRDSDataSet& dataSet = loaded->m_dataSets[0];
  ASSERT_EQ(dataSet.m_programmes.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t f = 0; f < std::size(kStationTextFields); ++f) {
      const StationTextField& field = kStationTextFields[f];
      EXPECT_EQ(field.get(*dataSet.m_programmes[i]), held[i][f])
          << field.name << " with "
          << (i < bytes.size() ? "byte " + std::to_string(bytes[i]) : texts[i]);
    }
  }
  // A text that XML carries as it is is written as it is, without a second form.
  const std::string saved = ReadText(Copy(newest));
  EXPECT_NE(saved.find("PS=\"  plain \" PIN="), std::string::npos);
  EXPECT_NE(saved.find("<![CDATA[  plain <text> & \"quotes\" ]]>"), std::string::npos);
}

// ---- Copies that are no files -------------------------------------------------------------

struct OddCopyCase {
  const char* name;
  // What stands in place of the newest copy 2: "dir", or the file's text.
  const char* newest;
};

class BoardOddCopyTest : public BoardFileTest, public testing::WithParamInterface<OddCopyCase> {};

TEST_P(BoardOddCopyTest, OlderGoodCopyIsUsedAndKept) {
  const OddCopyCase& c = GetParam();
  WriteText(Copy(1), m_good);
  Stamp(1, 100);
  const bool folder = std::strcmp(c.newest, "dir") == 0;
  if (folder)
    fs::create_directories(Copy(2));
  else
    WriteText(Copy(2), c.newest);
  Stamp(2, 10);
  CLogCapture log;
  CRDS_Board& board = StartOpened();
  ExpectGoodSettings(board, c.name);
  // A folder or an empty file can not be copied: no backup, and the log says there is none.
  const std::vector<fs::path> backups = Backups(2);
  if (folder || c.newest[0] == '\0') {
    EXPECT_TRUE(backups.empty());
    EXPECT_TRUE(log.Contains("rds_config.xml.2 (no backup: it could not be copied to"))
        << log.Text();
  } else {
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(ReadText(backups[0]), c.newest);
  }
  m_board.reset();
  // Loading was a change: saved at the stop into a new copy.
  EXPECT_EQ(Newest(), 3);
  EXPECT_EQ(SavedPS(Copy(3)), kGoodPS);
  EXPECT_EQ(ReadText(Copy(1)), m_good);
  if (folder)
    EXPECT_TRUE(fs::is_directory(Copy(2)));
  else
    EXPECT_EQ(ReadText(Copy(2)), c.newest);

  // The next start takes the saved copy, with everything the good one held.
  CRDS_Board& again = StartOpened();
  ExpectGoodSettings(again, std::string(c.name) + " restart");
}

INSTANTIATE_TEST_SUITE_P(
    Copies, BoardOddCopyTest,
    testing::Values(
        OddCopyCase{"Folder", "dir"}, OddCopyCase{"ZeroBytes", ""}, OddCopyCase{"Blank", "   \n"},
        OddCopyCase{"Unclosed", "<config><ports>"}, OddCopyCase{"Binary", "\x01\xFF<config>\x00"},
        OddCopyCase{"Declaration", "<?xml version=\"1.0\"?>"},
        OddCopyCase{
            "TooDeep",
            "<config><ports><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><"
            "a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a>"
            "<a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><"
            "a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a>"}),
    [](const testing::TestParamInfo<OddCopyCase>& info) { return info.param.name; });

// A copy that is a pipe would block whoever opens it until someone writes into it: the board
// must pass it by and start from the older copy.
TEST_F(BoardFileTest, CopyThatIsAPipeDoesNotBlockTheBoard) {
  WriteText(Copy(1), m_good);
  Stamp(1, 100);
  const fs::path maker = m_root / "fifo";
  fs::create_directories(maker);
  ASSERT_TRUE(zkplat::BoardMakeRdsFifo(maker.string()));
  fs::rename(maker / "rds", Copy(2));
  Stamp(2, 10);
  CLogCapture log;
  CRDS_Board& board = MakeBoard();
  ASSERT_EQ(board.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  // A board blocked on the pipe would never open; the default limit only says it did not hang.
  const bool opened = WaitUntil([&] { return board.IsOpened(); });
  if (!opened) {
    // Unblocks the board so the test can end.
    std::ofstream writer(Copy(2));
  }
  ASSERT_TRUE(opened);
  ExpectGoodSettings(board, "pipe");
  m_board.reset();
  EXPECT_EQ(SavedPS(Copy(Newest())), kGoodPS);
  EXPECT_EQ(ReadText(Copy(1)), m_good);
}

// All five copies broken (one a folder): the board runs on its defaults, keeps every copy, and
// the first change goes into one copy only, as a clean document.
TEST_F(BoardFileTest, AllFiveCopiesBroken) {
  const std::string texts[5] = {"", "<config>", "<config><ports/></config>",
                                "<other><ports/><rdsencoder/></other>", "dir"};
  for (int i = 1; i <= 5; ++i) {
    if (texts[i - 1] == "dir")
      fs::create_directories(Copy(i));
    else
      WriteText(Copy(i), texts[i - 1]);
    Stamp(i, 100 - 10 * i);
  }
  CLogCapture log;
  CRDS_Board& board = StartOpened();
  EXPECT_TRUE(log.Contains("0A0B0C0D: *** NO WAY TO RELOAD A CONFIG !"));
  // The empty copy and the folder have no backup.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(Backups(i).size(), i == 1 || i == 5 ? 0u : 1u) << i;
  RunCycles(board);
  EXPECT_TRUE(board.IsOpened());
  ChangePS(board, "CHANGED ");
  m_board.reset();
  int written = 0;
  for (int i = 1; i <= 5; ++i) {
    if (texts[i - 1] == "dir") {
      EXPECT_TRUE(fs::is_directory(Copy(i)));
    } else if (ReadText(Copy(i)) != texts[i - 1]) {
      ++written;
      EXPECT_EQ(SavedPS(Copy(i)), "CHANGED ");
      tinyxml2::XMLDocument doc;
      ASSERT_EQ(doc.LoadFile(Copy(i).string().c_str()), tinyxml2::XML_SUCCESS);
      EXPECT_EQ(doc.RootElement()->NextSiblingElement(), nullptr);
      EXPECT_STREQ(doc.RootElement()->Name(), "config");
    }
  }
  EXPECT_EQ(written, 1);
}

// ---- The block as the control server writes it --------------------------------------------

class BlockWriter {
 public:
  BlockWriter()
      : m_block(
            "ZORVIKVORNRDS_0A0B0C0D",
            CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kOpen,
            CRDS_Board::kBlockBytes) {}
  bool IsOk() const { return m_block.IsOk(); }
  uint8_t* Image() { return static_cast<uint8_t*>(m_block.GetPtr()) + CRDS_Board::kHeaderBytes; }
  uint8_t* Record(uint32_t slot) {
    return Image() + CRDS_Board::kPortRecordOffset + slot * CRDS_Board::kPortRecordBytes;
  }

 private:
  CSharedMemoryBuffer m_block;
};

using Record = std::array<uint8_t, CRDS_Board::kPortRecordBytes>;

// A record the way a confused or hostile control server might write it: mostly well formed
// kinds with random fields, sometimes pure noise. Endpoints that could be bound are loopback
// with port 0, so no fixed port of another test is taken.
Record RandomRecord(std::mt19937& random, const std::string& folder) {
  Record r{};
  const uint32_t shape = random() % 8;
  if (shape == 0) {
    for (uint8_t& b : r) b = static_cast<uint8_t>(random());
    return r;
  }
  const uint32_t kinds[] = {0, 1, 2, 3, 4, 0xFFFFFFFFu, 1, 3};
  PutU32(r.data() + CRDS_Board::kRecordKind, kinds[random() % 8]);
  const uint32_t deviceShape = random() % 4;
  std::string device;
  if (deviceShape == 1) device = folder + "/tty" + std::to_string(random() % 100);
  if (deviceShape == 2) device = std::string(40, 'D');
  if (deviceShape == 3)
    for (int i = 0; i < 32; ++i) device += static_cast<char>(1 + random() % 255);
  std::memcpy(r.data() + CRDS_Board::kRecordDevice, device.data(),
              std::min<size_t>(device.size(), CRDS_Board::kRecordDeviceBytes));
  const uint32_t addressKind[] = {0, 1, 1, 1, 2, 77};
  uint8_t* address = r.data() + CRDS_Board::kRecordAddress;
  PutU32(address, addressKind[random() % 6]);
  if (random() % 2 == 0) {
    address[4 + 15] = 127;
    address[4 + 12] = 1;
    PutU32(r.data() + CRDS_Board::kRecordPort, random() % 3 == 0 ? 70000u : 0u);
  } else {
    for (int i = 4; i < 20; ++i) address[i] = static_cast<uint8_t>(random());
    // A foreign address cannot be bound, whatever the port.
    address[4 + 15] = 203;
    address[4 + 14] = 0;
    address[4 + 13] = 113;
    PutU32(r.data() + CRDS_Board::kRecordPort, random());
  }
  const uint32_t bauds[] = {0, 1, 9600, 115200, 4000000, 4000001, 0xFFFFFFFFu};
  PutU32(r.data() + CRDS_Board::kRecordBaudRate, bauds[random() % 7]);
  return r;
}

// What the board may take from a record.
bool IsAcceptable(const Record& r) {
  const uint32_t kind = GetU32(r.data() + CRDS_Board::kRecordKind);
  const uint32_t baud = GetU32(r.data() + CRDS_Board::kRecordBaudRate);
  if (kind > 3) return false;
  if (baud > CRDS_Board::kMaxBaudRate) return false;
  if (kind == 1) return baud != 0 && r[CRDS_Board::kRecordDevice] != 0;
  if (kind == 2 || kind == 3)
    return GetU32(r.data() + CRDS_Board::kRecordPort) <= 0xFFFF &&
           GetU32(r.data() + CRDS_Board::kRecordAddress) == 1;
  return true;
}

TEST_F(BoardFileTest, RandomPortRecordsAreCheckedAndOnlyValidOnesRecreatePorts) {
  WriteText(Copy(1), m_good);
  CLogCapture log;
  CRDS_Board& board = StartOpened();
  BlockWriter block;
  ASSERT_TRUE(block.IsOk());
  CUECP_Decoder* decoder = board.GetDecoder();
  std::mt19937 random(7001);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t slot = random() % CRDS_Board::kPortCount;
    Record before;
    std::memcpy(before.data(), block.Record(slot), before.size());
    CUECP_Port* portBefore = nullptr;
    uint32_t kindBefore = 0;
    {
      CCritSecLock table(decoder->GetPortTableLock());
      portBefore = decoder->GetPort(slot);
      kindBefore = board.GetPortConfig(slot)->GetKind();
    }
    Record written = RandomRecord(random, m_root.string());
    std::memcpy(block.Record(slot), written.data(), written.size());
    RunCycles(board);
    Record after;
    std::memcpy(after.data(), block.Record(slot), after.size());
    CCritSecLock table(decoder->GetPortTableLock());
    CUECP_Port* port = decoder->GetPort(slot);
    const CRDSPortConfigZK& config = *board.GetPortConfig(slot);
    if (written == before) continue;
    ++(IsAcceptable(written) ? accepted : refused);
    if (!IsAcceptable(written)) {
      // Refused: the control server sees the record as it was, the port stays.
      EXPECT_EQ(after, before);
      EXPECT_EQ(port, portBefore);
      EXPECT_EQ(config.GetKind(), kindBefore);
      continue;
    }
    const uint32_t kind = GetU32(written.data());
    EXPECT_EQ(config.GetKind(), kind);
    EXPECT_EQ(port == nullptr, kind == 0);
    if (kind == 0) continue;
    const uint32_t baud = GetU32(written.data() + CRDS_Board::kRecordBaudRate);
    if (baud != 0) {
      EXPECT_EQ(config.GetBaudRate(), baud);
    }
    if (kind == 2 || kind == 3) {
      EXPECT_EQ(config.GetAddress().GetPort(), GetU32(written.data() + CRDS_Board::kRecordPort));
      EXPECT_EQ(config.GetAddress().GetBytes()[0], written[CRDS_Board::kRecordAddress + 19]);
    }
  }
  // The stored copy gives both kinds of record.
  EXPECT_GE(accepted, 5);
  EXPECT_GE(refused, 5);
  // What the board holds is still a configuration it can save and load.
  ChangePS(board, "AFTER   ");
  m_board.reset();
  EXPECT_EQ(SavedPS(Copy(Newest())), "AFTER   ");
  CRDS_Board& again = StartOpened();
  EXPECT_EQ(ModelPS(again), "AFTER   ");
}

// Random bytes over every field the board reads back, written while the board runs cycles:
// nothing crashes, values out of range are put back, and the board keeps serving.
TEST_F(BoardFileTest, NoiseOverEveryReadBackFieldWhileTheBoardRuns) {
  WriteText(Copy(1), m_good);
  CLogCapture log;
  CRDS_Board& board = StartOpened();
  BlockWriter block;
  ASSERT_TRUE(block.IsOk());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 random(4242);
    uint8_t* image = block.Image();
    while (!stop.load()) {
      const uint32_t what = random() % 6;
      if (what == 0) {
        PutU32(image + CRDS_Board::kControlPortOffset, random() % 2 ? random() : random() % 70000);
      } else if (what == 1) {
        image[CRDS_Board::kFlagsOffset] = static_cast<uint8_t>(random());
      } else if (what == 2 || what == 3) {
        const uint32_t offset =
            what == 2 ? CRDS_Board::kSiteTableOffset : CRDS_Board::kEncoderTableOffset;
        for (uint32_t i = 0; i < CRDS_Board::kAddressTableEntries; ++i)
          PutU32(image + offset + 4 * i, random() % 3 == 0 ? random() : random() % 64);
      } else if (what == 4) {
        // Byte noise over a part of the records, as a torn write would leave them.
        const uint32_t start = random() % (15 * CRDS_Board::kPortRecordBytes);
        const uint32_t length = 1 + random() % 80;
        for (uint32_t i = start; i < start + length && i < 15 * CRDS_Board::kPortRecordBytes; ++i)
          image[CRDS_Board::kPortRecordOffset + i] = static_cast<uint8_t>(random());
      } else {
        const Record r = RandomRecord(random, m_root.string());
        std::memcpy(block.Record(random() % 15), r.data(), r.size());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const uint64_t target = board.GetCycleCount() + 40;
  // Every noisy record may close and open ports, which is slow under wine: wait long.
  const bool ran = WaitUntil(
      [&] {
        board.Wake();
        return board.GetCycleCount() >= target;
      },
      60000);
  stop.store(true);
  writer.join();
  ASSERT_TRUE(ran);
  RunCycles(board);

  // Once the noise ends, what the board leaves in the block is in range.
  uint8_t* image = block.Image();
  const uint32_t controlPort = GetU32(image + CRDS_Board::kControlPortOffset);
  EXPECT_GE(controlPort, 1u);
  EXPECT_LE(controlPort, 0xFFFFu);
  EXPECT_EQ(board.GetBridge()->GetControlServerPort(), controlPort);
  for (uint32_t i = 0; i < CRDS_Board::kAddressTableEntries; ++i) {
    EXPECT_LE(GetU32(image + CRDS_Board::kSiteTableOffset + 4 * i), CRDS_Board::kMaxSiteAddress);
    EXPECT_LE(GetU32(image + CRDS_Board::kEncoderTableOffset + 4 * i),
              CRDS_Board::kMaxEncoderAddress);
  }
  {
    CUECP_Decoder* decoder = board.GetDecoder();
    CCritSecLock table(decoder->GetPortTableLock());
    for (uint32_t slot = 0; slot < CRDS_Board::kPortCount; ++slot) {
      const uint32_t kind = GetU32(block.Record(slot));
      EXPECT_LE(kind, 3u) << slot;
      EXPECT_EQ(board.GetPortConfig(slot)->GetKind(), kind) << slot;
      EXPECT_EQ(decoder->GetPort(slot) == nullptr, kind == 0) << slot;
    }
  }
  // And it still takes a valid change.
  Record tcp{};
  PutU32(tcp.data(), 3);
  PutU32(tcp.data() + CRDS_Board::kRecordAddress, 1);
  tcp[CRDS_Board::kRecordAddress + 4 + 15] = 127;
  tcp[CRDS_Board::kRecordAddress + 4 + 12] = 1;
  std::memcpy(block.Record(4), tcp.data(), tcp.size());
  RunCycles(board);
  EXPECT_EQ(board.GetPortConfig(4)->GetKind(), CRDSPortConfig::kKindTCP);
  ChangePS(board, "NOISE   ");
  m_board.reset();
  EXPECT_EQ(SavedPS(Copy(Newest())), "NOISE   ");
}

}  // namespace
