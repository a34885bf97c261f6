/*
 * Translates between the encoder model and the control server's "key=value" text lines. Received
 * lines are split into key and value and dispatched through UECP_PropertyTable to an Apply method.
 * That method changes the first programme of the current data set or the configuration under the
 * configuration lock, and raises a change notice only when a value really changed. In the other
 * direction, the UECP element handlers call the base decoder and then a Notify method, which
 * renders the model under the lock and passes its lines to Forward. While an element is being
 * decoded, a thread-local CLineCollector holds those lines. They join m_pending while the decoder
 * lock is still held and go out through FlushPending once no lock is held. RegisterCommands and
 * NotifyAllProperties walk the same table after each login.
 */
#include "bridge/UECP_DecoderZK.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "bridge/CoravelNotify.h"
#include "rds/RDSDataSet.h"
#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "zklib/Log.h"
#include "zklib/String.h"

namespace {

// The lines the handlers of one element cause, gathered while the decoder lock is held.
struct CLineCollector {
  // Pushes itself onto the thread's collector stack and remembers the previous top in m_outer, so
  // collectors of different decoders can nest on one thread.
  explicit CLineCollector(const void* owner);
  ~CLineCollector() { Detach(); }
  CLineCollector(const CLineCollector&) = delete;
  CLineCollector& operator=(const CLineCollector&) = delete;
  // Restores the previous collector; a second call does nothing, so an explicit Detach followed by
  // the destructor is harmless.
  void Detach();

  const void* m_owner;
  CLineCollector* m_outer;
  bool m_attached = true;
  // One inner vector per Forward call; it is sent later as one unit by SendLines, which stops at
  // the first line that fails.
  std::vector<std::vector<std::string>> m_chains;
};

// The innermost collector on this thread, null when no element is being decoded here.
thread_local CLineCollector* t_collector = nullptr;

CLineCollector::CLineCollector(const void* owner) : m_owner(owner), m_outer(t_collector) {
  t_collector = this;
}

void CLineCollector::Detach() {
  if (!m_attached) return;
  t_collector = m_outer;
  m_attached = false;
}

// RDS AF codes (IEC 62106, AF code table): 1..204 are 87.6..107.9 MHz in 100 kHz steps; 205 is
// the filler and 224 + n the count byte of method A.
constexpr int kFirstAFCode = 1;
constexpr int kLastAFCode = 204;
constexpr uint8_t kAFFiller = 205;
constexpr uint8_t kAFCountBase = 224;
constexpr uint32_t kLastPTY = 31;

// A text as it goes on a line: up to its NUL or `length` characters, a carriage return or line
// feed as a blank (either would end the line and send the rest as a command of its own).
std::string LineText(const char* text, size_t length) {
  // strnlen bounds the read, so a field that fills all `length` characters without a NUL is still
  // read safely.
  std::string out(text, strnlen(text, length));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

template <size_t N>
std::string LineText(const char (&field)[N]) {
  // N - 1 leaves out the terminator slot of a char[N] field.
  return LineText(field, N - 1);
}

// Copies a received text into a field of N - 1 characters, zero padded, unless it equals the
// field as it would be sent. True when the field changed.
bool StoreText(char* field, size_t length, const char* received) {
  const std::string incoming(received, strnlen(received, length));
  // The comparison is against the field's line form, so the echo of a text sent earlier with a
  // carriage return shown as a blank is not taken as a change.
  if (incoming == LineText(field, length)) return false;
  // The whole field, terminator slot included, is zeroed before the copy, so a shorter text leaves
  // no tail of the old one.
  std::memset(field, 0, length + 1);
  std::memcpy(field, incoming.data(), incoming.size());
  return true;
}

template <size_t N>
bool StoreText(char (&field)[N], const char* received) {
  return StoreText(field, N - 1, received);
}

// "%u": a text that does not parse counts as 0.
uint32_t ParseUnsigned(const char* value) {
  unsigned int number = 0;
  // For example, "12" gives 12, while "", "x" and "abc" all give 0.
  if (std::sscanf(value, "%u", &number) != 1) return 0;
  return number;
}

// "%lf" or "%f" (a text that does not parse counts as 0); false, logged, for a value that is
// not a finite number: "nan" or "inf" would poison every later computation and save, and a
// number beyond a 32-bit field's range reads as "inf" there.
template <class T>
bool ParseFinite(const char* key, const char* value, T* out) {
  T number = 0;
  int parsed;
  if constexpr (std::is_same_v<T, float>) {
    parsed = std::sscanf(value, "%f", &number);
  } else {
    parsed = std::sscanf(value, "%lf", &number);
  }
  // A value that does not parse becomes 0, which is finite and so is accepted as 0.
  if (parsed != 1) number = 0;
  if (!std::isfinite(number)) {
    LogError("CRV property %s: \"%s\" is not a finite number, ignored", key, value);
    return false;
  }
  *out = number;
  return true;
}

// Decimal values are sent with one decimal: a received value that reads the same as the stored
// one would be sent is no change (the echo of a sent value must not round the model).
bool SameTenth(double stored, double received) {
  // Example: a stored 12.34 and a received 12.3 both print as "12.3", so there is no change; a
  // received 12.36 prints "12.4" and is a change.
  return StrFormat("%.1f", stored) == StrFormat("%.1f", received);
}

// The codes an AF list holds as the control server sees them: the bytes after the count byte up
// to the list's end, only the frequency codes.
std::vector<uint8_t> AFCodes(const CRDSProgramme& programme) {
  std::vector<uint8_t> codes;
  const int count = programme.GetAFCount();
  // Index 0 is the count byte, so the walk starts at 1; fillers and count codes are skipped.
  for (int i = 1; i < count; ++i) {
    const uint8_t code = programme.m_af[i];
    if (code >= kFirstAFCode && code <= kLastAFCode) codes.push_back(code);
  }
  return codes;
}

// Splits at `separator`; empty pieces are kept (also one after a final separator) or dropped.
std::vector<std::string> Split(const char* text, char separator, bool keepEmpty) {
  std::vector<std::string> pieces;
  if (text == nullptr) return pieces;
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p == separator || *p == 0) {
      // Example: "a::b:" with keepEmpty gives "a", "", "b", ""; without it gives "a", "b".
      if (keepEmpty || p > start) pieces.emplace_back(start, static_cast<size_t>(p - start));
      if (*p == 0) break;
      start = p + 1;
    }
  }
  return pieces;
}

