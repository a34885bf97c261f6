// The open data application elements over the wire: frames in on loopback TCP ports of a board
// made of a real configuration, group generator (with a clock the test drives) and decoder, in
// communication mode 2; the exact bytes that come back, the model they leave, and the groups
// that then go out, read back with an independent RDS decoder (libv4l2rds). The tuned
// programme is PI 1234, PTY 10, TP on. Element layouts: IEC 62106 UECP message elements 40..47;
// RT+ (AID 4BD7) and RDS-TMC (AID CD46) group layouts worked out by hand.
#include <gtest/gtest.h>
#include <libv4l2rds.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "rds/tests/group_test_util.h"
#include "rds/tests/model_dump_util.h"
#include "rds/tests/v4l2rds_util.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_TCP.h"
#include "uecp/tests/uecp_client_util.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Logger.h"
#include "zklib/Socket.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"

using namespace uecptest;

namespace {

using Strings = std::vector<std::string>;

constexpr uint32_t kDeadlineMs = 10000;
constexpr uint8_t kCode3A = 6;
constexpr uint8_t kCode11A = 22;

const Strings kOk = {"18 00"};
Strings Refused(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "18 %02X 00", code);
  return {text};
}

using CClient = CUecpClient;

// The run-time ODA lists the model dump leaves out (they are not stored) and the ports' ODA
// rights.
std::string DumpOdaState(const CRDSEncoderConfig& config, const CRDSPortConfig* ports,
                         size_t portCount) {
  std::ostringstream o;
  auto list = [&o](const char* name, const CRDSOwnedList<CRDS_ODAFreeFormatMsg>& messages) {
    o << " " << name << ":";
    for (const auto& m : messages)
      o << " " << m->m_mode << "/" << int(m->m_blockB) << "/" << m->m_blockC << "/"
        << m->m_blockD;
  };
  for (const auto& entry : config.m_applications) {
    const CRDSODAApplication& app = *entry.second;
    o << "app " << app.m_aid << " pending:";
    for (uint16_t m : app.m_pendingShortMessages) o << " " << m;
    list("data1", app.m_dataMessages1);
    list("data2", app.m_dataMessages2);
    o << "\n";
  }
  for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
    if (config.m_groupRecords[code].m_pending.empty()) continue;
    o << "record " << code;
    list("pending", config.m_groupRecords[code].m_pending);
    o << "\n";
  }
  for (size_t i = 0; i < portCount; ++i) {
    o << "port " << i << ":";
    for (const auto& right : ports[i].GetODARights())
      o << " " << right.first << "=" << int(right.second);
    o << "\n";
  }
  return o.str();
}

class OdaElements : public testing::Test {
 protected:
  static constexpr size_t kPorts = 2;

  void SetUp() override {
    m_config.m_decoder = &m_decoder;
    DataSet().m_groupSequence = {kCode3A, kCode11A};
    for (size_t i = 0; i < kPorts; ++i) {
      m_portConfigs[i].SetAddress(LoopbackAddress(0));
      m_portConfigs[i].SetComMode(2);
      m_ports[i] = new CUECP_TCP(&m_portConfigs[i], &m_decoder);
      ASSERT_TRUE(m_decoder.SetPort(static_cast<uint32_t>(i), m_ports[i]));
    }
    m_decoder.StartPorts();
    for (size_t i = 0; i < kPorts; ++i) {
      const uint64_t end = GetTickMs() + kDeadlineMs;
      while (m_ports[i]->GetBoundPort() == 0 && GetTickMs() < end) CThread::Sleep(2);
      ASSERT_NE(m_ports[i]->GetBoundPort(), 0) << "port " << i << " not listening";
      m_clients[i] = std::make_unique<CClient>(m_ports[i]->GetBoundPort());
      ASSERT_TRUE(m_clients[i]->Connect());
    }
  }
  void TearDown() override {
    for (auto& client : m_clients) client.reset();
    m_decoder.DeleteAllPorts();
  }

  CRDSDataSet& DataSet() { return m_config.m_dataSets[0]; }

