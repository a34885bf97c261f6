// A hostile UECP peer: random bytes, and well-formed frames whose elements carry every MEC of
// the table with random data-set and programme bytes, lengths at and beyond their limits and
// random data, fed to a connection in front of the board's real decoder and group generator.
// Nothing may read or write out of bounds (the sanitizers watch), every frame written back
// must be well formed, and the model must stay within the ranges the group builders rely on.
// Cases come from a fixed-seed generator, so a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_MECTable.h"
#include "uecp_fake_util.h"

using namespace uecptest;

namespace {

class CRng {
 public:
  explicit CRng(uint32_t seed) : m_engine(seed) {}
  uint32_t Next() { return static_cast<uint32_t>(m_engine()); }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  unsigned char Byte() { return static_cast<unsigned char>(Next()); }

 private:
  std::mt19937 m_engine;
};

// The board as the server wires it: model, generator, the real decoder, a port and a
// connection that records what it writes.
struct CRealBoard {
  CRealBoard() {
    m_config.m_generator = &m_generator;
    m_config.m_decoder = &m_decoder;
    for (uint32_t mec = 0; mec < 256; ++mec) m_port.m_config.SetRight(static_cast<uint8_t>(mec), 1);
  }
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CRDSGroupGenerator m_generator{&m_config};
  CUECP_Decoder m_decoder{&m_config, &m_generator};
  CFakePort m_port{&m_decoder};
  CFakeConn m_conn{&m_port};
};

uint8_t PickDSN(CRng& rng) {
  static const uint8_t kDSN[] = {0, 0, 1, 2, 16, 17, 100, 253, 254, 255, 255};
  return rng.Chance(80) ? kDSN[rng.Below(sizeof(kDSN))] : rng.Byte();
}

uint8_t PickPSN(CRng& rng) {
  static const uint8_t kPSN[] = {0, 0, 1, 1, 2, 7, 253, 254, 255, 255};
  return rng.Chance(80) ? kPSN[rng.Below(sizeof(kPSN))] : rng.Byte();
}

// One element of a table row: header, MEL when the row has one, data of a length near or
// beyond the row's limits, bytes biased towards the values handlers branch on.
Bytes MakeElement(CRng& rng, const UECP_MECInfo& row) {
  Bytes e{row.m_mec};
  if (row.m_hasDSN) e.push_back(PickDSN(rng));
  if (row.m_hasPSN) e.push_back(PickPSN(rng));
  uint32_t length = row.m_minLength;
  if (row.IsVariable()) {
    switch (rng.Below(5)) {
      case 0:
        length = row.m_minLength;
        break;
      case 1:
        length = row.m_maxLength;
        break;
      case 2:
        length = row.m_maxLength + 1 + rng.Below(4);
        break;
      default:
        length = row.m_minLength + rng.Below(row.m_maxLength - row.m_minLength + 1);
        break;
    }
    if (length > 250) length = 250;
    uint32_t mel = length;
    if (rng.Chance(10)) mel = rng.Byte();  // a MEL that does not match the data
    e.push_back(static_cast<unsigned char>(mel));
  } else if (rng.Chance(5)) {
    length += 1 + rng.Below(3);
  }
  for (uint32_t i = 0; i < length; ++i) {
    switch (rng.Below(6)) {
      case 0:
        e.push_back(0);
        break;
      case 1:
        e.push_back(0xFF);
        break;
      case 2:
        e.push_back(static_cast<unsigned char>(rng.Below(32)));
        break;
      default:
        e.push_back(rng.Byte());
        break;
    }
  }
  return e;
}

const UECP_MECInfo& PickRow(CRng& rng) { return UECP_MECTable[rng.Below(kUECP_MECCount)]; }

// A message field of one to several elements, requests among them; at most 255 bytes.
Bytes MakeField(CRng& rng) {
  Bytes field;
  const uint32_t count = 1 + rng.Below(4);
  for (uint32_t i = 0; i < count; ++i) {
    Bytes e;
    const uint32_t kind = rng.Below(10);
    if (kind == 0) {
      // A RequestMessage: MEC 0x17, MEL, then the start of the element asked for.
      Bytes asked = MakeElement(rng, PickRow(rng));
      asked.resize(rng.Below(static_cast<uint32_t>(std::min<size_t>(asked.size(), 6)) + 1));
      e = {0x17, static_cast<unsigned char>(asked.size())};
      e.insert(e.end(), asked.begin(), asked.end());
    } else if (kind == 1) {
      e = {rng.Byte()};  // any MEC, known or not
      for (uint32_t k = rng.Below(8); k > 0; --k) e.push_back(rng.Byte());
    } else {
      e = MakeElement(rng, PickRow(rng));
    }
    if (field.size() + e.size() > CUECP_PortConn::kMaxMessageField) break;
    field.insert(field.end(), e.begin(), e.end());
  }
  if (field.empty()) field.push_back(0x01);
  return field;
}

bool Terminated(const char* field, size_t size) { return strnlen(field, size) < size; }

void CheckModel(CRDSEncoderConfig& c) {
  CCritSecLock lock(c.GetLock());
  ASSERT_GE(c.m_currentDataSet, 1u);
  ASSERT_LE(c.m_currentDataSet, kDataSetCount);
  ASSERT_LT(c.m_selectedRefInput, CRDSEncoderConfig::kRefInputCount);
  for (const CRDSDataSet& ds : c.m_dataSets) {
    ASSERT_LE(ds.m_programmes.size(), kLastPSN);
    for (const auto& p : ds.m_programmes) {
      ASSERT_GE(p->m_psn, kFirstPSN);
      ASSERT_LE(p->m_psn, kLastPSN);
      ASSERT_LE(p->m_pty, 31);
      ASSERT_TRUE(Terminated(p->m_ps, sizeof(p->m_ps)));
      ASSERT_TRUE(Terminated(p->m_ptyn, sizeof(p->m_ptyn)));
      ASSERT_EQ(p->m_af[CRDSProgramme::kAFLength], 0);
      ASSERT_EQ(p->m_eonAf[CRDSProgramme::kEonAFLength], 0);
      ASSERT_LE(p->m_radiotext.size(), kMaxCyclicMessages);
      for (const auto& rt : p->m_radiotext) ASSERT_TRUE(Terminated(rt->m_text, sizeof(rt->m_text)));
    }
    for (uint8_t code : ds.m_groupSequence) ASSERT_LT(code, kGroupTypeCount);
    for (uint8_t code : ds.m_oda3aSequence) ASSERT_LT(code, kGroupTypeCount);
    for (const auto& alternatives : ds.m_alternatives)
      for (const auto& list : alternatives)
        for (uint8_t code : list) ASSERT_LT(code, kGroupTypeCount);
  }
  for (uint8_t code : c.m_relativePriority) ASSERT_LT(code, kGroupTypeCount);
  for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
    const CRDSGroupRecord& record = c.m_groupRecords[code];
    if (record.m_application) {
      ASSERT_TRUE(IsOdaGroupTypeAllowed(code));
      ASSERT_EQ(record.m_application->m_groupType, code);
    }
  }
  const CRDSSpecialMsgLists& lists = c.m_specialMsgs;
  ASSERT_LE(lists.m_tdcACyclic.size(), kMaxCyclicMessages);
  ASSERT_LE(lists.m_tdcBCyclic.size(), kMaxCyclicMessages);
  ASSERT_LE(lists.m_tmcCyclic.size(), kMaxCyclicMessages);
  ASSERT_LE(lists.m_tdcAOnce.size(), kMaxOnceMessages);
  ASSERT_LE(lists.m_tmcOnce.size(), kMaxOnceMessages);
}

