// The data-set, address and sequence control elements, sent as whole frames (communication
// mode 2) to a board made of a real configuration, group generator and decoder; what comes
// back is read as message fields. Element layouts: IEC 62106 UECP message elements.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Logger.h"

using namespace uecptest;

namespace {

using Strings = std::vector<std::string>;
using GroupLists = std::vector<std::vector<uint8_t>>;

struct CBoard {
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CRDSGroupGenerator m_generator{&m_config};
  CUECP_Decoder m_decoder{&m_config, &m_generator};
  CFakePort m_port{&m_decoder};
  CFakeConn m_conn{&m_port};

  CBoard() {
    m_config.m_generator = &m_generator;
    m_config.m_decoder = &m_decoder;
  }
  // One frame with SQC 0 carrying the elements; the message fields written back.
  Strings Send(const std::string& elements, uint16_t address = 0) {
    m_conn.Feed(BuildFrame(address, 0, Hex(elements)));
    return FieldsHex(m_conn.TakeWritten());
  }
  CRDSDataSet& DataSet(uint32_t dsn) { return m_config.m_dataSets[dsn - 1]; }
  std::vector<uint8_t> PSNs(uint32_t dsn) {
    std::vector<uint8_t> psns;
    for (const auto& p : DataSet(dsn).m_programmes) psns.push_back(p->m_psn);
    return psns;
  }
};

// One exchange of a table: the elements sent, the fields expected back and, for a refusal,
// a text its log line holds.
struct Step {
  const char* elements;
  Strings answer;
  const char* logged = nullptr;
};

void RunSteps(CBoard& board, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.elements);
    CLogCapture log;
    EXPECT_EQ(board.Send(step.elements), step.answer);
    if (step.logged != nullptr) {
      EXPECT_TRUE(log.Contains(step.logged)) << log.Text();
    }
  }
}

const Strings kOk = {"18 00"};
Strings Refused(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "18 %02X 00", code);
  return {text};
}

}  // namespace

// Selecting a data set switches what the generator sends: data set 2's programme from the
// next group on.
TEST(UecpControlElements, DataSetSelectSwitchesTheGeneratedProgramme) {
  CBoard board;
  board.DataSet(1).m_programmes[0]->m_pi = 0x1111;
  board.DataSet(2).m_programmes[0]->m_pi = 0x2222;
  CRDSGroup group;
  ASSERT_TRUE(board.m_generator.GetNextGroup(group));
  EXPECT_EQ(group.m_block[CRDSGroup::kA], 0x1111);

  RunSteps(board, {{"1C 11", Refused(6), "DataSet Select"},
                   {"1C 00", Refused(6), "DataSet Select"},
                   {"1C 02", kOk},
                   {"17 01 1C", {"1C 02"}},
                   {"1C 02", kOk}});  // already current: accepted, nothing changes
  EXPECT_EQ(board.m_config.m_currentDataSet, 2u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(board.m_generator.GetNextGroup(group));
    EXPECT_EQ(group.m_block[CRDSGroup::kA], 0x2222) << i;
  }
}