  // The exact bytes of a frame through port `port` (0 or 1), and the bytes that come back.
  std::string ExchangeRaw(const std::string& frameHex, size_t port = 0) {
    // The configuration lock orders what this thread wrote before the handler's reads.
    { CCritSecLock lock(m_config.GetLock()); }
    const Bytes answer = m_clients[port]->Exchange(Hex(frameHex));
    // And what the handler wrote before this thread reads it.
    { CCritSecLock lock(m_config.GetLock()); }
    return ToHex(answer);
  }
  // One frame without sequence counter carrying the elements; the message fields that come
  // back.
  Strings Send(const std::string& elements, size_t port = 0) {
    return FieldsHex(Hex(ExchangeRaw(ToHex(BuildFrame(0, 0, Hex(elements))), port)));
  }
  std::string Dump() {
    CCritSecLock lock(m_config.GetLock());
    return DumpModel(m_config) + DumpOdaState(m_config, m_portConfigs, kPorts);
  }
  // `count` groups as hex, each also handed to the decoder when one is given.
  Strings Generate(int count, v4l2_rds* decoder = nullptr) {
    Strings groups;
    for (int i = 0; i < count; ++i) {
      CRDSGroup group;
      EXPECT_TRUE(m_rig.m_generator.GetNextGroup(group));
      if (decoder != nullptr) FeedRdsDecoder(decoder, group);
      groups.push_back(group.ToHex());
      CCritSecLock lock(m_config.GetLock());
      m_rig.m_clock.AdvanceUs(kGroupPeriodUs);
    }
    return groups;
  }
  void AdvanceClockMs(uint64_t ms) {
    CCritSecLock lock(m_config.GetLock());
    m_rig.m_clock.m_tickMs += ms;
  }
  static size_t Count(const Strings& groups, const std::string& group) {
    return static_cast<size_t>(std::count(groups.begin(), groups.end(), group));
  }
  // Groups whose block B names the group type (code) given as its hex digits "B5" etc.
  static size_t CountType(const Strings& groups, const std::string& blockBStart) {
    return static_cast<size_t>(std::count_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.compare(5, blockBStart.size(), blockBStart) == 0;
    }));
  }

  CGeneratorRig m_rig;
  CRDSEncoderConfig& m_config = m_rig.m_config;
  CUECP_Decoder m_decoder{&m_rig.m_config, &m_rig.m_generator};
  CRDSPortConfig m_portConfigs[kPorts];
  CUECP_TCP* m_ports[kPorts] = {};
  std::unique_ptr<CClient> m_clients[kPorts];
};

class CRdsReceiver {
 public:
  CRdsReceiver() : m_handle(v4l2_rds_create(false)) {}
  ~CRdsReceiver() { v4l2_rds_destroy(m_handle); }
  CRdsReceiver(const CRdsReceiver&) = delete;
  CRdsReceiver& operator=(const CRdsReceiver&) = delete;
  v4l2_rds* Get() { return m_handle; }
  // Whether the announced ODA list holds the AID on that group.
  bool Announces(uint16_t aid, uint8_t groupId, char version) const {
    for (uint8_t i = 0; i < m_handle->rds_oda.size; ++i) {
      const v4l2_rds_oda& oda = m_handle->rds_oda.oda[i];
      if (oda.aid == aid && oda.group_id == groupId && oda.group_version == version) return true;
    }
    return false;
  }

 private:
  v4l2_rds* m_handle;
};

}  // namespace

// RT+ is announced on 11A with its cyclic message, and a tag group sent once goes out once.
TEST_F(OdaElements, RTPlusAnnouncedAndItsTagsSentOnce) {
  EXPECT_EQ(ExchangeRaw("FE 00 00 01 08 40 16 4B D7 02 00 00 00 49 DE FF"),
            "FE 00 00 01 02 18 00 63 E1 FF");
  CRdsReceiver receiver;
  Strings groups = Generate(40, receiver.Get());
  EXPECT_GE(Count(groups, "1234 3556 0000 4BD7"), 10u);
  EXPECT_EQ(CountType(groups, "B"), 0u);  // no 11A group without data
  EXPECT_TRUE(receiver.Announces(0x4BD7, 11, 'A'));

  // Item toggle 0, running 0, title at 0 length 10, artist at 13 length 5.
  EXPECT_EQ(ExchangeRaw("FE 00 00 02 0A 46 08 4B D7 00 08 20 12 21 A4 DA 94 FF"),
            ToHex(BuildFrame(0, 2, Hex("18 00"))));
  groups = Generate(40);
  EXPECT_EQ(Count(groups, "1234 B548 2012 21A4"), 1u);
  EXPECT_EQ(CountType(groups, "B"), 1u);
}

