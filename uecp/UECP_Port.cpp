/*
 * Implements the transport-independent part of a UECP port: starting and stopping its thread, a
 * singly linked list of connections, and baud-rate and inactivity bookkeeping. Start starts every
 * listed connection, puts the rate on the line and launches a CPortThread that runs the subclass's
 * ThreadEntry. That thread sleeps for NextWaitMs and calls CheckTimeouts, which reverts
 * unconfirmed rates and fires OnTimeout. Wait joins the thread and then stops, joins and deletes
 * all connections. m_lastActivity is the shared idle reference: StampActivity sets it, while
 * NextWaitMs and CheckTimeouts measure from it using Now(), which follows a test clock when one is
 * set.
 */
#include "uecp/UECP_Port.h"

#include <algorithm>

#include "rds/RDSEncoderConfig.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "zklib/Log.h"
#include "zklib/String.h"
#include "zklib/TimeUtils.h"

namespace {

// Caps the idle span so that the minute count fits in int32_t: 2147483647 / 60000 gives at most
// 35791 minutes.
constexpr uint64_t kMaxIdleMs = 0x7FFFFFFF;
// A configured time-out above this many minutes means none.
constexpr uint32_t kMaxTimeOutMinutes = 254;

// Builds a log string from the set option bits, each name ending in "|" and listed in table order.
// For example, SqcAsRequest plus AckPerElement gives "SqcAsRequest|AckPerElement|". Bits with no
// table entry are ignored, and 0 gives an empty string.
std::string OptionText(uint32_t options) {
  struct Word {
    uint32_t bit;
    const char* text;
  };
  static constexpr Word kWords[] = {
      {UECP_PortOption::SqcAsRequest, "SqcAsRequest|"},
      {UECP_PortOption::AnswerEachRepeatSeq, "AnswerEachRepeatSeq|"},
      {UECP_PortOption::AnswerEachRepeatNoSeq, "AnswerEachRepeatNoSeq|"},
      {UECP_PortOption::AckBeforeAnswer, "AckBeforeAnswer|"},
      {UECP_PortOption::GroupFrameAnswers, "GroupFrameAnswers|"},
      {UECP_PortOption::AckPerElement, "AckPerElement|"},
  };
  std::string text;
  for (const Word& word : kWords) {
    if ((options & word.bit) != 0) text += word.text;
  }
  return text;
}

}  // namespace

CUECP_Port::CUECP_Port(CRDSPortConfig* config, CUECP_Decoder* decoder, uint32_t stackClass)
    : m_config(config), m_decoder(decoder), m_stackClass(stackClass) {
  // Seeds the idle reference so that measurements taken before Start do not count from tick 0.
  m_lastActivity.store(Now());
}

CUECP_Port::~CUECP_Port() {
  // The subclass has stopped everything already; this only catches a port that never was.
  StopAndWait();
}

// ---- Lifecycle ----