std::string JoinLabels(
    const char (&labels)[CRDSProgramme::kLabelCount][CRDSProgramme::kLabelLength + 1]) {
  std::string out;
  for (int i = 0; i < CRDSProgramme::kLabelCount; ++i) {
    // Each slot's line text, in slot order, joined by ':'; StoreLabels reads this form back, so
    // empty slots still take their place between the separators.
    if (i > 0) out += ':';
    out += LineText(labels[i]);
  }
  return out;
}

// Stores the pieces into the label slots; slots without a piece keep their text.
bool StoreLabels(char (&labels)[CRDSProgramme::kLabelCount][CRDSProgramme::kLabelLength + 1],
                 const char* value) {
  const std::vector<std::string> pieces = Split(value, ':', true);
  bool changed = false;
  // Pieces are kept empty here, so an empty piece clears its slot, while pieces beyond the slot
  // count are dropped.
  for (size_t i = 0; i < pieces.size() && i < CRDSProgramme::kLabelCount; ++i) {
    if (StoreText(labels[i], pieces[i].c_str())) changed = true;
  }
  return changed;
}

std::vector<std::string> SplitKeys(const char* keys) { return Split(keys, '|', false); }

const char* ScrollModeText(uint32_t mode) {
  switch (mode) {
    case 1:
      return "By Fitting Words";
    case 2:
      return "By Single Word";
    default:
      // Any mode other than 1 or 2 is shown as the word for 0.
      return "By Char";
  }
}

const char* WordAlignText(uint32_t align) {
  switch (align) {
    case 1:
      return "Center";
    case 2:
      return "Right align";
    default:
      return "Left align";
  }
}

// The number a word stands for, else "%u".
uint32_t ParseWordOrNumber(const char* value, const char* const (&words)[3]) {
  // A word's index is its number, the same mapping ScrollModeText and WordAlignText use to render:
  // "Center" in kWordAlignWords gives 1.
  for (uint32_t i = 0; i < 3; ++i) {
    if (std::strcmp(value, words[i]) == 0) return i;
  }
  return ParseUnsigned(value);
}

}  // namespace

CUECP_DecoderZK::CUECP_DecoderZK(CRDSEncoderConfig* config, CRDSGroupGenerator* generator,
                                 CCoravelNotify* link)
    : CUECP_Decoder(config, generator), m_link(link) {
  // The property table must be filled before any line is received or any key registered.
  InitUECP_PropertyTable();
}

CUECP_DecoderZK::~CUECP_DecoderZK() { DeleteAllPorts(); }

// ---- Sending ----

bool CUECP_DecoderZK::SendCommand(const char* format, ...) {
  // No connection means no attempt, and the result is false, as for a failed send.
  if (!LinkConnected()) return false;
  va_list args;
  va_start(args, format);
  const std::string command = StrFormatV(format, args);
  va_end(args);
  std::string reply;
  if (LinkSendCommand(command.c_str(), &reply) == 0) {
    LogError("CRV failed cmd : %s", command.c_str());
    return false;
  }
  // A reply that starts with '*' is the server refusing the command, even though the send itself
  // worked.
  if (!reply.empty() && reply[0] == '*') {
    LogError("CRV failed cmd : %s answer %s", command.c_str(), reply.c_str());
    return false;
  }
  return true;
}

bool CUECP_DecoderZK::SendLines(const Lines& lines) {
  for (const std::string& line : lines) {
    // One failed line ends its chain, so the later lines of the same notifier are not sent; other
    // chains still go out.
    if (!SendCommand("%s", line.c_str())) return false;
  }
  return true;
}

bool CUECP_DecoderZK::Forward(Lines lines) {
  // Only this decoder's own collector defers the lines; true then means queued, not sent.
  if (t_collector != nullptr && t_collector->m_owner == this) {
    t_collector->m_chains.push_back(std::move(lines));
    return true;
  }
  return SendLines(lines);
}

void CUECP_DecoderZK::FlushPending() {
  std::unique_lock<CCriticalSection> lock(m_pendingLock);
  // Another thread is already draining the queue and will send these lines after the earlier ones,
  // which keeps the order across threads.
  if (m_flushing) return;  // the sending thread takes these lines too, in order
  m_flushing = true;
  while (!m_pending.empty()) {
    const Lines lines = std::move(m_pending.front());
    m_pending.pop_front();
    // The lock is released while sending, so other threads can queue lines during a slow send;
    // m_flushing keeps them from draining alongside.
    lock.unlock();
    SendLines(lines);
    lock.lock();
  }
  m_flushing = false;
}