// RDS-TMC alone on 8A: the independent decoder reads the system information of a variant-0
// message (location table 5, no AF indicator, basic mode, scope 0xF).
TEST_F(OdaElements, TmcSystemInformationReadByAReceiver) {
  EXPECT_EQ(Send("40 10 CD 46 02 01 4F 00"), kOk);
  CRdsReceiver receiver;
  const Strings groups = Generate(40, receiver.Get());
  EXPECT_GE(Count(groups, "1234 3550 014F CD46"), 10u);
  EXPECT_TRUE(receiver.Announces(0xCD46, 8, 'A'));
  EXPECT_EQ(receiver.Get()->tmc.ltn, 5);
  EXPECT_EQ(receiver.Get()->tmc.mgs, 0x0F);
  EXPECT_FALSE(receiver.Get()->tmc.afi);
}

// Refusals and elements with nothing to do: each gets its answer and leaves the model as it
// was.
TEST_F(OdaElements, RefusalsLeaveTheModelUnchanged) {
  std::string before = Dump();
  EXPECT_EQ(ExchangeRaw("FE 00 00 01 08 40 03 4B D7 02 00 00 00 07 02 FF"),
            "FE 00 00 01 03 18 06 01 6F F9 FF");
  EXPECT_EQ(Dump(), before);

  // 4BD7 on 11A with 8 send-once and 64 cyclic short messages, 1111 on 3B, 2222 without a
  // data group.
  ASSERT_EQ(Send("40 16 4B D7 02 00 00 00"), kOk);
  for (int i = 1; i < 64; ++i) {
    char element[64];
    std::snprintf(element, sizeof element, "40 16 4B D7 02 00 %02X 00", i);
    ASSERT_EQ(Send(element), kOk) << i;
  }
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Send("40 16 4B D7 00 01 00 00"), kOk) << i;
  ASSERT_EQ(Send("40 07 11 11 02 00 01 00"), kOk);
  ASSERT_EQ(Send("40 00 22 22 02 00 02 00"), kOk);

  struct Case {
    const char* elements;
    Strings answer;
    const char* logged;
  } cases[] = {
      {"40 08 33 33 02 00 00 00", Refused(6), "ODA short msg Bad group"},  // 4A
      {"40 14 33 33 02 00 00 00", Refused(6), "ODA short msg Bad group"},  // 10A
      {"40 1C 33 33 02 00 00 00", Refused(6), "ODA short msg Bad group"},  // 14A
      {"40 01 33 33 02 00 00 00", Refused(6), "ODA short msg Bad group"},  // 0B
      {"40 06 33 33 02 00 00 00", Refused(6), "ODA short msg Bad group"},  // 3A
      {"40 16 33 33 01 00 00 00", Refused(6), "ODA short msg bad buffer config"},
      {"40 07 33 33 02 00 00 00", Refused(9), "ODA short msg group in use"},
      {"40 07 4B D7 02 00 00 00", Refused(9), "ODA short msg group in use"},
      {"40 16 4B D7 00 00 09 00", Refused(11), "ODA short msg"},  // the 9th send-once
      {"40 16 4B D7 02 00 41 00", Refused(11), "ODA short msg"},  // the 65th cyclic
      {"40 09 44 44 03 00 00 00", kOk, nullptr},                  // delete of an unknown AID
      {"42 09 00 01 00 00 00 00", Refused(9), "ODA FreeFormatGroup application is not configured"},
      {"42 06 00 01 00 00 00 00", Refused(6), "In ODA FreeFormatGroup"},
      {"42 16 01 01 00 00 00 00", Refused(6), "In ODA FreeFormatGroup"},
      {"42 16 0C 01 00 00 00 00", Refused(6), "In ODA FreeFormatGroup"},
      {"42 16 30 01 00 00 00 00", Refused(6), "In ODA FreeFormatGroup"},
      {"41 00 02 06 20", Refused(6), "ODA Identification Group Usage: bad group number"},
      {"41 11 01 06", Refused(4), "Invalid DSN"},
      {"43 02 16 20", Refused(6), "ODA Relative Priority: bad group number"},
      {"44 16 05", Refused(6), "ODA Burst Mode Control"},
      {"44 06 35", Refused(6), "ODA Burst Mode Control"},
      {"44 1C 35", Refused(6), "ODA Burst Mode Control"},
      {"45 16 00 00 00", Refused(6), "ODA Spinning Wheel Timing Control"},
      {"45 16 3D 00 00", Refused(6), "ODA Spinning Wheel Timing Control"},
      {"45 16 01 3D 00", Refused(6), "ODA Spinning Wheel Timing Control"},
      {"45 16 01 00 3D", Refused(6), "ODA Spinning Wheel Timing Control"},
      {"46 05 4B D7 41 00 00", Refused(6), "ODA Data Command"},
      {"46 08 4B D7 40 08 20 12 21 A4", Refused(9), "ODA Data Command: bad len"},
      {"46 05 55 55 40 00 01", Refused(6), "ODA Data Command: applicationnot configured"},
      {"46 08 22 22 00 08 20 12 21 A4", Refused(9), "ODA Data Command: application has no group"},
      {"46 06 4B D7 00 08 21 A4", Refused(9), "ODA Data Command: bad length"},
      {"46 05 4B D7 40 00 09", Refused(11), "ODA Data Command"},  // the 9th send-once
      {"46 05 4B D7 42 00 09", Refused(11), "ODA Data Command"},  // the 65th cyclic
      {"47 4B D7 10 00", Refused(6), "ODA Data Command Access Right: bad port number"},
      {"47 4B D7 FD 00", Refused(6), "ODA Data Command Access Right: bad port number"},
      {"47 4B D7 05 00", kOk, nullptr},  // an empty slot: nothing to change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    before = Dump();
    CLogCapture log;
    EXPECT_EQ(Send(c.elements), c.answer);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    EXPECT_EQ(Dump(), before);
  }

  // At most 64 applications: the 65th AID is refused, whatever its group type.
  for (int i = 3; i < 64; ++i) {
    char element[64];
    std::snprintf(element, sizeof element, "40 00 10 %02X 02 00 00 00", i);
    ASSERT_EQ(Send(element), kOk) << i;
  }
  before = Dump();
  CLogCapture log;
  EXPECT_EQ(Send("40 0B 99 99 02 00 00 00"), Refused(11));
  EXPECT_TRUE(log.Contains("ODA short msg too many applications")) << log.Text();
  EXPECT_EQ(Dump(), before);
  // An application that exists is still served.
  EXPECT_EQ(Send("40 00 10 05 00 00 00 00"), kOk);

  // At most 256 rights per port: a new AID is refused, a listed one is still changed.
  {
    CCritSecLock lock(m_portConfigs[0].GetLock());
    for (uint16_t aid = 0; aid < 256; ++aid) m_portConfigs[0].SetODARight(0x8000 + aid, 1);
  }
  before = Dump();
  EXPECT_EQ(Send("47 4B D7 01 00"), Refused(11));
  EXPECT_EQ(Send("47 FF FF FF 00"), Refused(11));
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Send("47 80 05 01 00"), kOk);
  EXPECT_FALSE(m_portConfigs[0].IsODAAllowed(0x8005));
}

