// The image of the encoder model in the board's block: what the writers put where, and what the
// reader takes over from the control server (and what it refuses or leaves alone).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/RDSEncoderConfigZK.h"
#include "rds/RDSGroupGenerator.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/String.h"
#include "zklib/platform/Platform.h"

namespace {

using Cfg = CRDSEncoderConfigZK;
constexpr uint32_t kImageBytes = 0x40000;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t DataSetOffset(uint32_t d) { return Cfg::kDataSetOffset + d * Cfg::kDataSetBytes; }
uint32_t ProgrammeOffset(uint32_t d, uint32_t p) {
  return DataSetOffset(d) + Cfg::kDsProgrammes + p * Cfg::kProgrammeBytes;
}

class ImageTest : public ::testing::Test {
 protected:
  ImageTest() : config(nullptr, nullptr, nullptr), image(kImageBytes, 0), copy(Cfg::kImageUsedBytes, 0) {
    config.m_rtcLocalTimeOffset = 0;
    generator = std::make_unique<CRDSGroupGenerator>(&config);
    config.m_generator = generator.get();
  }
  ~ImageTest() override { config.m_generator = nullptr; }

  void Attach() {
    config.SetImage(image.data(), copy.data());
    config.UpdateMemory();
  }
  CRDSProgramme& Programme(uint32_t d, uint32_t p) { return *config.m_dataSets[d].m_programmes[p]; }
  uint8_t* Img(uint32_t offset) { return image.data() + offset; }
  bool Read() { return config.ReadServerChanges(); }