bool CUECP_Port::Start() {
  // Recursive because the failure path below calls Wait, which takes the same lock again on this
  // thread.
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  // A running port keeps its thread and rate; the configuration is not read again.
  if (IsRunning()) return true;
  uint32_t rate = m_config->GetBaudRate();
  if (!IsBaudrateSupported(rate)) {
    // A stored rate the line cannot take must not keep the port closed for good.
    LogError("Port %s: baudrate %u can not be used, using %u", GetDescription().c_str(), rate,
             kDefaultBaudRate);
    rate = kDefaultBaudRate;
  }
  // Requested and current rates start equal, so ChangeBaudrate does nothing until a port-speed
  // command asks for another rate.
  m_requestedBaud.store(rate);
  m_currentBaud.store(rate);
  // Clears the flag left by a previous Wait; otherwise the new thread and SleepUnlessStopped would
  // see a stop at once.
  m_stopRequested.store(false);
  // The thread is not running: the event of an earlier stop may be cleared here.
  m_wake.Clear();
  LogDebug("Port %s Config: %s", GetDescription().c_str(),
           OptionText(m_config->GetOptions()).c_str());

  // The thread is not running, so the list is stable; connections start without the list
  // lock because their start takes the configuration's lock.
  std::vector<CUECP_PortConn*> connections;
  {
    CCritSecLock lock(m_listLock);
    // Copies the list under the lock so that the connections can be started after it is released.
    for (CUECP_PortConn* c = m_connections; c != nullptr; c = c->GetNext())
      connections.push_back(c);
  }
  bool ok = true;
  for (CUECP_PortConn* c : connections) {
    // The first failure stops the loop, so the later connections are never started; Wait below
    // still deletes all of them.
    if (!c->Start()) {
      ok = false;
      break;
    }
  }
  if (ok) {
    // Stamps activity, and when the rate fell back to the default, stores it in the configuration.
    // For example, an unsupported stored rate becomes 9600 there.
    ConfirmBaudrate();
    // Its result is not checked; the base SetBaudrate returns false for transports without a line
    // speed.
    SetBaudrate(rate);
    // The thread object is built outside m_threadLock and published under it, so IsRunning and
    // RequestStop only ever see a complete object.
    auto thread = std::make_unique<CPortThread>(this, m_stackClass);
    CPortThread* raw = thread.get();
    {
      std::lock_guard<std::mutex> lock(m_threadLock);
      m_thread = std::move(thread);
    }
    ok = raw->Start(CThread::ePRIO_NORMAL) == CThread::kStartOk;
  }
  if (!ok) {
    // On any failure, Wait joins whatever did start and empties the connection list, so a retry
    // needs its connections added again.
    Wait();
    return false;
  }
  return true;
}

uint32_t CUECP_Port::RequestStop() {
  // exchange makes the returned value reflect exactly one earlier request, even when several
  // threads call at once.
  const bool previous = m_stopRequested.exchange(true);
  m_wake.Set();
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_thread) m_thread->RequestStop();
  }
  // Each connection is asked to stop while the list lock is held, so none can be unlinked or
  // deleted during the walk.
  CCritSecLock lock(m_listLock);
  for (CUECP_PortConn* c = m_connections; c != nullptr; c = c->GetNext()) c->RequestStop();
  return previous ? 1 : 0;
}

void CUECP_Port::Wait() {
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  // Setting the flag here means Wait alone also stops the port, without a prior RequestStop.
  m_stopRequested.store(true);
  m_wake.Set();
  CPortThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    // The pointer is copied out so that the join below does not hold m_threadLock, leaving
    // IsRunning and RequestStop usable meanwhile.
    thread = m_thread.get();
  }
  // Start replaces the thread object only under m_runLock, so it stays valid here.
  if (thread != nullptr) thread->Wait();
  // Connections are taken only after the port thread has ended, so that thread no longer walks or
  // adds to the list.
  DeleteConnections(TakeAllConnections());
}

void CUECP_Port::StopAndWait() {
  RequestStop();
  Wait();
}

bool CUECP_Port::IsStopRequested() const { return m_stopRequested.load(); }

bool CUECP_Port::IsRunning() const {
  std::lock_guard<std::mutex> lock(m_threadLock);
  return m_thread && m_thread->IsRunning();
}

// Measured with GetTickMs, not Now(), so a test clock does not change how long this sleeps.
bool CUECP_Port::SleepUnlessStopped(uint32_t ms) {
  const uint64_t end = GetTickMs() + ms;
  while (!IsStopRequested()) {
    const uint64_t now = GetTickMs();
    if (now >= end) return true;
    // A wake that is not a stop is consumed and the remaining time recomputed; the cast is clamped
    // because the event takes an int.
    if (m_wake.Wait(static_cast<int>(std::min<uint64_t>(end - now, INT32_MAX)))) m_wake.Clear();
  }
  return false;
}

void CUECP_Port::WakeThread() { m_wake.Set(); }