bool CUECP_DecoderZK::DecodeElement(CUECP_PortConn* conn, const CUECP_Element& element) {
  // Called from inside a handler of this decoder: the outer call sends.
  if (t_collector != nullptr && t_collector->m_owner == this) {
    return CUECP_Decoder::DecodeElement(conn, element);
  }
  CLineCollector collector(this);
  bool result;
  bool collected;
  {
    // Taken here as well, so the lines join the queue in the order the elements were handled.
    CCritSecLock lock(GetLock());
    result = CUECP_Decoder::DecodeElement(conn, element);
    // Detached before the locks are released, so a Forward that runs after this point is no longer
    // collected.
    collector.Detach();
    collected = !collector.m_chains.empty();
    if (collected) {
      CCritSecLock pending(m_pendingLock);
      for (Lines& lines : collector.m_chains) m_pending.push_back(std::move(lines));
    }
  }
  // Runs after the decoder lock is released, so a slow server does not block decoding.
  if (collected) FlushPending();
  return result;
}

void CUECP_DecoderZK::NotifyAllProperties() {
  // The table ends at a row whose m_mec is 0. Every row with a notifier is sent, even rows without
  // keys.
  for (const UECP_PropertyInfo* row = UECP_PropertyTable; row->m_mec != 0; ++row) {
    if (row->m_notify != nullptr) (this->*row->m_notify)();
  }
}

bool CUECP_DecoderZK::RegisterCommands() {
  bool result = true;
  for (const UECP_PropertyInfo* row = UECP_PropertyTable; row->m_mec != 0; ++row) {
    // Each key of a row is registered as "key!". A failure is noted, and the remaining keys are
    // still tried.
    for (const std::string& key : SplitKeys(row->m_keys)) {
      if (!SendCommand("%s!", key.c_str())) result = false;
    }
  }
  return result;
}

bool CUECP_DecoderZK::OnPropertyReceived(const std::string& line) {
  // A leading '!' is optional. The key ends at the first '=', and everything after it, further '='
  // included, is the value: "!RDS.PS=A=B" gives key "RDS.PS" and value "A=B".
  const size_t begin = !line.empty() && line[0] == '!' ? 1 : 0;
  const size_t equals = line.find('=', begin);
  if (equals == std::string::npos) return false;
  const std::string key = line.substr(begin, equals - begin);
  const std::string value = line.substr(equals + 1);
  bool handled = false;
  for (const UECP_PropertyInfo* row = UECP_PropertyTable; row->m_mec != 0; ++row) {
    if (row->m_keys == nullptr || row->m_apply == nullptr) continue;
    for (const std::string& candidate : SplitKeys(row->m_keys)) {
      // Every row that lists the key is applied, not only the first one; false means no row took
      // the key, and the caller logs it.
      if (candidate != key) continue;
      (this->*row->m_apply)(key.c_str(), value.c_str());
      handled = true;
    }
  }
  return handled;
}

// ---- Model access ----

CRDSProgramme* CUECP_DecoderZK::FindFirstProgramme() {
  // Callers hold the configuration lock, so the data set and programme stay valid while they are
  // used.
  const uint32_t dsn = m_config->m_currentDataSet;
  CRDSDataSet* dataSet = m_config->GetDataSet(dsn);
  if (dataSet == nullptr) {
    LogError("Bad DSN %d", static_cast<int>(dsn));
    return nullptr;
  }
  return dataSet->GetValidFirstProgramme();
}

template <class Read>
bool CUECP_DecoderZK::ReadFirstProgramme(Read read) {
  CCritSecLock lock(m_config->GetLock());
  const CRDSProgramme* programme = FindFirstProgramme();
  if (programme == nullptr) return false;
  // Only reading is done under the lock; the notifiers forward their line after it is released.
  read(*programme);
  return true;
}

template <class Apply>
bool CUECP_DecoderZK::ApplyToFirstProgramme(Change kind, Apply change) {
  CCritSecLock lock(m_config->GetLock());
  CRDSProgramme* programme = FindFirstProgramme();
  // A notice is raised only for a real change. The result is true even when there is no programme,
  // so a refused value is still counted as handled.
  if (programme != nullptr && change(*programme)) Notify(kind);
  return true;
}

void CUECP_DecoderZK::Notify(Change kind) {
  switch (kind) {
    case Change::kCurrentProgramme:
      m_config->OnCurrentProgrammeChanged();
      break;
    case Change::kGlobal:
      m_config->OnGlobalChanged();
      break;
    case Change::kModified:
      m_config->SetModified();
      break;
  }
}

bool CUECP_DecoderZK::AddressesFirstProgramme(const CUECP_Element& element) {
  if (element.GetCount() < 3) return false;
  const uint8_t dsn = ElementDSN(element);
  const uint8_t psn = ElementPSN(element);
  CCritSecLock lock(m_config->GetLock());
  const uint32_t current = m_config->m_currentDataSet;
  // 0 and kAddressAll address any data set; the same holds for the PSN below.
  if (dsn != 0 && dsn != kAddressAll && dsn != current) return false;
  const CRDSDataSet* dataSet = m_config->GetDataSet(current);
  const CRDSProgramme* first = dataSet != nullptr ? dataSet->GetFirstProgramme() : nullptr;
  // A programme walk passes over a first programme whose PSN is out of range.
  if (first == nullptr || first->m_psn < kFirstPSN || first->m_psn > kLastPSN) return false;
  return psn == 0 || psn == kAddressAll || psn == first->m_psn;
}