  Cfg config;
  std::unique_ptr<CRDSGroupGenerator> generator;
  std::vector<uint8_t> image;
  std::vector<uint8_t> copy;
};

TEST_F(ImageTest, ProgrammeRecordGoesToItsOffsetInImageAndCopy) {
  Attach();
  CRDSDataSet& ds = config.m_dataSets[2];
  ds.m_programmes.push_back(std::make_unique<CRDSProgramme>(7));
  CRDSProgramme& p = *ds.m_programmes[1];
  std::memcpy(p.m_ps, "SECOND  ", 8);
  p.m_pi = 0xC201;
  p.m_pty = 10;
  p.SetDI(5);
  p.SetFlag(CRDSProgramme::kFlagTP, true);
  p.SetEonFlag(CRDSProgramme::kEonPSOn, true);
  p.m_eonExtendedByte = 0x81;
  p.m_radiotext.push_back(std::make_unique<CRDS_RTMessage>());
  p.m_radiotext[0]->SetText("HELLO");
  p.m_radiotext[0]->SetRepeat(3);
  p.m_radiotext[0]->SetToggleAB(true);
  p.m_eonAf[0] = 4;
  p.m_eonAf[1] = 1;
  p.m_eonAf[2] = 5;
  config.OnProgrammeChanged(2, 1);

  ASSERT_EQ(ProgrammeOffset(2, 1), 22768u);
  for (const uint8_t* base : {image.data(), copy.data()}) {
    const uint8_t* r = base + 22768;
    EXPECT_EQ(std::memcmp(base + 22780, "SECOND  ", 8), 0);
    const uint32_t word = r[0] | (r[1] << 8) | (r[2] << 16) | (static_cast<uint32_t>(r[3]) << 24);
    EXPECT_EQ(word & 0xFF, 7u);
    EXPECT_EQ((word >> 9) & 15, 5u);
    EXPECT_EQ((word >> 13) & 1, 1u);  // TP
    EXPECT_EQ((word >> 15) & 1, 1u);  // EON_PSon
    EXPECT_EQ((word >> 23) & 0xFF, 0x81u);
    EXPECT_EQ(U16(r + Cfg::kPgPI), 0xC201);
    EXPECT_EQ(r[Cfg::kPgPTY], 10);
    EXPECT_EQ(r[Cfg::kPgAF], 1);
    EXPECT_EQ(r[Cfg::kPgAF + 1], 5);
    EXPECT_EQ(r[Cfg::kPgAF + 2], 0);
    EXPECT_EQ(r[Cfg::kPgRadiotext], 1 | (3 << 1));
    EXPECT_STREQ(reinterpret_cast<const char*>(r + Cfg::kPgRadiotext + 4), "HELLO");
  }
  // What the board wrote is not a change of the control server.
  EXPECT_FALSE(Read());
  EXPECT_TRUE(config.TakeModified());
}

TEST_F(ImageTest, HeaderWordAndStatusBytes) {
  config.m_rtcLocalTimeOffset = -2;
  config.m_rtcOn = true;
  config.m_currentDataSet = 16;
  Attach();
  PutU16(Img(Cfg::kHeaderWordOffset), static_cast<uint16_t>(U16(Img(Cfg::kHeaderWordOffset)) | 0xC005));
  config.OnGlobalChanged();
  const uint16_t word = U16(Img(Cfg::kHeaderWordOffset));
  EXPECT_EQ((word >> 4) & 63, 62);    // -2 in six bits
  EXPECT_EQ((word >> 10) & 15, 0);    // DSN 16
  EXPECT_EQ(word & 0xC007, 0xC005);   // kept
  EXPECT_TRUE(word & 8);
  // Stable over cycles: nothing read back as a change, the model as it was.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Read());
  EXPECT_EQ(config.m_rtcLocalTimeOffset, -2);
  EXPECT_EQ(config.m_currentDataSet, 16u);

  std::vector<uint8_t> header(4096, 0);
  config.m_currentDataSet = 1;
  CRDSDataSet& second = config.m_dataSets[1];
  second.m_programmes.clear();
  second.m_groupSequence.clear();
  for (auto& list : second.m_alternatives) list.clear();
  config.m_dataSets[0].m_programmes.push_back(std::make_unique<CRDSProgramme>(2));
  std::memset(Programme(0, 0).m_ps, 0, sizeof Programme(0, 0).m_ps);
  std::memset(Programme(0, 0).m_ptyn, 0, sizeof Programme(0, 0).m_ptyn);
  config.WriteMemoryIndex(header.data(), true);
  for (uint8_t i = 0; i < 16; ++i) {
    EXPECT_EQ(header[12 + i], i);
    EXPECT_EQ(header[28 + i], 16 + i);
  }
  EXPECT_EQ(header[44], 0x0B);           // data set 1: current, with content
  EXPECT_EQ(header[44 + 68], 0x14);      // data set 2: not current, default
  EXPECT_EQ(header[48] & ~1, 0x0A);      // its first programme
  EXPECT_EQ(header[52] & ~1, 0x14);      // its second programme
  EXPECT_EQ(header[44 + 68 + 4], 0);     // no programme in data set 2
}

TEST_F(ImageTest, NewDataSetFromTheServerSwitchesOnce) {
  Attach();
  uint16_t word = U16(Img(Cfg::kHeaderWordOffset));
  PutU16(Img(Cfg::kHeaderWordOffset), static_cast<uint16_t>((word & ~(15 << 10)) | (3 << 10)));
  EXPECT_TRUE(Read());
  EXPECT_EQ(config.m_currentDataSet, 3u);
  EXPECT_FALSE(Read());
  // 0 in the four bits is DSN 16.
  word = U16(Img(Cfg::kHeaderWordOffset));
  PutU16(Img(Cfg::kHeaderWordOffset), static_cast<uint16_t>(word & ~(15 << 10)));
  EXPECT_TRUE(Read());
  EXPECT_EQ(config.m_currentDataSet, 16u);
  EXPECT_FALSE(Read());
}

TEST_F(ImageTest, RtcOffsetIsSignedAndBounded) {
  Attach();
  const uint16_t word = U16(Img(Cfg::kHeaderWordOffset));
  PutU16(Img(Cfg::kHeaderWordOffset), static_cast<uint16_t>((word & ~(63 << 4)) | (62 << 4)));
  EXPECT_TRUE(Read());
  EXPECT_EQ(config.m_rtcLocalTimeOffset, -2);
  // -32 is outside -31..+31: refused and set back.
  PutU16(Img(Cfg::kHeaderWordOffset), static_cast<uint16_t>((word & ~(63 << 4)) | (32 << 4)));
  EXPECT_FALSE(Read());
  EXPECT_EQ(config.m_rtcLocalTimeOffset, -2);
  EXPECT_EQ((U16(Img(Cfg::kHeaderWordOffset)) >> 4) & 63, 62);
}

TEST_F(ImageTest, ProgrammeCount) {
  CRDSDataSet& ds = config.m_dataSets[0];
  ds.m_programmes.push_back(std::make_unique<CRDSProgramme>(2));
  ds.m_programmes.push_back(std::make_unique<CRDSProgramme>(3));
  Attach();
  uint8_t* count = Img(DataSetOffset(0) + Cfg::kDsProgrCount);
  ASSERT_EQ(*count, 3);
  *count = 16;
  EXPECT_FALSE(Read());
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(ds.m_programmes.size(), 3u);
  *count = 0;
  EXPECT_FALSE(Read());
  EXPECT_EQ(*count, 3);

  // Three to five: two appended, PSN from the image's record or index + 1.
  *Img(ProgrammeOffset(0, 3)) = 40;
  *count = 5;
  EXPECT_TRUE(Read());
  ASSERT_EQ(ds.m_programmes.size(), 5u);
  EXPECT_EQ(ds.m_programmes[3]->m_psn, 40);
  EXPECT_EQ(ds.m_programmes[4]->m_psn, 5);
  EXPECT_FALSE(Read());
  *count = 2;
  EXPECT_TRUE(Read());
  EXPECT_EQ(ds.m_programmes.size(), 2u);
}

TEST_F(ImageTest, RefusedValuesAreSetBackAndChangeNothing) {
  CRDSDataSet& ds = config.m_dataSets[0];
  ds.m_programmes.push_back(std::make_unique<CRDSProgramme>(2));
  Attach();
  struct Case {
    const char* what;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"PSN 0", ProgrammeOffset(0, 0), {0}},
      {"PSN 254", ProgrammeOffset(0, 0), {254}},
      {"PSN of the other programme", ProgrammeOffset(0, 0), {2}},
      {"PTY 32", ProgrammeOffset(0, 0) + Cfg::kPgPTY, {32}},
      {"TNGD 8", DataSetOffset(0) + Cfg::kDsTNGD, {8}},
      {"slow labelling code of 13 bits", DataSetOffset(0) + Cfg::kDsSlowLabeling, {0x00, 0x10}},
      {"group code 32 in the sequence", DataSetOffset(0) + Cfg::kDsSequence, {0, 32}},
      {"group code 40 in an alternative", DataSetOffset(0) + Cfg::kDsAlternatives, {40}},
      {"group code 99 in the 3A sequence", DataSetOffset(0) + Cfg::kDsOda3A, {99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = image;
    std::memcpy(Img(c.offset), c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(Read());
    EXPECT_EQ(image, before);
    EXPECT_EQ(ds.m_programmes[0]->m_psn, 1);
    EXPECT_EQ(ds.m_programmes[0]->m_pty, 0);
    EXPECT_EQ(ds.m_tngd, 0);
    EXPECT_EQ(ds.m_slowLabelingCodes[0], 0);
    EXPECT_EQ(ds.m_groupSequence, (std::vector<uint8_t>{0, 4}));
  }
}

TEST_F(ImageTest, ServerValuesReachTheModelAndAreCollectedForTheControlServer) {
  Attach();
  config.TakePendingNotifications();
  std::memcpy(Img(ProgrammeOffset(0, 0) + Cfg::kPgPS), "NEWS    ", 8);
  PutU16(Img(ProgrammeOffset(0, 0) + Cfg::kPgPI), 0x1234);
  *Img(ProgrammeOffset(0, 0) + Cfg::kPgPTY) = 10;
  std::memcpy(Img(DataSetOffset(0) + Cfg::kDsSequence), "\x00\x00\x04\x14\xFF", 5);
  const uint8_t af[] = {227, 1, 5, 9, 0};
  std::memcpy(Img(ProgrammeOffset(0, 0) + Cfg::kPgAF), af, sizeof af);
  EXPECT_TRUE(Read());
  const CRDSProgramme& p = Programme(0, 0);
  EXPECT_STREQ(p.m_ps, "NEWS    ");
  EXPECT_EQ(p.m_pi, 0x1234);
  EXPECT_EQ(p.m_pty, 10);
  EXPECT_EQ(p.m_af[0], 227);
  EXPECT_EQ(p.m_af[3], 9);
  EXPECT_EQ(config.m_dataSets[0].m_groupSequence, (std::vector<uint8_t>{0, 0, 4, 20}));
  EXPECT_EQ(config.TakePendingNotifications(),
            Cfg::kNotifyPS | Cfg::kNotifyPI | Cfg::kNotifyPTY | Cfg::kNotifyAF);
  EXPECT_EQ(config.TakePendingNotifications(), 0u);
  EXPECT_FALSE(Read());
}

TEST_F(ImageTest, RadiotextSlots) {
  CRDSProgramme& p = Programme(0, 0);
  p.m_radiotext.push_back(std::make_unique<CRDS_RTMessage>());  // an empty message
  Attach();
  // The board's empty message is not taken for a removal.
  EXPECT_FALSE(Read());
  EXPECT_EQ(p.m_radiotext.size(), 1u);

  const uint32_t slot1 = ProgrammeOffset(0, 0) + Cfg::kPgRadiotext + Cfg::kRadiotextSlotBytes;
  std::memcpy(Img(slot1 + 4), "SECOND TEXT", 11);
  *Img(slot1) = 1 | (2 << 1);
  config.TakePendingNotifications();
  EXPECT_TRUE(Read());
  ASSERT_EQ(p.m_radiotext.size(), 2u);
  EXPECT_STREQ(p.m_radiotext[1]->GetText(), "SECOND TEXT");
  EXPECT_TRUE(p.m_radiotext[1]->GetToggleAB());
  EXPECT_EQ(p.m_radiotext[1]->GetRepeat(), 2);
  EXPECT_EQ(config.TakePendingNotifications(), Cfg::kNotifyRT);
  EXPECT_FALSE(Read());

  // A fifth message, beyond the four slots, stays; emptying slot 1 ends the list there.
  for (int i = 0; i < 3; ++i) p.m_radiotext.push_back(std::make_unique<CRDS_RTMessage>());
  p.m_radiotext[4]->SetText("FIFTH");
  EXPECT_FALSE(Read());
  EXPECT_EQ(p.m_radiotext.size(), 5u);
  std::memset(Img(slot1 + 4), 0, 64);
  EXPECT_TRUE(Read());
  EXPECT_EQ(p.m_radiotext.size(), 1u);
}

TEST_F(ImageTest, LongListsAndManyProgrammesAreNeitherOverrunNorCut) {
  CRDSDataSet& ds = config.m_dataSets[15];
  for (uint8_t psn = 2; psn <= 20; ++psn) ds.m_programmes.push_back(std::make_unique<CRDSProgramme>(psn));
  ds.m_groupSequence.assign(40, 0);
  for (int i = 0; i < 12; ++i) ds.m_alternatives[4].push_back({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const size_t alternatives = ds.m_alternatives[4].size();
  // The copy is exactly the used part: a write past it is caught by the address sanitizer.
  Attach();
  config.OnDataSetChanged(15);
  config.OnProgrammeChanged(15, 19);
  EXPECT_EQ(*Img(DataSetOffset(15) + Cfg::kDsProgrCount), 16);
  for (int cycle = 0; cycle < 2; ++cycle) EXPECT_FALSE(Read());
  EXPECT_EQ(ds.m_programmes.size(), 20u);
  EXPECT_EQ(ds.m_groupSequence.size(), 40u);
  EXPECT_EQ(ds.m_alternatives[4].size(), alternatives);
  EXPECT_EQ(ds.m_alternatives[4].back().size(), 14u);
}

TEST_F(ImageTest, WithoutImageNotificationsOnlyMarkModified) {
  const int verbosity = g_LogVerbosity;
  g_LogVerbosity = 9;
  config.OnProgrammeChanged(0, 0);
  config.OnProgrammeChanged(0, 0);
  config.OnGlobalChanged();
  config.OnDataSetChanged(0);
  config.OnAllChanged();
  config.OnCurrentProgrammeChanged();
  g_LogVerbosity = verbosity;
  EXPECT_TRUE(config.TakeModified());
  EXPECT_FALSE(config.ReadServerChanges());
}

// A change of the model while a peer keeps the block's mutex: the change notification does not
// wait for the mutex (it runs under the model's lock, which the groups need), and the image
// gets the change at the reader's next pass, which waits for the mutex a bounded time, once,
// and then writes without it; the reader never takes the board's own change for the control
// server's. A wait that runs out logs a line: the waits are counted by those lines, with
// repeats not folded.
TEST(ImageBlock, ChangeWhileAPeerHoldsTheMutexWaitsForNothing) {
  struct NoFolding {
    const bool fold = g_LogFoldRepeats;
    NoFolding() { g_LogFoldRepeats = false; }
    ~NoFolding() { g_LogFoldRepeats = fold; }
  } noFolding;
  const std::string busy =
      StrFormat("busy for %u ms, written without its lock", Cfg::kBlockLockWaitMs);
  const std::string name = "ZKIMAGETEST_" + std::to_string(zkplat::CurrentProcessId());
  CSharedMemoryBuffer block(
      name.c_str(),
      CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kCreate,
      kImageBytes);
  ASSERT_TRUE(block.IsOk());
  uint8_t* image = static_cast<uint8_t*>(block.GetPtr());
  std::vector<uint8_t> copy(Cfg::kImageUsedBytes, 0);
  Cfg config(nullptr, nullptr, nullptr);
  config.SetImage(image, copy.data(), &block);
  config.UpdateMemory();
  uint8_t* ps = image + ProgrammeOffset(0, 0) + Cfg::kPgPS;
  CRDSProgramme& programme = *config.m_dataSets[0].m_programmes[0];
  auto changePS = [&](const char* text) {
    {
      CCritSecLock lock(config.GetLock());
      std::memcpy(programme.m_ps, text, 8);
    }
    config.OnProgrammeChanged(0, 0);
  };
  CLogCapture log;
  changePS("FIRST   ");
  EXPECT_EQ(std::memcmp(ps, "FIRST   ", 8), 0);

  // The peer: another mapping of the block, holding its mutex on a thread of its own.
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> held{0};
  std::thread peer([&] {
    CSharedMemoryBuffer mapping(
        name.c_str(),
        CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kOpen,
        kImageBytes);
    if (!mapping.IsOk() || !mapping.Lock()) {
      held.store(2);
      return;
    }
    held.store(1);
    std::unique_lock<std::mutex> wait(lock);
    released.wait(wait, [&] { return release; });
    mapping.Unlock();
  });
  auto letGo = [&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      release = true;
    }
    released.notify_all();
    peer.join();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (held.load() != 1) {
    letGo();
    FAIL() << "the peer did not get the mutex";
  }

  // A wait without a bound would never end while the peer holds the mutex: the change runs on
  // a thread of its own, and the peer lets go when it has not ended after a long time.
  auto change = std::async(std::launch::async, changePS, "HELD    ");
  const bool ended = change.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) letGo();
  change.get();
  ASSERT_TRUE(ended) << "the change waited for the peer's mutex";
  EXPECT_EQ(log.Count(busy), 0u) << "the change waited for the peer's mutex until its bound";
  EXPECT_EQ(std::memcmp(ps, "FIRST   ", 8), 0) << "written under the peer's mutex";
  EXPECT_FALSE(config.ReadServerChanges());
  EXPECT_EQ(log.Count(busy), 1u) << "the reader's pass waits once";
  EXPECT_EQ(std::memcmp(ps, "HELD    ", 8), 0);
  EXPECT_EQ(std::string(programme.m_ps), "HELD    ");

  letGo();
  changePS("FREE    ");
  EXPECT_EQ(std::memcmp(ps, "FREE    ", 8), 0);
  EXPECT_FALSE(config.ReadServerChanges());
  EXPECT_EQ(log.Count(busy), 1u);
  config.SetImage(nullptr, nullptr, nullptr);
}

}  // namespace