int CUECP_Port::NextWaitMs() const {
  // A test clock does not follow real time, and without a valid event there is nothing to wake on,
  // so the thread polls instead.
  if (m_clock || !m_wake.IsValid()) return static_cast<int>(kPollMs);
  const uint64_t now = Now();
  const uint64_t last = m_lastActivity.load();
  uint64_t next = UINT64_MAX;
  // CheckTimeouts reverts an unconfirmed rate once a whole minute has passed in silence.
  if (m_currentBaud.load() != m_config->GetBaudRate()) next = last + kMsPerMinute;
  // The time-out is due once; a moment already passed has been handled by CheckTimeouts.
  const uint32_t timeOut = m_config->GetTimeOut();
  if (timeOut != 0 && timeOut <= kMaxTimeOutMinutes) {
    // For example, timeOut 5 with last at 1,000,000 ms gives 1,300,000 ms; that is used only while
    // it still lies ahead of now.
    const uint64_t at = last + timeOut * kMsPerMinute;
    if (at > now) next = std::min(next, at);
  }
  {
    CCritSecLock lock(m_listLock);
    // Each connection reports its own next idle check, and the earliest one wins.
    for (CUECP_PortConn* c = m_connections; c != nullptr; c = c->GetNext())
      next = std::min(next, c->GetNextIdleCheck());
  }
  // Nothing is due, so -1 is returned.
  if (next == UINT64_MAX) return -1;
  // A deadline already passed asks for no wait at all.
  if (next <= now) return 0;
  // One millisecond late rather than early, so the check finds its minute begun.
  return static_cast<int>(std::min<uint64_t>(next - now + 1, INT32_MAX));
}

std::string CUECP_Port::GetDescription() { return m_config->GetDescription(); }

// ---- Baud rate ----

void CUECP_Port::StampActivity() {
  // The idle minutes and the reference time are reset together, so CheckTimeouts counts from this
  // moment.
  m_idleMinutes.store(0);
  m_lastActivity.store(Now());
}

void CUECP_Port::ConfirmBaudrate() {
  // The stamp is taken even when the rate already matches, so every confirmation also counts as
  // activity.
  StampActivity();
  CCritSecLock lock(m_baudLock);
  const uint32_t current = m_currentBaud.load();
  if (current == m_config->GetBaudRate()) return;
  LogInfo("New Baudrate %d confirmed", static_cast<int>(current));
  m_config->SetBaudRate(current);
  m_config->OnChanged();
  // Without a board configuration, the configuration change is still made but no ports are marked
  // modified.
  if (m_decoder->GetConfig() != nullptr) m_decoder->GetConfig()->SetPortsModified();
}

void CUECP_Port::ChangeBaudrate() {
  CCritSecLock lock(m_baudLock);
  const uint32_t requested = m_requestedBaud.load();
  const uint32_t current = m_currentBaud.load();
  if (requested == current) return;
  LogInfo("Changing baudrate to %d...", static_cast<int>(requested));
  // Only a rate the line accepted becomes current.
  if (SetBaudrate(requested)) {
    m_currentBaud.store(requested);
    return;
  }
  // Only a rate the line runs at may be confirmed and saved later.
  LogError("Port %s: baudrate %u refused, keeping %u", GetDescription().c_str(), requested,
           current);
  // Pulls the request back to the current rate so that the refused rate is not tried again. For
  // example, refused 19200 with current 9600 sets requested to 9600.
  m_requestedBaud.store(current);
}

void CUECP_Port::RevertBaudrate() {
  CCritSecLock lock(m_baudLock);
  const uint32_t configured = m_config->GetBaudRate();
  if (configured == m_currentBaud.load()) return;
  LogError("Reverting baudrate to %d !", static_cast<int>(configured));
  // Both rates are set to the configured one before the line is told, so the port's state reads as
  // reverted even if SetBaudrate refuses.
  m_requestedBaud.store(configured);
  m_currentBaud.store(configured);
  if (!SetBaudrate(configured))
    LogError("Port %s: baudrate %u refused by the line", GetDescription().c_str(), configured);
}

// The base transport has no line speed, so every rate is refused.
bool CUECP_Port::SetBaudrate(uint32_t) { return false; }

bool CUECP_Port::IsBaudrateSupported(uint32_t) const { return true; }

// ---- Time-outs ----

void CUECP_Port::OnTimeout(int32_t) { RevertBaudrate(); }

