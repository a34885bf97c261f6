/*
 * Turns an encoder configuration into plain text, one labelled line or block per part, so that
 * tests can compare two models by string equality without going through the XML writer. DumpModel
 * writes, in a fixed order, the top-level switches and addresses, reference inputs, clock, burst
 * records, each data set with its lists and programmes, the special message lists, group records,
 * applications and relative priority. The helpers in the anonymous namespace only append to the
 * stream that DumpModel passes down, so the dump is deterministic for a given model.
 */
#include "model_dump_util.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSXmlHelpers.h"

namespace {

std::string Hex(const void* data, size_t n) {
  return RdsBytesToHex(static_cast<const uint8_t*>(data), n);
}

// Brackets make leading and trailing spaces and empty texts visible: "AB  " prints as "[AB  ]",
// and "" as "[]".
std::string Text(const char* s) { return "[" + std::string(s) + "]"; }

void DumpProgramme(std::ostringstream& o, const CRDSProgramme& p) {
  o << "  programme psn=" << int(p.m_psn) << " en=" << p.m_enable << " pi=" << p.m_pi
    << " ps=" << Text(p.m_ps) << " pin=" << p.m_pin << " flags=" << int(p.m_flags)
    << " pty=" << int(p.m_pty) << " ptyn=" << Text(p.m_ptyn) << " rts=" << p.m_rtStrategy << "\n";
  for (const auto& rt : p.m_radiotext)
    o << "   rt flags=" << int(rt->m_flags) << " " << Text(rt->m_text) << "\n";
  // Only the first GetAFCount() bytes are printed, so bytes stored after the counted entries never
  // make two dumps differ.
  o << "   af=" << Hex(p.m_af, static_cast<size_t>(p.GetAFCount())) << "\n";
  o << "   eon li=" << p.m_linkageInfo << " flags=" << int(p.m_eonFlags)
    << " ext=" << int(p.m_eonExtendedByte)
    << " af=" << Hex(p.m_eonAf, static_cast<size_t>(p.GetEonAFCount())) << "\n";
  o << "   rot wide=" << Text(p.m_psWide) << " wm=" << p.m_psWideMode << " t=" << p.m_timeMainPS
    << "," << p.m_timeAltPS << "," << p.m_charScrollSpeed << "," << p.m_wordScrollSpeed
    << " csc=" << p.m_charScrollCount << " wccs=" << p.m_wordCanCharScroll
    << " mr=" << p.m_mainRepeat << " swc=" << p.m_scrollWordCharMode << " wa=" << p.m_wordAlign
    << " cm=" << p.m_concateMode << " cs=" << Text(p.m_concateLabels)
    << " st=" << p.m_psUseStaticMode << " dy=" << p.m_psUseDynamicMode << " dps=" << p.m_dynPSOn
    << p.m_dynPSUpdate << " at=" << p.m_dynPSActiveTime << "\n";
  // Each of the eight slots puts its static label, dynamic label and dynamic PS text on one line,
  // so a text moved to another slot changes the dump.
  for (int i = 0; i < 8; ++i)
    o << "   labels " << i << Text(p.m_staticLabels[i]) << Text(p.m_dynamicLabels[i])
      << Text(p.m_dynPS[i]) << "\n";
}

// Values are printed as int so that uint8_t codes appear as numbers and not as characters; an
// empty list adds nothing.
void DumpList(std::ostringstream& o, const std::vector<uint8_t>& list) {
  for (uint8_t c : list) o << " " << int(c);
}

}  // namespace

