#include "server/RDS_Sender.h"

#include "rds/RDSGroupGenerator.h"
#include "server/BaseDriver.h"
#include "zklib/Log.h"
#include "zklib/Mutex.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"

namespace {

CRDS_Sender::GroupSource GeneratorSource(CRDSGroupGenerator* generator) {
  return [generator](uint16_t group[4]) {
    if (generator == nullptr) return false;
    CRDSGroup next;
    if (!generator->GetNextGroup(next)) return false;
    for (int i = 0; i < 4; ++i) group[i] = next.m_block[i];
    return true;
  };
}

}  // namespace

CRDS_Sender::CRDS_Sender(CRDSGroupGenerator* generator, CBaseDriver* familyDriver, int boardIndex)
    : CRDS_Sender(GeneratorSource(generator), familyDriver, boardIndex) {}

CRDS_Sender::CRDS_Sender(GroupSource source, CBaseDriver* familyDriver, int boardIndex)
    : CThread(eSTACK_16K),
      m_source(std::move(source)),
      m_rds(CBaseDriver::kInvalidHandle),
      m_driver(familyDriver ? familyDriver->CreateForBoard(boardIndex) : nullptr) {}

CRDS_Sender::~CRDS_Sender() {
  StopAndWait();
  CloseOutput();
  delete m_driver;
}

bool CRDS_Sender::Start() { return CThread::Start(ePRIO_REALTIME) == kStartOk; }

bool CRDS_Sender::Stop() {
  Wait();
  return true;
}

uint32_t CRDS_Sender::RequestStop() {
  const uint32_t previous = CThread::RequestStop();
  // A simulated board keeps the thread in its write for up to a group period until it has
  // room; closing the output ends that wait, so a stop need not sit it out. The group in hand
  // then goes out on a fresh handle (PutOutAfterStop). Other outputs are left alone: their
  // close would wait for the write it should end.
  const int handle = m_rds.load();
  if (m_inWrite.load() && handle != CBaseDriver::kInvalidHandle &&
      zkplat::BoardRdsPeriodUs(handle) != 0) {
    m_closedForStop.store(true);
    CloseOutput();
  }
  CMutexLock guard(*m_condition.GetMutex());
  m_condition.Broadcast();
  return previous;
}

void CRDS_Sender::SetEnabled(bool enabled) {
  if (m_enabled.exchange(enabled) == enabled || !enabled) return;
  CMutexLock guard(*m_condition.GetMutex());
  m_condition.Broadcast();
}

void CRDS_Sender::SetDebugHook(DebugHook hook, void* context) {
  m_hook = hook;
  m_hookContext = context;
}

bool CRDS_Sender::IsSending() const {
  return IsRunning() && m_rds.load() != CBaseDriver::kInvalidHandle;
}

long CRDS_Sender::PutOutAfterStop(const uint8_t* bytes) {
  const int handle = m_driver->OpenRds(CBaseDriver::kStoredBoard);
  if (handle == CBaseDriver::kInvalidHandle) return -1;
  const long written = CBaseDriver::RdsWrite(handle, bytes, kGroupBytes);
  CBaseDriver::RdsClose(handle);
  return written;
}

void CRDS_Sender::CloseOutput() {
  const int handle = m_rds.exchange(CBaseDriver::kInvalidHandle);
  CBaseDriver::RdsClose(handle);
}

bool CRDS_Sender::IdleWait() {
  int result = CCondition::kTimeout;
  {
    CMutexLock guard(*m_condition.GetMutex());
    if (!IsStopRequested()) result = m_condition.WaitTimeout(kIdleWaitMs);
  }
  if (result == CCondition::kSignalled || result == CCondition::kTimeout) return true;
  if (IsStopRequested()) return true;
  LogErrorV2("Rds Encoder sender: Wait Error !");
  return false;
}

uint32_t CRDS_Sender::ThreadEntry() {
  uint64_t t = GetTickCountUs();
  while (!IsStopRequested()) {
    if (m_enabled.load() && m_driver) {
      if (!m_driver->IsOpen()) m_driver->Open(CBaseDriver::kStoredBoard);
      if (m_rds.load() == CBaseDriver::kInvalidHandle && m_driver->IsOpen()) {
        m_rds.store(m_driver->OpenRds(CBaseDriver::kStoredBoard));
        t = GetTickCountUs();
      }
      uint16_t group[4];
      while (m_enabled.load() && m_rds.load() != CBaseDriver::kInvalidHandle && m_source &&
             m_source(group)) {
        // From here the group is shown as sent, so it must reach the board.
        m_inWrite.store(true);
        if (m_hook) m_hook(static_cast<uint32_t>(t / 1000), group, m_hookContext);
        const uint64_t prepared = GetTickCountUs() - t;
        if (prepared > kSlowPrepareUs)
          LogWarning("RDS group+debug prepare took %u us", static_cast<unsigned>(prepared));
        // The board takes each block low byte first.
        uint8_t bytes[kGroupBytes];
        for (int i = 0; i < 4; ++i) {
          bytes[2 * i] = static_cast<uint8_t>(group[i]);
          bytes[2 * i + 1] = static_cast<uint8_t>(group[i] >> 8);
        }
        long written = CBaseDriver::RdsWrite(m_rds.load(), bytes, kGroupBytes);
        int error = written < 0 ? zkplat::LastError() : 0;
        if (written != static_cast<long>(kGroupBytes) && m_closedForStop.load()) {
          written = PutOutAfterStop(bytes);
          error = written < 0 ? zkplat::LastError() : 0;
        }
        m_inWrite.store(false);
        t = GetTickCountUs();
        if (written == static_cast<long>(kGroupBytes)) {
          if (IsStopRequested()) break;
          continue;
        }
        // A board that was reset or went away needs its output opened again; part of a group
        // would put the board out of step. The output is closed before the error is reported,
        // so whoever reacts to the report finds it closed.
        CloseOutput();
        if (written < 0) {
          LogSystemError(error, "RDS group write error !");
        } else {
          LogError("RDS group write error !");
        }
        break;
      }
    }
    if (IsStopRequested()) break;
    if (!IdleWait()) {
      CloseOutput();
      if (m_driver) m_driver->Close();
      return static_cast<uint32_t>(-1);
    }
  }
  CloseOutput();
  if (m_driver) m_driver->Close();
  return 0;
}