TEST_F(OdaElements, ApplicationsMoveAndGo) {
  // A new AID on 3B, then moved to 4B: 3B is free again, and each change is to be saved.
  EXPECT_EQ(Send("40 07 AA AA 02 00 01 00"), kOk);
  EXPECT_TRUE(m_config.TakeModified());
  CRDSODAApplication* app = m_config.FindApplication(0xAAAA);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(m_config.GetGroupRecord(7), app);
  EXPECT_EQ(Send("40 09 AA AA 00 00 02 00"), kOk);
  EXPECT_TRUE(m_config.TakeModified());
  EXPECT_EQ(m_config.GetGroupRecord(7), nullptr);
  EXPECT_EQ(m_config.GetGroupRecord(9), app);
  EXPECT_EQ(app->m_groupType, 9);
  EXPECT_EQ(Send("40 07 BB BB 02 00 01 00"), kOk);
  // A send-once message alone changes nothing stored; a new timeout does.
  m_config.TakeModified();
  EXPECT_EQ(Send("40 09 AA AA 00 00 03 00"), kOk);
  EXPECT_FALSE(m_config.TakeModified());
  EXPECT_EQ(Send("40 09 AA AA 00 00 03 02"), kOk);
  EXPECT_TRUE(m_config.TakeModified());
  EXPECT_EQ(app->m_timeout, 2);
  EXPECT_EQ(app->m_pendingShortMessages, (std::vector<uint16_t>{2, 3, 3}));

  // Deleted: its group type is free and its data has nowhere to go.
  EXPECT_EQ(Send("40 09 AA AA 03 00 00 00"), kOk);
  EXPECT_TRUE(m_config.TakeModified());
  EXPECT_EQ(m_config.FindApplication(0xAAAA), nullptr);
  EXPECT_EQ(m_config.GetGroupRecord(9), nullptr);
  EXPECT_EQ(Send("42 09 00 01 00 00 00 00"), Refused(9));
  EXPECT_EQ(Send("46 08 AA AA 00 01 00 00 00 00"), Refused(6));

  // Burst and timing of a group type: stored with or without an application on it.
  EXPECT_EQ(Send("44 09 35"), kOk);
  EXPECT_EQ(m_config.m_burst[9].m_spacingMin, 5);
  EXPECT_EQ(m_config.m_burst[9].m_onCount, 3);
  EXPECT_EQ(m_config.m_burst[9].m_offCount, 3);
  EXPECT_EQ(Send("45 0B 02 03 04"), kOk);
  EXPECT_EQ(m_config.m_groupRecords[11].m_slots, 2);
  EXPECT_EQ(m_config.m_groupRecords[11].m_window, 3);
  EXPECT_EQ(m_config.m_groupRecords[11].m_delay, 4);
  EXPECT_TRUE(m_config.TakeModified());

  // Data groups by group type: the three send-once targets and the stored list.
  EXPECT_EQ(Send("42 07 00 01 00 00 00 0A"), kOk);  // application, 8 entries
  EXPECT_EQ(Send("42 07 10 01 00 00 00 0B"), kOk);  // application, 4 entries
  EXPECT_EQ(Send("42 07 20 01 00 00 00 0C"), kOk);  // group type record
  EXPECT_FALSE(m_config.TakeModified());
  EXPECT_EQ(Send("42 07 0A 01 00 00 00 0D"), kOk);  // stored, timed
  EXPECT_TRUE(m_config.TakeModified());
  CRDSODAApplication* bb = m_config.FindApplication(0xBBBB);
  ASSERT_NE(bb, nullptr);
  ASSERT_EQ(bb->m_dataMessages2.size(), 1u);
  EXPECT_EQ(bb->m_dataMessages2[0]->m_blockD, 0x0A);
  ASSERT_EQ(bb->m_dataMessages1.size(), 1u);
  ASSERT_EQ(m_config.m_groupRecords[7].m_pending.size(), 1u);
  ASSERT_EQ(bb->m_freeFormat.size(), 1u);
  EXPECT_EQ(bb->m_freeFormat[0]->m_mode, 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("42 07 10 01 00 00 00 0B"), kOk);
  EXPECT_EQ(Send("42 07 10 01 00 00 00 0B"), Refused(11));
  // A delete takes the 8-entry and the stored list.
  EXPECT_EQ(Send("42 07 03 00 00 00 00 00"), kOk);
  EXPECT_TRUE(bb->m_dataMessages2.empty());
  EXPECT_TRUE(bb->m_freeFormat.empty());
  EXPECT_EQ(bb->m_dataMessages1.size(), 4u);
}

