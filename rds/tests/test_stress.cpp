// Several threads use one model the way the board does: the generator under the switch,
// data-set and configuration locks, UECP-like writers, a data-set switcher, the saver and a
// reloader. Run under ThreadSanitizer to check the locking.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <thread>

#include "model_dump_util.h"
#include "rds/RDSEncoderConfig.h"

namespace {

const std::string kFixture = std::string(ZORVIK_TEST_DATA_DIR) + "/rds_config.xml";
constexpr int kRounds = 300;

}  // namespace

TEST(Stress, ModelIsSafeUnderTheLockOrder) {
  CRDSEncoderConfig config(nullptr, nullptr);
  const std::string fixture = LoadText(kFixture);
  {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(fixture.c_str()), tinyxml2::XML_SUCCESS);
    ASSERT_TRUE(config.LoadXml(doc.FirstChildElement("config")->FirstChildElement("rdsencoder")));
  }
  std::atomic<uint64_t> sink{0};
  std::atomic<int> saves{0};

  // The group generator: switch lock, current data set's lock, configuration lock.
  auto generator = [&] {
    for (int i = 0; i < kRounds * 4; ++i) {
      CCritSecLock switchLock(config.GetDataSetSwitchLock());
      CRDSDataSet* ds = config.GetCurrentDataSet();
      ASSERT_NE(ds, nullptr);
      CCritSecLock dsLock(ds->GetLock());
      CCritSecLock lock(config.GetLock());
      uint64_t sum = 0;
      if (CRDSProgramme* p = ds->GetFirstProgramme()) {
        sum += p->m_pi + static_cast<uint8_t>(p->m_ps[0]);
        for (const auto& rt : p->m_radiotext) sum += rt->GetPaddedText(p->m_rtStrategy).size();
      }
      for (uint8_t code : ds->m_groupSequence) sum += code;
      if (CRDSODAApplication* app = config.GetGroupRecord(22)) sum += app->m_aid;
      for (auto& burst : config.m_burst)
        if (burst.m_spacingCounter < 255) ++burst.m_spacingCounter;
      sink += sum;
    }
  };

  // UECP-like handler: every programme of every data set.
  auto handler = [&](int seed) {
    for (int i = 0; i < kRounds; ++i) {
      {
        CCritSecLock lock(config.GetLock());
        for (auto it = config.GetProgrammes(255, 255); !it.AtEnd(); it.Next()) {
          CRDSProgramme* p = it.GetProgramme();
          if (!p) continue;
          p->m_pi = static_cast<uint16_t>(seed * 1000 + i);
          p->m_ps[0] = static_cast<char>('A' + i % 26);
          p->ClearRadiotext();
          auto rt = std::make_unique<CRDS_RTMessage>();
          rt->SetText("stress text");
          p->m_radiotext.push_back(std::move(rt));
        }
        config.m_specialMsgs.m_ewsOnce.push_back(std::make_unique<CRDS_EWSmsg>());
        if (config.m_specialMsgs.m_ewsOnce.size() > kMaxOnceMessages)
          config.m_specialMsgs.m_ewsOnce.clear();
      }
      config.OnProgrammeChanged(0, 0);
    }
  };

  // ODA configuration: moves and deletes applications.
  auto oda = [&] {
    for (int i = 0; i < kRounds; ++i) {
      {
        CCritSecLock lock(config.GetLock());
        CRDSODAApplication* app = config.ObtainApplication(static_cast<uint16_t>(1000 + i % 3));
        config.AssignApplicationGroup(app, 22 + i % 2);
        if (i % 5 == 4) config.DeleteApplication(static_cast<uint16_t>(1000 + i % 3));
      }
      config.OnGlobalChanged();
    }
  };

  // Data-set selection: switch lock, then configuration lock.
  auto switcher = [&] {
    for (int i = 0; i < kRounds; ++i) {
      {
        CCritSecLock switchLock(config.GetDataSetSwitchLock());
        CCritSecLock lock(config.GetLock());
        config.m_currentDataSet = 1 + i % kDataSetCount;
      }
      config.OnGlobalChanged();
    }
  };

  // The board thread: saves when modified, and reloads now and then.
  auto board = [&] {
    tinyxml2::XMLDocument doc;
    doc.Parse(fixture.c_str());
    tinyxml2::XMLElement* element =
        doc.FirstChildElement("config")->FirstChildElement("rdsencoder");
    for (int i = 0; i < kRounds / 10; ++i) {
      if (config.TakeModified()) {
        ASSERT_TRUE(config.SaveXml(element));
        ++saves;
      }
      if (i % 10 == 9) {
        tinyxml2::XMLPrinter printer;
        doc.Print(&printer);
        tinyxml2::XMLDocument reload;
        reload.Parse(printer.CStr());
        ASSERT_TRUE(
            config.LoadXml(reload.FirstChildElement("config")->FirstChildElement("rdsencoder")));
        config.OnAllChanged();
      }
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(generator);
  threads.emplace_back(handler, 1);
  threads.emplace_back(handler, 2);
  threads.emplace_back(oda);
  threads.emplace_back(switcher);
  threads.emplace_back(board);
  for (auto& t : threads) t.join();

  EXPECT_GT(sink.load(), 0u);
  // The model is still whole: every data set has programmes and a save succeeds.
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* e = doc.NewElement("rdsencoder");
  doc.InsertEndChild(e);
  EXPECT_TRUE(config.SaveXml(e));
  for (const auto& ds : config.m_dataSets) EXPECT_FALSE(ds.m_programmes.empty());
  for (const auto& record : config.m_groupRecords) {
    if (record.m_application) {
      EXPECT_EQ(config.FindApplication(record.m_application->m_aid), record.m_application);
    }
  }
}