// ---- Handlers ----

#define ZK_PROGRAMME_HANDLER(Name, Notifier)                                       \
  bool CUECP_DecoderZK::Name(CUECP_PortConn* conn, const CUECP_Element& element) { \
    if (!CUECP_Decoder::Name(conn, element)) return false;                         \
    if (AddressesFirstProgramme(element)) Notifier();                              \
    return true;                                                                   \
  }

ZK_PROGRAMME_HANDLER(OnPI, NotifyPI)
ZK_PROGRAMME_HANDLER(OnPS, NotifyPS)
ZK_PROGRAMME_HANDLER(OnDI, NotifyDI)
ZK_PROGRAMME_HANDLER(OnTA_TP, NotifyTA_TP)
ZK_PROGRAMME_HANDLER(OnMS, NotifyMS)
ZK_PROGRAMME_HANDLER(OnPTY, NotifyPTY)
ZK_PROGRAMME_HANDLER(OnRT, NotifyRT)
ZK_PROGRAMME_HANDLER(OnAF, NotifyAF)
#undef ZK_PROGRAMME_HANDLER

bool CUECP_DecoderZK::OnRDSOnOff(CUECP_PortConn* conn, const CUECP_Element& element) {
  if (!CUECP_Decoder::OnRDSOnOff(conn, element)) return false;
  // Unlike the programme handlers, these three notify on every successful element, with no check
  // of its address.
  NotifyRDSOn();
  return true;
}

bool CUECP_DecoderZK::OnRDSPhase(CUECP_PortConn* conn, const CUECP_Element& element) {
  if (!CUECP_Decoder::OnRDSPhase(conn, element)) return false;
  NotifyRDSPhase();
  return true;
}

bool CUECP_DecoderZK::OnRDSLevel(CUECP_PortConn* conn, const CUECP_Element& element) {
  if (!CUECP_Decoder::OnRDSLevel(conn, element)) return false;
  NotifyRdsLevel();
  return true;
}

bool CUECP_DecoderZK::OnDataSetSelect(CUECP_PortConn* conn, const CUECP_Element& element) {
  if (!CUECP_Decoder::OnDataSetSelect(conn, element)) return false;
  for (const UECP_PropertyInfo* row = UECP_PropertyTable; row->m_mec != 0; ++row) {
    // Only keyed rows are sent, so the server sees the values of the newly selected data set.
    if (row->m_keys != nullptr && row->m_notify != nullptr) (this->*row->m_notify)();
  }
  return true;
}

// ---- Notifiers ----

bool CUECP_DecoderZK::NotifyPI() {
  uint16_t pi = 0;
  if (!ReadFirstProgramme([&](const CRDSProgramme& p) { pi = p.m_pi; })) return false;
  // Four upper-case hex digits: PI 0x1234 is sent as "RDS.PI=1234", and 0x00AB as "RDS.PI=00AB".
  return Forward({StrFormat("RDS.PI=%04X", pi)});
}

bool CUECP_DecoderZK::NotifyPS() {
  std::string ps;
  if (!ReadFirstProgramme([&](const CRDSProgramme& p) { ps = LineText(p.m_ps); })) return false;
  return Forward({"RDS.PS=" + ps});
}

bool CUECP_DecoderZK::NotifyDI() {
  uint8_t di = 0;
  if (!ReadFirstProgramme([&](const CRDSProgramme& p) { di = p.GetDI(); })) return false;
  // Each DI bit becomes a separate key: DI 0x9 gives Stereo=1, ArtHead=0, Cmp=0 and DynPTY=1.
  return Forward(
      {StrFormat("RDS.DI_Stereo=%d", di & 1), StrFormat("RDS.DI_ArtHead=%d", (di >> 1) & 1),
       StrFormat("RDS.DI_Cmp=%d", (di >> 2) & 1), StrFormat("RDS.DI_DynPTY=%d", (di >> 3) & 1)});
}

bool CUECP_DecoderZK::NotifyTA_TP() {
  bool ta = false;
  bool tp = false;
  if (!ReadFirstProgramme([&](const CRDSProgramme& p) {
        ta = p.GetTA();
        tp = p.GetTP();
      })) {
    return false;
  }
  return Forward({StrFormat("RDS.TA=%d", ta ? 1 : 0), StrFormat("RDS.TP=%d", tp ? 1 : 0)});
}

bool CUECP_DecoderZK::NotifyMS() {
  bool ms = false;
  if (!ReadFirstProgramme([&](const CRDSProgramme& p) { ms = p.GetMS(); })) return false;
  return Forward({StrFormat("RDS.MS=%d", ms ? 1 : 0)});
}

bool CUECP_DecoderZK::NotifyPTY() {
  uint32_t pty = 0;
  if (!ReadFirstProgramme([&](const CRDSProgramme& p) { pty = p.m_pty; })) return false;
  return Forward({StrFormat("RDS.PTY=%d", static_cast<int>(pty))});
}