void Configure(CRng& rng, CRealBoard& board) {
  board.m_port.m_config.SetComMode(rng.Below(3));
  board.m_port.m_config.SetOptions(rng.Next());
}

TEST(RobustUECP, RandomBytes) {
  CRng rng(0xFE00FF);
  CRealBoard board;
  for (int i = 0; i < 3000; ++i) {
    if (i % 200 == 0) Configure(rng, board);
    Bytes bytes(rng.Below(80));
    for (auto& b : bytes) {
      const uint32_t r = rng.Below(10);
      b = r == 0 ? 0xFE : r == 1 ? 0xFF : r == 2 ? 0xFD : rng.Byte();
    }
    board.m_conn.Feed(bytes);
    SplitFrames(board.m_conn.TakeWritten());
  }
  // An endless frame without an end byte is dropped at its limit, and the next frame counts.
  board.m_port.m_config.SetComMode(2);
  board.m_port.m_config.SetOptions(0);
  board.m_conn.Feed(Bytes(5000, 0x41));
  board.m_conn.Feed(Concat({Bytes{0xFE}, Bytes(5000, 0x42)}));
  board.m_conn.TakeWritten();
  board.m_conn.Feed(BuildFrame(0, 0, Hex("0A 01 01 05")));  // PTY 5, DSN 1, PSN 1
  EXPECT_FALSE(SplitFrames(board.m_conn.TakeWritten()).empty());
  CheckModel(board.m_config);
}