bool CUECP_Port::CheckTimeouts() {
  const uint64_t now = Now();
  const uint64_t last = m_lastActivity.load();
  // A clock that reads at or before the last activity gives 0 elapsed, not a wrapped value.
  const uint64_t elapsed = now > last ? std::min(now - last, kMaxIdleMs) : 0;
  const auto minutes = static_cast<int32_t>(elapsed / kMsPerMinute);
  // Reverts once the whole idle minutes exceed the stored count. For example, 65,000 ms gives 1
  // minute, which is more than 0.
  if (m_idleMinutes.load() < minutes) RevertBaudrate();
  const uint32_t timeOut = m_config->GetTimeOut();
  // A time-out of 0, or above 254 minutes, disables this check. For example, timeOut 3 with
  // 185,000 ms idle gives 3 minutes, which calls OnTimeout(3).
  if (timeOut != 0 && timeOut <= static_cast<uint32_t>(minutes) && timeOut <= kMaxTimeOutMinutes) {
    OnTimeout(minutes);
    return false;
  }
  return true;
}

// ---- Connections ----

bool CUECP_Port::AddConnection(CUECP_PortConn* connection) {
  if (connection == nullptr) return false;
  // The limit is read before the list lock is taken; with a limit of 0 or below, no connection is
  // ever added.
  const int32_t limit = m_config->GetMaxConnections();
  CCritSecLock lock(m_listLock);
  if (m_count >= limit) return false;
  return LinkConnection(connection);
}

bool CUECP_Port::LinkConnection(CUECP_PortConn* connection) {
  if (connection == nullptr) return false;
  CCritSecLock lock(m_listLock);
  // Head insertion, so the list runs from newest to oldest.
  connection->SetNext(m_connections);
  m_connections = connection;
  ++m_count;
  return true;
}

void CUECP_Port::RemoveConnection(CUECP_PortConn* connection) {
  CCritSecLock lock(m_listLock);
  CUECP_PortConn* previous = nullptr;
  // previous trails c so the match can be unlinked from a singly linked list.
  for (CUECP_PortConn* c = m_connections; c != nullptr; previous = c, c = c->GetNext()) {
    if (c != connection) continue;
    if (previous == nullptr) {
      m_connections = c->GetNext();
    } else {
      previous->SetNext(c->GetNext());
    }
    // The unlinked node no longer points into the list.
    c->SetNext(nullptr);
    --m_count;
    return;
  }
  LogError("Did not find Connection to remove !");
}

void CUECP_Port::ResetConnections() {
  CCritSecLock lock(m_listLock);
  for (CUECP_PortConn* c = m_connections; c != nullptr; c = c->GetNext()) c->ResetSequence();
}

int32_t CUECP_Port::CountConnections() const {
  CCritSecLock lock(m_listLock);
  return m_count;
}

// Each node's link is cleared and the count is set to 0, so the list is empty once the lock is
// released.
std::vector<CUECP_PortConn*> CUECP_Port::TakeAllConnections() {
  std::vector<CUECP_PortConn*> taken;
  CCritSecLock lock(m_listLock);
  for (CUECP_PortConn* c = m_connections; c != nullptr;) {
    CUECP_PortConn* next = c->GetNext();
    c->SetNext(nullptr);
    taken.push_back(c);
    c = next;
  }
  m_connections = nullptr;
  m_count = 0;
  return taken;
}

void CUECP_Port::DeleteConnections(const std::vector<CUECP_PortConn*>& connections) {
  // All are asked first, so busy connections finish their work side by side.
  for (CUECP_PortConn* c : connections) c->RequestStop();
  for (CUECP_PortConn* c : connections) {
    c->Wait();
    // Connections returned by TakeAllConnections belong to the caller, and are deleted here only
    // after their join.
    delete c;
  }
}

void CUECP_Port::PrepareConnection(CUECP_PortConn* connection) {
  // Without a test clock, the connection keeps its own default.
  if (connection != nullptr && m_clock) connection->SetClock(m_clock);
}

void CUECP_Port::SetClock(Clock clock) {
  m_clock = std::move(clock);
  // Restamps with the new clock so that a reading from the old clock is not compared with it.
  StampActivity();
}

uint64_t CUECP_Port::Now() const { return m_clock ? m_clock() : GetTickMs(); }