bool CUECP_DecoderZK::NotifyRT() {
  bool hasMessage = false;
  std::string text;
  if (!ReadFirstProgramme([&](const CRDSProgramme& p) {
        if (p.m_radiotext.empty()) return;
        hasMessage = true;
        text = LineText(p.m_radiotext.front()->m_text);
      })) {
    return false;
  }
  // A programme without radiotext sends nothing and still counts as success.
  if (!hasMessage) return true;
  return Forward({"RDS.RT=" + text});
}

bool CUECP_DecoderZK::NotifyAF() {
  std::vector<uint8_t> codes;
  if (!ReadFirstProgramme([&](const CRDSProgramme& p) { codes = AFCodes(p); })) return false;
  std::string line = "RDS.AF=";
  // Code to MHz is code / 10 + 87.5. Codes 10 and 110 give "RDS.AF=88.5;98.5;", and each frequency
  // ends in ';'.
  for (uint8_t code : codes) line += StrFormat("%.1f;", code / 10.0 + 87.5);
  return Forward({line});
}

bool CUECP_DecoderZK::NotifyRDSOn() {
  bool on;
  {
    CCritSecLock lock(m_config->GetLock());
    on = m_config->m_enable;
  }
  return Forward({StrFormat("RDS.On=%u", on ? 1u : 0u)});
}

bool CUECP_DecoderZK::NotifyRDSPhase() {
  double phase;
  {
    CCritSecLock lock(m_config->GetLock());
    const uint32_t input = m_config->m_selectedRefInput;
    // A selected input outside the table sends nothing.
    if (input >= CRDSEncoderConfig::kRefInputCount) return false;
    phase = m_config->m_refInputs[input].m_phase;
  }
  return Forward({StrFormat("RDS.Phase=%.1f", phase)});
}

bool CUECP_DecoderZK::NotifyRdsLevel() {
  double deviation;
  {
    CCritSecLock lock(m_config->GetLock());
    const uint32_t input = m_config->m_selectedRefInput;
    if (input >= CRDSEncoderConfig::kRefInputCount) return false;
    deviation = m_config->LevelToDeviation(m_config->m_refInputs[input].m_level);
  }
  // A non-finite result means the level could not be converted to a deviation, so no line is sent.
  if (!std::isfinite(deviation)) {
    LogError("Error: RDS Level changed, but have no info to convert units for CRV advise !");
    return false;
  }
  return Forward({StrFormat("MPX.RdsLevel=%.1lf", deviation)});
}

// One value of the tuned programme, rendered under the configuration lock.
#define ZK_PROGRAMME_NOTIFIER(Name, Render)                                                \
  bool CUECP_DecoderZK::Name() {                                                           \
    std::string line;                                                                      \
    if (!ReadFirstProgramme([&](const CRDSProgramme& p) { line = Render; })) return false; \
    return Forward({line});                                                                \
  }

ZK_PROGRAMME_NOTIFIER(NotifyPS_UseWide, StrFormat("RDS.PS_UseWide=%d", p.m_psWideMode ? 1 : 0))
ZK_PROGRAMME_NOTIFIER(NotifyPS_Wide, "RDS.PS_Wide=" + LineText(p.m_psWide))
ZK_PROGRAMME_NOTIFIER(NotifyPS_MainTm, StrFormat("RDS.PS_MainTm=%.1f", p.m_timeMainPS))
ZK_PROGRAMME_NOTIFIER(NotifyPS_AltTm, StrFormat("RDS.PS_AltTm=%.1f", p.m_timeAltPS))
ZK_PROGRAMME_NOTIFIER(NotifyPS_ChrTm, StrFormat("RDS.PS_ChrTm=%.1f", p.m_charScrollSpeed))
ZK_PROGRAMME_NOTIFIER(NotifyPS_WrdTime, StrFormat("RDS.PS_WrdTime=%.1f", p.m_wordScrollSpeed))
ZK_PROGRAMME_NOTIFIER(NotifyPS_RptMode, StrFormat("RDS.PS_RptMode=%u", p.m_mainRepeat))
ZK_PROGRAMME_NOTIFIER(NotifyPS_ChrCnt, StrFormat("RDS.PS_ChrCnt=%u", p.m_charScrollCount))
ZK_PROGRAMME_NOTIFIER(NotifyPS_SclMd,
                      std::string("RDS.PS_SclMd=") + ScrollModeText(p.m_scrollWordCharMode))
ZK_PROGRAMME_NOTIFIER(NotifyPS_WrdAl, std::string("RDS.PS_WrdAl=") + WordAlignText(p.m_wordAlign))
ZK_PROGRAMME_NOTIFIER(NotifyPS_WrdScl, StrFormat("RDS.PS_WrdScl=%d", p.m_wordCanCharScroll ? 1 : 0))
ZK_PROGRAMME_NOTIFIER(NotifyPS_CatOn, StrFormat("RDS.PS_CatOn=%d", p.m_concateMode ? 1 : 0))
ZK_PROGRAMME_NOTIFIER(NotifyPS_Cat, "RDS.PS_Cat=" + LineText(p.m_concateLabels))
ZK_PROGRAMME_NOTIFIER(NotifyPS_UseStic, StrFormat("RDS.PS_UseStic=%d", p.m_psUseStaticMode ? 1 : 0))
ZK_PROGRAMME_NOTIFIER(NotifyPS_Statics, "RDS.PS_Statics=" + JoinLabels(p.m_staticLabels))
ZK_PROGRAMME_NOTIFIER(NotifyPS_UseDyn, StrFormat("RDS.PS_UseDyn=%d", p.m_psUseDynamicMode ? 1 : 0))
ZK_PROGRAMME_NOTIFIER(NotifyPS_DynCfg, "RDS.PS_DynCfg=" + JoinLabels(p.m_dynamicLabels))
ZK_PROGRAMME_NOTIFIER(NotifyRT_Strategy, StrFormat("RDS.RT_Strategy=%u", p.m_rtStrategy))
#undef ZK_PROGRAMME_NOTIFIER

