/*
 * Builds the two board models the stream tests share. FillProgramme gives a programme a fixed set
 * of PI-independent content: PTY, TP, MS, DI, PS, PTYN, AF and EON lists, PIN and two repeated
 * radiotexts. BuildRichModel applies it to the tuned programme and three added programmes of every
 * data set, then fills sequences, an application and each special message list;
 * BuildMinimalStation sets only what one small station needs in one data set. Both write into an
 * existing configuration and rely on each data set already holding its tuned programme at index 0.
 */
#include "rds/tests/stream_model_util.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

void FillProgramme(CRDSProgramme& p, uint16_t pi, const char* ps) {
  p.m_pi = pi;
  p.m_enable = true;
  p.m_pty = 10;
  p.SetFlag(CRDSProgramme::kFlagTP, true);
  p.SetFlag(CRDSProgramme::kFlagMS, true);
  p.SetDI(9);
  CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, ps);
  CRDSProgramme::CopyText(p.m_ptyn, CRDSProgramme::kPSLength, "Football");
  // The terminating zero is copied along with the list.
  const uint8_t af[] = {0xE5, 0x40, 0x41, 0x42, 0x43, 0x44, 0};
  std::copy(std::begin(af), std::end(af), p.m_af);
  const uint8_t eonAf[] = {4, 0xE2, 0x40, 4, 0x41, 0x42, 0};
  std::copy(std::begin(eonAf), std::end(eonAf), p.m_eonAf);
  p.m_eonFlags = 0x3F;
  p.m_pin = 0xC36D;
  p.m_rtStrategy = 10;
  for (const char* text : {"Now playing: something long enough to fill the radiotext", "News"}) {
    auto rt = std::make_unique<CRDS_RTMessage>();
    rt->SetText(text);
    rt->SetRepeat(2);
    p.m_radiotext.push_back(std::move(rt));
  }
}

}  // namespace

void BuildRichModel(CRDSEncoderConfig& config) {
  config.m_rtcOn = true;
  for (uint32_t d = 0; d < kDataSetCount; ++d) {
    CRDSDataSet& dataSet = config.m_dataSets[d];
    // Tuned PIs count up per data set: index 0 gets 0x1000, index 15 gets 0x100F.
    FillProgramme(*dataSet.m_programmes[0], static_cast<uint16_t>(0x1000 + d), "TUNED   ");
    for (uint8_t psn = 2; psn <= 4; ++psn) {
      auto other = std::make_unique<CRDSProgramme>(psn);
      // Distinct PIs per data set and programme: data set index 3, psn 2 gives 0x2000 + 48 + 2 =
      // 0x2032.
      FillProgramme(*other, static_cast<uint16_t>(0x2000 + d * 16 + psn), "OTHER   ");
      dataSet.m_programmes.push_back(std::move(other));
    }
    dataSet.m_groupSequence.clear();
    // Every group code appears once, each followed by code 0: the sequence starts 0, 0, 1, 0, 2,
    // 0.
    for (uint8_t code = 0; code < kGroupTypeCount; ++code) {
      dataSet.m_groupSequence.push_back(code);
      dataSet.m_groupSequence.push_back(0);
    }
    dataSet.m_variantSequences[2] = {0, 3};
    dataSet.m_variantSequences[28] = {0, 1, 2, 3, 4, 12, 13, 14};
  }
  CRDSODAApplication* rtPlus = config.ObtainApplication(0x4BD7);
  // Group code 22 is where the tests later expect this application.
  config.AssignApplicationGroup(rtPlus, 22);
  rtPlus->m_shortMessages = {0x0000};
  for (int i = 0; i < 4; ++i) {
    auto ff = std::make_unique<CRDS_ODAFreeFormatMsg>();
    // The index in block C tells the four free-format messages apart in a dump.
    ff->m_blockC = static_cast<uint16_t>(i);
    rtPlus->m_freeFormat.push_back(std::move(ff));
  }
  CRDSSpecialMsgLists& lists = config.m_specialMsgs;
  for (auto* list : {&lists.m_tdcACyclic, &lists.m_tdcBCyclic}) {
    auto tdc = std::make_unique<CRDS_TDCmsg>();
    // One 32-byte TDC message in each list, A and B.
    tdc->m_data.assign(32, 0x5A);
    list->push_back(std::move(tdc));
  }
  lists.m_ihACyclic.push_back(std::make_unique<CRDS_IHmsg>());
  lists.m_ihBCyclic.push_back(std::make_unique<CRDS_IHmsg>());
  lists.m_ewsCyclic.push_back(std::make_unique<CRDS_EWSmsg>());
  auto tmc = std::make_unique<CRDS_TMCmsg>();
  // Both values need more than 32 bits, so the model must keep them as 64-bit numbers.
  tmc->m_values = {0x812345678ULL, 0x1CAFEBABEULL};
  tmc->SetRepeat(3);
  lists.m_tmcCyclic.push_back(std::move(tmc));
}

void BuildMinimalStation(CRDSEncoderConfig& config, uint32_t dsn, uint16_t pi, const char* ps) {
  config.m_rtcOn = true;
  // dsn counts from 1 and picks the data set at index dsn - 1.
  CRDSDataSet& dataSet = config.m_dataSets[dsn - 1];
  CRDSProgramme& p = *dataSet.m_programmes[0];
  p.m_pi = pi;
  p.m_enable = true;
  p.SetFlag(CRDSProgramme::kFlagTP, true);
  CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, ps);
  auto rt = std::make_unique<CRDS_RTMessage>();
  rt->SetText("Morning show with the best music of the day, news and traffic...");
  p.m_radiotext.push_back(std::move(rt));
  // Four 0A groups, then code 4, which the header lists as 2A.
  dataSet.m_groupSequence = {0, 0, 0, 0, 4};
}