// The rights of one port decide what its clients may send; the other port is not touched.
TEST_F(OdaElements, DataCommandRightsPerPort) {
  ASSERT_EQ(Send("40 16 4B D7 02 00 00 00"), kOk);
  ASSERT_EQ(Send("40 07 11 11 02 00 01 00"), kOk);
  EXPECT_EQ(Send("47 4B D7 01 00", 0), kOk);
  EXPECT_TRUE(m_config.TakePortsModified());
  EXPECT_EQ(Send("46 05 4B D7 40 00 01", 0), Refused(9));
  EXPECT_EQ(Send("46 05 4B D7 40 00 01", 1), kOk);
  EXPECT_EQ(Send("17 02 47 FF", 0), Strings{"47 4B D7 01 00"});
  EXPECT_EQ(Send("17 02 47 02", 0), Refused(9));  // nothing listed for port 2
  EXPECT_EQ(Send("17 02 47 00", 0), Refused(6));
  EXPECT_EQ(Send("17 02 47 10", 0), Refused(6));
  // A request for the data commands only names what the asking port may send.
  EXPECT_EQ(Send("17 01 46", 0), Strings{"46 05 11 11 42 00 01"});
  EXPECT_EQ(Send("17 01 46", 1), Strings{"46 05 11 11 42 00 01 46 05 4B D7 42 00 00"});

  // Every configured application on the asking port (0), then on port 2 and back.
  EXPECT_EQ(Send("47 FF FF 00 00", 1), kOk);
  EXPECT_EQ(Send("46 05 11 11 40 00 01", 1), Refused(9));
  EXPECT_EQ(Send("47 FF FF 02 01", 0), kOk);
  EXPECT_EQ(Send("46 05 11 11 40 00 01", 1), kOk);
  EXPECT_EQ(Send("17 01 47", 0),
            Strings{"47 4B D7 01 00 47 11 11 02 01 47 4B D7 02 01"});
  EXPECT_TRUE(m_config.TakePortsModified());
}