// ---- Appliers of the tuned programme's identification and flags ----

bool CUECP_DecoderZK::ApplyPI(const char*, const char* value) {
  unsigned int number = 0;
  // Up to four hex digits are read, so "12345" gives 0x1234; a value that does not parse stores PI
  // 0.
  if (std::sscanf(value, "%4X", &number) != 1) number = 0;
  const uint16_t pi = static_cast<uint16_t>(number);
  return ApplyToFirstProgramme(Change::kCurrentProgramme, [&](CRDSProgramme& p) {
    if (p.m_pi == pi) return false;
    p.m_pi = pi;
    return true;
  });
}

bool CUECP_DecoderZK::ApplyPS(const char*, const char* value) {
  return ApplyToFirstProgramme(Change::kCurrentProgramme,
                               [&](CRDSProgramme& p) { return StoreText(p.m_ps, value); });
}

bool CUECP_DecoderZK::ApplyDI(const char* key, const char* value) {
  static const struct {
    const char* key;
    uint8_t bit;
  } kBits[] = {
      {"RDS.DI_Stereo", 1}, {"RDS.DI_ArtHead", 2}, {"RDS.DI_Cmp", 4}, {"RDS.DI_DynPTY", 8}};
  uint8_t bit = 0;
  for (const auto& entry : kBits) {
    // The last matching entry wins. An unknown key or a value other than 0 or 1 is skipped but
    // still reported as handled.
    if (StrCompare(key, entry.key, false) == 0) bit = entry.bit;
  }
  const uint32_t number = ParseUnsigned(value);
  if (bit == 0 || number > 1) return true;
  return ApplyToFirstProgramme(Change::kCurrentProgramme, [&](CRDSProgramme& p) {
    const uint8_t di = number != 0 ? (p.GetDI() | bit) : (p.GetDI() & ~bit);
    if (di == p.GetDI()) return false;
    p.SetDI(di);
    return true;
  });
}

bool CUECP_DecoderZK::ApplyTA_TP(const char* key, const char* value) {
  const bool ta = StrCompare(key, "RDS.TA", false) == 0;
  if (!ta && StrCompare(key, "RDS.TP", false) != 0) return true;
  const uint32_t number = ParseUnsigned(value);
  const uint8_t flag = ta ? CRDSProgramme::kFlagTA : CRDSProgramme::kFlagTP;
  CCritSecLock lock(m_config->GetLock());
  CRDSProgramme* programme = FindFirstProgramme();
  if (programme == nullptr) return true;
  const uint32_t stored = (programme->m_flags & flag) != 0 ? 1 : 0;
  // A value other than 0 and 1 always counts as a change; its lowest bit is stored.
  if (number == stored) return true;
  programme->SetFlag(flag, (number & 1) != 0);
  Notify(Change::kCurrentProgramme);
  // A TA change also reaches the group generator, while the configuration lock is still held.
  if (ta && m_generator != nullptr) m_generator->OnTrafficFlagsChanged(0, 0);
  return true;
}

bool CUECP_DecoderZK::ApplyMS(const char*, const char* value) {
  const uint32_t number = ParseUnsigned(value);
  return ApplyToFirstProgramme(Change::kCurrentProgramme, [&](CRDSProgramme& p) {
    // As with TA and TP, only the value's lowest bit is stored, but any value other than the
    // stored 0 or 1 counts as a change.
    if (number == (p.GetMS() ? 1u : 0u)) return false;
    p.SetFlag(CRDSProgramme::kFlagMS, (number & 1) != 0);
    return true;
  });
}

bool CUECP_DecoderZK::ApplyPTY(const char* key, const char* value) {
  const uint32_t pty = ParseUnsigned(value);
  // Block B holds PTY in five bits; a larger number would spill into the TP bit.
  if (pty > kLastPTY) {
    LogError("CRV property %s: %s is not a programme type (0..31), ignored", key, value);
    return true;
  }
  return ApplyToFirstProgramme(Change::kCurrentProgramme, [&](CRDSProgramme& p) {
    if (p.m_pty == pty) return false;
    p.m_pty = static_cast<uint8_t>(pty);
    return true;
  });
}

bool CUECP_DecoderZK::ApplyRT(const char*, const char* value) {
  // The text is cut to kMaxText characters before it is compared or stored.
  const std::string text(value, strnlen(value, CRDS_RTMessage::kMaxText));
  return ApplyToFirstProgramme(Change::kCurrentProgramme, [&](CRDSProgramme& p) {
    if (p.m_radiotext.empty()) {
      // The first text of a programme without radiotext becomes its first message.
      if (text.empty()) return false;
      auto message = std::make_unique<CRDS_RTMessage>();
      message->SetText(text.c_str(), static_cast<int>(text.size()));
      p.m_radiotext.push_back(std::move(message));
    } else {
      CRDS_RTMessage& message = *p.m_radiotext.front();
      if (text == LineText(message.m_text)) return false;
      message.SetText(text.c_str(), static_cast<int>(text.size()));
      // A new text under the other A/B flag, so receivers clear the old one first.
      message.SetToggleAB(!message.GetToggleAB());
    }
    // Reached only when the text changed or a first message was added.
    if (m_generator != nullptr) m_generator->OnRadiotextChanged(true, 0);
    return true;
  });
}