TEST(RobustUECP, RandomElementsOfEveryMEC) {
  CRng rng(0x0EC0);
  CRealBoard board;
  uint8_t sqc = 1;
  int accepted = 0;  // frames answered with a positive acknowledgment first
  for (int i = 0; i < 4000; ++i) {
    if (i % 250 == 0) Configure(rng, board);
    Bytes field = MakeField(rng);
    if (rng.Chance(50)) sqc = static_cast<uint8_t>(sqc == 255 ? 1 : sqc + 1);
    Bytes frame = BuildFrame(rng.Chance(90) ? 0 : static_cast<uint16_t>(rng.Next()),
                             rng.Chance(20) ? 0 : sqc, field);
    if (rng.Chance(5)) frame[1 + rng.Below(static_cast<uint32_t>(frame.size() - 2))] ^= rng.Byte();
    board.m_conn.Feed(frame);
    for (const Frame& answer : SplitFrames(board.m_conn.TakeWritten()))
      accepted += answer.field.size() >= 2 && answer.field[0] == 0x18 && answer.field[1] == 0;
    if (HasFatalFailure()) return;
    CheckModel(board.m_config);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "after field " << ToHex(field);
      return;
    }
    CRDSGroup group;
    for (int g = 0; g < 3; ++g) board.m_generator.GetNextGroup(group);
    for (uint32_t code = 0; code < kGroupTypeCount; code += 1 + rng.Below(4)) {
      bool counts = false;
      board.m_generator.BuildGroup(code, group, counts);
    }
  }
  // The elements got past the frame layer into the handlers, not only into refusals.
  EXPECT_GT(accepted, 100);
}

TEST(RobustUECP, RequestsForEveryMECWithShortAndLongBodies) {
  CRng rng(0x1717);
  CRealBoard board;
  board.m_port.m_config.SetComMode(2);
  for (uint32_t r = 0; r < kUECP_MECCount; ++r) {
    const UECP_MECInfo& row = UECP_MECTable[r];
    for (uint32_t cut = 0; cut <= 6; ++cut) {
      for (int k = 0; k < 4; ++k) {
        Bytes asked = MakeElement(rng, row);
        asked.resize(std::min<size_t>(asked.size(), cut));
        Bytes field(2 + asked.size());
        field[0] = 0x17;
        field[1] = static_cast<unsigned char>(asked.size());
        std::copy(asked.begin(), asked.end(), field.begin() + 2);
        board.m_conn.Feed(BuildFrame(0, 0, field));
        SplitFrames(board.m_conn.TakeWritten());
        if (HasFatalFailure()) return;
      }
    }
  }
  CheckModel(board.m_config);
}

}  // namespace