// A burst-governed data group goes out On_count times, apart by at least the spacing.
TEST_F(OdaElements, BurstMessageSendsOnCountGroups) {
  ASSERT_EQ(Send("40 16 4B D7 02 00 00 00"), kOk);
  ASSERT_EQ(Send("44 16 35"), kOk);
  ASSERT_EQ(Send("46 08 4B D7 04 08 20 12 21 A4"), kOk);
  const Strings groups = Generate(200);
  std::vector<size_t> at;
  for (size_t i = 0; i < groups.size(); ++i)
    if (groups[i] == "1234 B548 2012 21A4") at.push_back(i);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 5u);
  EXPECT_GE(at[2] - at[1], 5u);
  EXPECT_EQ(CountType(groups, "B"), 3u);
}

// With "Timeout" 1 a silent minute announces the application as faulty (type 15B in 3A)
// until its next data command.
TEST_F(OdaElements, SilentApplicationAnnouncedAsFaultyUntilItsNextData) {
  ASSERT_EQ(Send("40 16 4B D7 02 00 00 01"), kOk);
  EXPECT_GE(Count(Generate(10), "1234 3556 0000 4BD7"), 3u);
  AdvanceClockMs(60001);
  Strings groups = Generate(10);
  EXPECT_GE(Count(groups, "1234 355F 0000 4BD7"), 3u);
  EXPECT_EQ(Count(groups, "1234 3556 0000 4BD7"), 0u);
  ASSERT_EQ(Send("46 05 4B D7 40 00 07"), kOk);
  groups = Generate(10);
  EXPECT_EQ(Count(groups, "1234 3556 0007 4BD7"), 1u);
  EXPECT_GE(Count(groups, "1234 3556 0000 4BD7"), 3u);
  EXPECT_EQ(Count(groups, "1234 355F 0000 4BD7"), 0u);
}