bool CUECP_DecoderZK::ApplyAF(const char* key, const char* value) {
  std::vector<uint8_t> codes;
  size_t pieces = 0;
  bool tooMany = false;
  for (const std::string& piece : Split(value, ';', false)) {
    ++pieces;
    float mhz = 0;
    if (std::sscanf(piece.c_str(), "%f", &mhz) != 1) continue;
    // Rounded to the nearest code: 98.5 MHz gives floor(110 + 0.5) = 110, and 98.54 gives
    // floor(110.4 + 0.5) = 110 too.
    const double code = std::isfinite(mhz) ? std::floor((mhz - 87.5) * 10 + 0.5) : -1;
    // 0 would end the list, codes above 204 are fillers and counts, not frequencies.
    if (code < kFirstAFCode || code > kLastAFCode) {
      LogError("CRV property %s: %s is not an FM frequency (87.6..107.9), ignored", key,
               piece.c_str());
      continue;
    }
    // Frequencies past the limit are counted and skipped, and logged once after the loop.
    if (static_cast<int>(codes.size()) == kMaxAFCodes) {
      tooMany = true;
      continue;
    }
    codes.push_back(static_cast<uint8_t>(code));
  }
  if (tooMany)
    LogError("CRV property %s: more than %d frequencies, the rest ignored", key, kMaxAFCodes);
  // A value whose every frequency was refused leaves the list alone; an empty value empties it.
  if (pieces > 0 && codes.empty()) return true;
  return ApplyToFirstProgramme(Change::kCurrentProgramme, [&](CRDSProgramme& p) {
    // The same frequencies in the same order leave the list untouched.
    if (AFCodes(p) == codes) return false;
    std::memset(p.m_af, 0, sizeof(p.m_af));
    size_t n = 0;
    // The list is rebuilt from index 0: two codes give the count byte 226, then both codes, then
    // the filler.
    p.m_af[n++] = static_cast<uint8_t>(kAFCountBase + codes.size());
    for (uint8_t code : codes) p.m_af[n++] = code;
    // Method A sends the list in pairs after the count byte: an odd total is padded.
    if (codes.size() % 2 == 0) p.m_af[n++] = kAFFiller;
    return true;
  });
}

// ---- Appliers of the configuration ----

bool CUECP_DecoderZK::ApplyRDSOn(const char*, const char* value) {
  const bool on = ParseUnsigned(value) != 0;
  CCritSecLock lock(m_config->GetLock());
  // Any number other than 0 turns RDS on, and a value that does not parse turns it off.
  if (m_config->m_enable == on) return true;
  m_config->m_enable = on;
  Notify(Change::kGlobal);
  return true;
}

bool CUECP_DecoderZK::ApplyRDSPhase(const char* key, const char* value) {
  double phase;
  if (!ParseFinite(key, value, &phase)) return true;
  CCritSecLock lock(m_config->GetLock());
  const uint32_t input = m_config->m_selectedRefInput;
  if (input >= CRDSEncoderConfig::kRefInputCount) return true;
  // Compared at one decimal, the precision the phase is sent with, so the echo of a sent phase
  // changes nothing.
  if (SameTenth(m_config->m_refInputs[input].m_phase, phase)) return true;
  m_config->m_refInputs[input].m_phase = phase;
  Notify(Change::kGlobal);
  return true;
}

bool CUECP_DecoderZK::ApplyRdsLevel(const char* key, const char* value) {
  double number;
  if (!ParseFinite(key, value, &number)) return true;
  CCritSecLock lock(m_config->GetLock());
  // The reference values only convert levels; they are the control server's, not stored.
  if (std::strcmp(key, "MPX.TX1Ref") == 0) {
    // Stored without a notice, since these values are not saved; a later MPX.RdsLevel is converted
    // with them.
    m_config->m_tx1RefdBu = number;
    return true;
  }
  if (std::strcmp(key, "MPX.TXLevel") == 0) {
    m_config->m_txLevelkHz = number;
    return true;
  }
  if (std::strcmp(key, "MPX.RdsLevel") != 0) return true;
  const uint32_t input = m_config->m_selectedRefInput;
  if (input >= CRDSEncoderConfig::kRefInputCount) return true;
  const double level = m_config->DeviationToLevel(number);
  // NaN is the conversion's sign that the reference values are missing; an infinite level is one
  // outside the range.
  if (std::isnan(level)) {
    LogError("Error: RDS Level changed from CRV, but have no info to convert units !");
    return true;
  }
  if (!std::isfinite(level)) {
    LogError("CRV property %s: %s is out of range, ignored", key, value);
    return true;
  }
  CRDSRefInput& ref = m_config->m_refInputs[input];
  // Compared in deviation units at one decimal, the form the level is sent in, so an echo does not
  // move the stored level.
  if (SameTenth(m_config->LevelToDeviation(ref.m_level), number)) return true;
  ref.m_level = level;
  Notify(Change::kGlobal);
  return true;
}

// ---- Appliers of the PS display settings ----