// The address filter follows the lists the address elements build: frames to a listed site
// or encoder are handled, frames to another are dropped without an answer.
TEST(UecpControlElements, AddressesDecideWhichFramesAreHandled) {
  CBoard board;
  RunSteps(board, {{"23 01 00 05", kOk},
                   {"23 01 00 05", kOk},
                   {"27 01 09", kOk},
                   {"17 01 23", {"23 01 00 05"}},
                   {"17 01 27", {"27 01 09"}}});
  EXPECT_EQ(board.m_config.m_siteAddresses, std::vector<uint16_t>{5});

  struct Case {
    uint16_t address;
    bool handled;
  } cases[] = {{5 << 6, true},  {(5 << 6) | 9, true},  {9, true},
               {6 << 6, false}, {(5 << 6) | 8, false}, {8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(board.Send("19 01", c.address), c.handled ? kOk : Strings{});
    EXPECT_EQ(board.m_config.m_rtcOn, c.handled);
    board.m_config.m_rtcOn = false;
  }

  // Refusals are reported and the element still counts as handled: no positive
  // acknowledgment is added to them.
  RunSteps(board, {{"23 00 00 05", kOk},
                   {"23 00 00 05", Refused(6), "Site address not found"},
                   {"23 01 04 00", Refused(6), "Bad site address"},
                   {"23 01 00 00", Refused(6), "Bad site address"},
                   {"23 03 00 07", Refused(9), "Bad config for SiteAddress"},
                   {"17 01 23", Refused(9), "No SiteAddress to answer"},
                   {"27 01 40", Refused(6), "Bad Encoder Address"},
                   {"27 00 08", Refused(6), "Encoder Address not found"},
                   {"27 07 01", Refused(9), "Encoder Address bad config"},
                   {"27 02 00", kOk},
                   {"17 01 27", Refused(9), "No Encoder Address to answer"}});
  EXPECT_TRUE(board.m_config.m_encoderAddresses.empty());

  // 63 sites fill a message field to 252 bytes; a 64th would need 256.
  for (uint16_t site = 1; site <= 63; ++site) EXPECT_TRUE(board.m_decoder.AddSiteAddress(site));
  EXPECT_FALSE(board.m_decoder.AddSiteAddress(63));
  EXPECT_EQ(Hex(board.Send("17 01 23")[0]).size(), 252u);
  board.m_decoder.AddSiteAddress(64);
  RunSteps(board, {{"17 01 23", Refused(9), "SiteAddress too big to answer"}});
}

TEST(UecpControlElements, ProgrammeListsOfDataSets) {
  CBoard board;
  const std::string seventeen = "28 03 11 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11";
  RunSteps(board,
           {{"28 00 02 05 07", Refused(9), "Make PSN List: not allowed on active DSN"},
            {"28 01 02 05 07", Refused(9), "Make PSN List: not allowed on active DSN"},
            {"28 FF 01 05", Refused(9), "Make PSN List: not allowed on active DSN"},
            {seventeen.c_str(), Refused(11), "Make PSN List: too many programs"},
            {"28 03 02 00 07", Refused(5), "Make PSN List: bad PSN 0"},
            {"28 03 02 07 FE", Refused(5), "Make PSN List: bad PSN 254"},
            {"28 03 02 07 07", Refused(5), "Make PSN List: PSN 7 given twice"},
            {"28 11 01 05", Refused(4)},
            {"28 03 00", Refused(7)},  // an empty list would leave no programme to address
            {"28 03 03 05 07 09", kOk},
            {"17 02 28 03", {"28 03 03 05 07 09"}},
            {"17 02 28 00", {"28 00 01 01"}},
            // The pair naming the main programme is refused, the others are still handled.
            {"0B 03 06 01 07 01 05 01 0B", Refused(9), "PSN Enable/Disable: Can not disable main"},
            {"0B 03 02 01 00", Refused(9), "PSN Enable/Disable: Can not disable main"},
            {"0B 01 02 01 01", Refused(9), "PSN Enable/Disable: not allowed on active DSN"},
            {"17 02 0B 03", {"0B 03 06 00 05 01 07 00 09"}},
            {"0B 03 02 00 07", kOk},
            {"17 02 0B 03", {"0B 03 06 00 05 00 07 00 09"}},
            {"17 02 0B 14", Refused(4), "DSN not found"}});
  // A refused list changed nothing; every data set but the current one takes a list of 254.
  EXPECT_EQ(board.PSNs(1), std::vector<uint8_t>{1});
  EXPECT_EQ(board.PSNs(3), (std::vector<uint8_t>{5, 7, 9}));
  RunSteps(board, {{"28 FE 02 21 22", kOk}});
  EXPECT_EQ(board.PSNs(1), std::vector<uint8_t>{1});
  for (uint32_t dsn = 2; dsn <= kDataSetCount; ++dsn)
    EXPECT_EQ(board.PSNs(dsn), (std::vector<uint8_t>{0x21, 0x22})) << dsn;
  EXPECT_TRUE(board.m_config.TakeModified());
}

TEST(UecpControlElements, EONElementSwitches) {
  CBoard board;
  RunSteps(board, {{"3F 01 01 81 42", kOk},
                   {"17 03 3F 01 01", {"3F 01 01 81 42"}},
                   {"3F 00 00 05", kOk},
                   {"17 03 3F 00 00", {"3F 00 00 05"}},
                   {"3F 01 09 05", Refused(5), "PSN not found"},
                   {"17 03 3F 01 09", Refused(5), "PSN not found"}});
  EXPECT_EQ(board.DataSet(1).m_programmes[0]->m_eonFlags, 0x05);
  EXPECT_EQ(board.DataSet(1).m_programmes[0]->m_eonExtendedByte, 0);
}

// The mode changes only the asking port; its sequence counting starts afresh.
TEST(UecpControlElements, CommunicationModeOfTheAskingPort) {
  CBoard board;
  CRDSPortConfig& port = board.m_port.m_config;
  board.m_conn.Feed(BuildFrame(0, 7, Hex("19 01")));
  EXPECT_EQ(board.m_conn.GetLastSQC(), 7);
  board.m_conn.TakeWritten();
  RunSteps(board, {{"2C 03", Refused(6), "Communication Mode: bad mode"}});
  EXPECT_FALSE(board.m_config.TakePortsModified());

  // Mode 1 keeps codes for a later request instead of sending them.
  EXPECT_EQ(board.Send("2C 01"), Strings{});
  EXPECT_EQ(port.GetComMode(), 1u);
  EXPECT_EQ(board.m_conn.GetLastSQC(), 0);
  EXPECT_TRUE(board.m_config.TakePortsModified());
  RunSteps(board, {{"17 01 2C", {"2C 01"}}, {"2C 02", kOk}, {"17 01 2C", {"2C 02"}}});
  EXPECT_EQ(port.GetComMode(), 2u);
}

TEST(UecpControlElements, BurstSettingsOf15BAnd14B) {
  CBoard board;
  RunSteps(board, {{"2A 05 FF", kOk},
                   {"17 01 2A", {"2A 05 FF"}},
                   {"15 03 21", kOk},
                   {"17 01 15", {"15 03 21"}}});
  const CRDSBurstRecord& ta = board.m_config.m_burst[kGroupType15B];
  EXPECT_EQ(ta.m_spacingMin, 5);
  EXPECT_EQ(ta.m_onCount, 255);
  EXPECT_EQ(ta.m_offCount, 255);
  const CRDSBurstRecord& eon = board.m_config.m_burst[kGroupType14B];
  EXPECT_EQ(eon.m_spacingMin, 3);
  EXPECT_EQ(eon.m_onCount, 2);
  EXPECT_EQ(eon.m_offCount, 1);
}

TEST(UecpControlElements, GroupSequences) {
  CBoard board;
  RunSteps(board, {{"16 00 03 00 08 06", kOk},
                   {"17 02 16 00", {"16 00 03 00 08 06"}},
                   {"16 00 02 00 20", Refused(6), "Group Sequence: bad group number"},
                   {"17 02 16 01", {"16 01 03 00 08 06"}},
                   // Entries of one code add alternatives; a later element's entry replaces them.
                   {"38 02 07 06 02 0A 0B 06 01 0C", kOk},
                   {"38 02 03 06 01 0D", kOk},
                   {"17 02 38 02", {"38 02 06 04 01 00 06 01 0D"}},
                   {"38 02 02 20 00", Refused(6), "Extended Group Sequence: bad group number"},
                   {"38 02 03 06 00 07", Refused(6), "mismatch sequence count/sizes"},
                   {"38 02 05 07 01 0E 06 05", Refused(6), "incomplete sequence ?"},
                   {"38 11 02 06 00", Refused(4)},
                   {"29 01 03 02 00 01", kOk},
                   {"17 03 29 01 02", {"29 01 03 02 00 01"}},
                   {"29 01 02 20 00", Refused(6), "Group Variant Code Sequence: bad group"},
                   {"17 03 29 01 20", Refused(6), "Group Variant Code Sequence: bad group"},
                   {"17 02 29 01", Refused(7)}});
  EXPECT_EQ(board.DataSet(1).m_groupSequence, (std::vector<uint8_t>{0, 8, 6}));
  // A refused element changed no sequence.
  EXPECT_EQ(board.DataSet(2).m_alternatives[6], GroupLists{{0x0D}});
  EXPECT_TRUE(board.DataSet(2).m_alternatives[7].empty());
  EXPECT_EQ(board.DataSet(1).m_variantSequences[2], (std::vector<uint8_t>{0, 1}));

  // An answer fills at most one message field: MEC, DSN, MEL and 252 codes.
  board.DataSet(1).m_groupSequence.assign(252, 0);
  EXPECT_EQ(Hex(board.Send("17 02 16 01")[0]).size(), 255u);
  board.DataSet(1).m_groupSequence.push_back(0);
  board.DataSet(1).m_alternatives[3].assign(2, std::vector<uint8_t>(126, 0));
  RunSteps(board, {{"17 02 16 01", Refused(9), "GroupSequence too big to answer"},
                   {"17 02 38 01", Refused(9), "ExtendedGroupSequence too big to answer"}});
}

// The sender thread walks the current data set while elements switch it and rewrite the
// sequences and programme lists: every group comes whole from one of the two data sets.
TEST(UecpControlElements, SwitchingWhileTheGeneratorRuns) {
  CBoard board;
  board.DataSet(1).m_programmes[0]->m_pi = 0x1111;
  board.DataSet(2).m_programmes[0]->m_pi = 0x2222;
  std::atomic<bool> stop{false};
  std::atomic<int> groups{0};
  std::atomic<int> foreign{0};
  std::thread sender([&] {
    while (!stop) {
      CRDSGroup group;
      if (!board.m_generator.GetNextGroup(group)) continue;
      const uint16_t pi = group.m_block[CRDSGroup::kA];
      if (pi != 0x1111 && pi != 0x2222) ++foreign;
      ++groups;
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(board.Send(i % 2 == 0 ? "1C 02" : "1C 01"), kOk);
    EXPECT_EQ(board.Send("16 00 04 00 04 00 08 38 00 04 04 02 00 02 28 03 02 05 07"),
              (Strings{"18 00"}));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (groups < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  sender.join();
  EXPECT_GE(groups, 100);
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(board.m_config.m_currentDataSet, 1u);
}