std::string DumpModel(const CRDSEncoderConfig& c) {
  std::ostringstream o;
  char buf[128];
  o << "enable=" << c.m_enable << " save=" << c.m_saveTD << c.m_saveODA << c.m_savePaging
    << " current=" << c.m_currentDataSet << "\n";
  o << "sites:";
  for (auto a : c.m_siteAddresses) o << " " << a;
  o << "\nencoders:";
  for (auto a : c.m_encoderAddresses) o << " " << int(a);
  // %.17g prints enough digits to tell apart any two doubles, so a value that changed only in its
  // last bit after a save and load still shows.
  std::snprintf(buf, sizeof(buf), "\nref sel=%u tx1=%.17g txl=%.17g\n", c.m_selectedRefInput,
                c.m_tx1RefdBu, c.m_txLevelkHz);
  o << buf;
  for (const auto& r : c.m_refInputs) {
    std::snprintf(buf, sizeof(buf), " ref %.17g %.17g\n", r.m_level, r.m_phase);
    o << buf;
  }
  // The L length modifier is needed because m_rtcDiffTime and m_rtcCorr are passed as long double.
  std::snprintf(buf, sizeof(buf), "rtc on=%d zero=%d off=%d diff=%.17Lg corr=%.17Lg\n", c.m_rtcOn,
                c.m_rtcZero, c.m_rtcLocalTimeOffset, c.m_rtcDiffTime, c.m_rtcCorr);
  o << buf;
  for (uint32_t i = 0; i < kGroupTypeCount; ++i) {
    const auto& b = c.m_burst[i];
    o << "burst " << i << " " << int(b.m_spacingMin) << " " << int(b.m_onCount) << " "
      << int(b.m_offCount) << "\n";
  }
  for (const auto& ds : c.m_dataSets) {
    o << "dataset " << ds.m_dsn << " tngd=" << ds.m_tngd << " slc=";
    for (auto s : ds.m_slowLabelingCodes) o << s << ",";
    o << "\n seq:";
    DumpList(o, ds.m_groupSequence);
    o << "\n oda3a:";
    DumpList(o, ds.m_oda3aSequence);
    o << "\n";
    // Alternatives print one line per list, but a variant sequence prints only when non-empty, so
    // an empty one and a missing one dump alike.
    for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
      for (const auto& alt : ds.m_alternatives[code]) {
        o << " alt " << code << ":";
        DumpList(o, alt);
        o << "\n";
      }
      if (!ds.m_variantSequences[code].empty()) {
        o << " var " << code << ":";
        DumpList(o, ds.m_variantSequences[code]);
        o << "\n";
      }
    }
    for (const auto& p : ds.m_programmes) DumpProgramme(o, *p);
  }
  const auto& m = c.m_specialMsgs;
  // The A list comes before the B list, each under its own "tdc list" header, so an entry moved
  // between them or an empty list still changes the text.
  for (const auto* list : {&m.m_tdcACyclic, &m.m_tdcBCyclic}) {
    o << "tdc list\n";
    for (const auto& t : *list)
      o << " ch=" << int(t->m_channel) << " " << Hex(t->m_data.data(), t->m_data.size()) << "\n";
  }
  // Generic lambda, so the EWS and both IH lists, which hold different message types, share one
  // format of block B, C and D.
  auto blocks = [&o](const char* name, const auto& list) {
    for (const auto& b : list)
      o << name << " " << int(b->m_blockB) << " " << b->m_blockC << " " << b->m_blockD << "\n";
  };
  blocks("ews", m.m_ewsCyclic);
  blocks("iha", m.m_ihACyclic);
  blocks("ihb", m.m_ihBCyclic);
  for (const auto& t : m.m_tmcCyclic) {
    o << "tmc r=" << int(t->m_repeat) << ":";
    for (auto v : t->m_values) o << " " << v;
    o << "\n";
  }
  for (uint32_t i = 0; i < kGroupTypeCount; ++i) {
    const auto& r = c.m_groupRecords[i];
    // A record without an application prints app=-1.
    o << "record " << i << " app=" << (r.m_application ? int(r.m_application->m_aid) : -1) << " "
      << int(r.m_slots) << " " << int(r.m_window) << " " << int(r.m_delay) << "\n";
  }
  for (const auto& entry : c.m_applications) {
    const auto& a = *entry.second;
    o << "app " << a.m_aid << " gt=" << int(a.m_groupType) << " to=" << int(a.m_timeout) << " sm:";
    for (auto s : a.m_shortMessages) o << " " << s;
    o << "\n";
    for (const auto& f : a.m_freeFormat)
      o << " ff " << f->m_mode << " " << int(f->m_blockB) << " " << f->m_blockC << " "
        << f->m_blockD << "\n";
  }
  o << "prio:";
  DumpList(o, c.m_relativePriority);
  o << "\n";
  return o.str();
}

// Reads the whole file in binary mode, so line endings reach the caller unchanged.
std::string LoadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}