#define ZK_FLAG_APPLIER(Name, Field)                                        \
  bool CUECP_DecoderZK::Name(const char*, const char* value) {              \
    const bool on = ParseUnsigned(value) != 0;                              \
    return ApplyToFirstProgramme(Change::kModified, [&](CRDSProgramme& p) { \
      if (p.Field == on) return false;                                      \
      p.Field = on;                                                         \
      return true;                                                          \
    });                                                                     \
  }

// Parse runs once per call, before the lock is taken. An unparsable value gives 0, which is then
// compared and stored.
#define ZK_NUMBER_APPLIER(Name, Field, Parse)                               \
  bool CUECP_DecoderZK::Name(const char*, const char* value) {              \
    const uint32_t number = Parse;                                          \
    return ApplyToFirstProgramme(Change::kModified, [&](CRDSProgramme& p) { \
      if (p.Field == number) return false;                                  \
      p.Field = number;                                                     \
      return true;                                                          \
    });                                                                     \
  }

// Seconds that are not finite are refused and logged; a finite value is compared at one decimal
// before it is stored.
#define ZK_SECONDS_APPLIER(Name, Field)                                     \
  bool CUECP_DecoderZK::Name(const char* key, const char* value) {          \
    float seconds;                                                          \
    if (!ParseFinite(key, value, &seconds)) return true;                    \
    return ApplyToFirstProgramme(Change::kModified, [&](CRDSProgramme& p) { \
      if (SameTenth(p.Field, seconds)) return false;                        \
      p.Field = seconds;                                                    \
      return true;                                                          \
    });                                                                     \
  }

#define ZK_TEXT_APPLIER(Name, Store)                                                          \
  bool CUECP_DecoderZK::Name(const char*, const char* value) {                                \
    return ApplyToFirstProgramme(Change::kModified, [&](CRDSProgramme& p) { return Store; }); \
  }

namespace {
// The word order gives each word its stored number, 0 to 2, matching ScrollModeText and
// WordAlignText.
const char* const kScrollModeWords[3] = {"By Char", "By Fitting Words", "By Single Word"};
const char* const kWordAlignWords[3] = {"Left align", "Center", "Right align"};
}  // namespace

ZK_FLAG_APPLIER(ApplyPS_UseWide, m_psWideMode)
ZK_FLAG_APPLIER(ApplyPS_WrdScl, m_wordCanCharScroll)
ZK_FLAG_APPLIER(ApplyPS_CatOn, m_concateMode)
ZK_FLAG_APPLIER(ApplyPS_UseStic, m_psUseStaticMode)
ZK_FLAG_APPLIER(ApplyPS_UseDyn, m_psUseDynamicMode)
ZK_FLAG_APPLIER(ApplyVornRDS_PS_DynOn, m_dynPSOn)
ZK_FLAG_APPLIER(ApplyVornRDS_PS_DynUpdate, m_dynPSUpdate)
ZK_NUMBER_APPLIER(ApplyPS_RptMode, m_mainRepeat, ParseUnsigned(value))
ZK_NUMBER_APPLIER(ApplyPS_ChrCnt, m_charScrollCount, ParseUnsigned(value))
ZK_NUMBER_APPLIER(ApplyPS_SclMd, m_scrollWordCharMode, ParseWordOrNumber(value, kScrollModeWords))
ZK_NUMBER_APPLIER(ApplyPS_WrdAl, m_wordAlign, ParseWordOrNumber(value, kWordAlignWords))
ZK_NUMBER_APPLIER(ApplyRT_Strategy, m_rtStrategy, ParseUnsigned(value))
ZK_NUMBER_APPLIER(ApplyVornRDS_PS_ActiveTime, m_dynPSActiveTime, ParseUnsigned(value))
ZK_SECONDS_APPLIER(ApplyPS_MainTm, m_timeMainPS)
ZK_SECONDS_APPLIER(ApplyPS_AltTm, m_timeAltPS)
ZK_SECONDS_APPLIER(ApplyPS_ChrTm, m_charScrollSpeed)
ZK_SECONDS_APPLIER(ApplyPS_WrdTime, m_wordScrollSpeed)
ZK_TEXT_APPLIER(ApplyPS_Wide, StoreText(p.m_psWide, value))
ZK_TEXT_APPLIER(ApplyPS_Cat, StoreText(p.m_concateLabels, value))
ZK_TEXT_APPLIER(ApplyPS_Statics, StoreLabels(p.m_staticLabels, value))
ZK_TEXT_APPLIER(ApplyPS_DynCfg, StoreLabels(p.m_dynamicLabels, value))
ZK_TEXT_APPLIER(ApplyVornRDS_PS_Dyn, StoreLabels(p.m_dynPS, value))
#undef ZK_FLAG_APPLIER
#undef ZK_NUMBER_APPLIER
#undef ZK_SECONDS_APPLIER
#undef ZK_TEXT_APPLIER

// ---- The link ----

bool CUECP_DecoderZK::LinkConnected() {
  // Read anew on each call, so a link set to null while the bridge is being destroyed makes sends
  // fail instead of using a link being torn down.
  CCoravelNotify* link = GetLink();
  return link != nullptr && link->Client().IsConnected();
}

int CUECP_DecoderZK::LinkSendCommand(const char* command, std::string* reply) {
  CCoravelNotify* link = GetLink();
  // No link counts as a failed send, the same 0 that SendCommand checks for.
  return link != nullptr ? link->SendCommand(command, reply) : 0;
}