// Every element asked for comes back in its own layout, cyclic messages only.
TEST_F(OdaElements, RequestsAnswerInTheSetLayouts) {
  const Strings setUp = {"40 16 4B D7 02 12 34 05", "40 16 4B D7 00 55 55 05",
                         "40 07 11 11 02 00 01 00", "41 00 02 06 16",
                         "42 16 06 08 20 12 21 A4", "42 16 00 08 20 12 21 A5",
                         "43 02 16 07",             "44 16 35",
                         "45 16 02 03 04",          "46 05 4B D7 42 AB CD",
                         "46 06 11 11 0A 01 BE EF", "47 4B D7 01 01"};
  for (const std::string& e : setUp) ASSERT_EQ(Send(e), kOk) << e;
  struct Case {
    const char* request;
    Strings answer;
  } cases[] = {
      {"17 02 40 16", {"40 16 4B D7 02 12 34 05 40 16 4B D7 02 AB CD 05"}},
      {"17 01 40",
       {"40 07 11 11 02 00 01 00 40 16 4B D7 02 12 34 05 40 16 4B D7 02 AB CD 05"}},
      {"17 02 40 09", Refused(9)},
      {"17 02 41 00", {"41 00 02 06 16"}},
      {"17 02 41 02", {"41 02 00"}},
      {"17 02 42 16", {"42 16 06 08 20 12 21 A4"}},
      {"17 01 42", {"42 07 0A 01 00 00 BE EF 42 16 06 08 20 12 21 A4"}},
      {"17 01 43", {"43 02 16 07"}},
      {"17 02 44 16", {"44 16 35"}},
      {"17 02 44 05", Refused(6)},
      {"17 02 45 16", {"45 16 02 03 04"}},
      {"17 02 45 1C", Refused(6)},
      {"17 03 46 4B D7", {"46 05 4B D7 42 12 34 46 05 4B D7 42 AB CD 46 08 4B D7 06 08 20 12 21 A4"}},
      {"17 03 46 11 11", {"46 05 11 11 42 00 01 46 06 11 11 0A 01 BE EF"}},
      {"17 02 47 01", {"47 4B D7 01 01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Send(c.request), c.answer);
  }
  // Every ODA group type's burst and timing: 21 elements each.
  const Strings bursts = Send("17 01 44");
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(Hex(bursts[0]).size(), 21u * 3);
  EXPECT_NE(bursts[0].find("44 16 35 44 17"), std::string::npos);
  const Strings timings = Send("17 01 45");
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(Hex(timings[0]).size(), 21u * 5);
  EXPECT_EQ(timings[0].substr(0, 14), "45 07 01 00 00");
}

TEST_F(OdaElements, EmptyAndTooBigAnswersRefused) {
  struct Case {
    const char* request;
    const char* logged;
  };
  const Case empty[] = {{"17 01 40", "No ODA short msg to answer"},
                        {"17 01 42", "No ODA FreeFormat to answer"},
                        {"17 01 46", "No ODA Data Command to answer"},
                        {"17 02 47 FF", "No ODA Data Command Access Right to answer"}};
  for (const Case& c : empty) {
    SCOPED_TRACE(c.request);
    CLogCapture log;
    EXPECT_EQ(Send(c.request), Refused(9));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }

  // 31 cyclic short messages answer in 248 bytes; 37 need more than one field.
  ASSERT_EQ(Send("40 16 4B D7 02 00 00 00"), kOk);
  for (int i = 1; i < 31; ++i) ASSERT_EQ(Send("40 16 4B D7 02 00 00 00"), kOk);
  EXPECT_EQ(Hex(Send("17 01 40")[0]).size(), 248u);
  for (int i = 31; i < 37; ++i) ASSERT_EQ(Send("46 05 4B D7 42 00 00"), kOk);
  for (int i = 0; i < 37; ++i) ASSERT_EQ(Send("42 16 02 00 00 00 00 00"), kOk);
  {
    CCritSecLock lock(m_portConfigs[0].GetLock());
    for (uint16_t aid = 0; aid < 52; ++aid) m_portConfigs[0].SetODARight(aid, 1);
  }
  const Case tooBig[] = {{"17 01 40", "ODA short msg too big to answer"},
                         {"17 01 42", "ODA FreeFormat too big to answer"},
                         {"17 03 46 4B D7", "ODA Data Command too big to answer"},
                         {"17 02 47 01", "ODA Data Command Access Right: too big to answer"}};
  for (const Case& c : tooBig) {
    SCOPED_TRACE(c.request);
    CLogCapture log;
    EXPECT_EQ(Send(c.request), Refused(9));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}
