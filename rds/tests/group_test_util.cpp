/*
 * Provides a test rig that drives the real group generator through its config and steps a test
 * clock by one group period for each group taken. It also has helpers that give a programme fixed
 * reference values and radiotext.
 */
#include "rds/tests/group_test_util.h"


CGeneratorRig::CGeneratorRig() {
  // The config points at the rig's own generator, so the rig must outlive any use of m_config.
  m_config.m_generator = &m_generator;
  m_config.m_rtcOn = false;
  m_config.m_rtcLocalTimeOffset = 0;
  SetReferenceProgramme(Tuned());
}

// The returned reference stays valid after later AddProgramme calls. The vector moves only the
// unique_ptrs, not the programmes.
CRDSProgramme& CGeneratorRig::AddProgramme(uint8_t psn, uint16_t pi, const char* ps) {
  auto programme = std::make_unique<CRDSProgramme>(psn);
  programme->m_pi = pi;
  CRDSProgramme::CopyText(programme->m_ps, CRDSProgramme::kPSLength, ps);
  programme->m_enable = true;
  CRDSProgramme& result = *programme;
  DataSet().m_programmes.push_back(std::move(programme));
  return result;
}

std::string CGeneratorRig::Next(uint8_t* code) {
  CRDSGroup group;
  const bool ok = m_generator.GetNextGroup(group, code);
  // The clock advances even when no group comes out, so the timing of later groups does not depend
  // on failures. A failure returns an empty string.
  m_clock.AdvanceUs(kGroupPeriodUs);
  return ok ? group.ToHex() : std::string();
}

std::vector<std::string> CGeneratorRig::Run(int count, std::vector<uint8_t>* codes) {
  std::vector<std::string> groups;
  for (int i = 0; i < count; ++i) {
    uint8_t code = 0;
    groups.push_back(Next(&code));
    if (codes) codes->push_back(code);
  }
  return groups;
}

// Unlike Next, Build leaves the clock alone and discards the counts flag.
std::string CGeneratorRig::Build(uint32_t code) {
  CRDSGroup group;
  bool counts = false;
  return m_generator.BuildGroup(code, group, counts) ? group.ToHex() : std::string();
}

void SetReferenceProgramme(CRDSProgramme& programme) {
  programme.m_pi = 0x1234;
  programme.m_pty = 10;
  programme.SetFlag(CRDSProgramme::kFlagTP, true);
  programme.SetFlag(CRDSProgramme::kFlagTA, false);
  programme.SetFlag(CRDSProgramme::kFlagMS, true);
  programme.SetDI(9);
  CRDSProgramme::CopyText(programme.m_ps, CRDSProgramme::kPSLength, "ABCDEFGH");
  // Three AF codes followed by the 0 at index 3, so GetAFCount is 3.
  programme.m_af[0] = 0xE3;
  programme.m_af[1] = 0x40;
  programme.m_af[2] = 0x41;
  programme.m_af[3] = 0;
  programme.m_enable = true;
}

void AddRadiotext(CRDSProgramme& programme, const char* text, uint8_t repeat, bool ab) {
  auto message = std::make_unique<CRDS_RTMessage>();
  message->SetText(text);
  message->SetRepeat(repeat);
  message->SetToggleAB(ab);
  programme.m_radiotext.push_back(std::move(message));
}
