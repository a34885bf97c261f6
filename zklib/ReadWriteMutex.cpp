/*
 * Implements the writer-preferring lock with five semaphores and two counters. The first reader in
 * takes W for the whole group, and the last reader out posts it. The first writer in takes R,
 * which stops new readers at their Wait R step, and the last writer out posts R. Readers pass R
 * one at a time under RS, so a writer waiting for R competes with at most one reader. Every step
 * goes through Check, which logs a failure and turns it into false.
 */
#include "zklib/ReadWriteMutex.h"

#include "zklib/Log.h"

namespace {

// Logs a failed step; the try forms pass acceptBusy so that a busy semaphore is no failure.
bool Check(const char* op, const char* var, int err, const char* step, bool acceptBusy = false) {
  if (err == CSemaphore::eSEMA_NO_ERROR) return true;
  if (acceptBusy) {
    if (err == CSemaphore::eSEMA_BUSY) return true;
    LogError("%s ((%s==CSemaphore::eSEMA_NO_ERROR) || (%s==CSemaphore::eSEMA_BUSY)) FAILED: %s", op,
             var, var, step);
    return false;
  }
  LogError("%s (%s==CSemaphore::eSEMA_NO_ERROR) FAILED: %s", op, var, step);
  return false;
}

}  // namespace

CReadWriteMutex::CReadWriteMutex() = default;

bool CReadWriteMutex::JoinReaders(const char* op) {
  bool ok = Check(op, "err3", m_rc.Wait(), "Wait RC");
  if (ok) {
    // Only the first reader waits on W, and it holds RC while waiting, so later readers queue on
    // RC until the group owns W. On failure the count is rolled back so the next reader tries W
    // again.
    if (++m_readers == 1) ok = Check(op, "err4", m_w.Wait(), "Wait W");
    if (!ok) --m_readers;
    ok = Check(op, "err", m_rc.Post(), "Post RC") && ok;
  }
  // R and RS are posted even after a failed step, so a failed join leaves neither readers nor
  // writers blocked.
  ok = Check(op, "err2", m_r.Post(), "Post R") && ok;
  ok = Check(op, "err", m_rs.Post(), "Post RS") && ok;
  return ok;
}

bool CReadWriteMutex::Read_Start() {
  static const char* const op = "Read_Start";
  if (!Check(op, "err", m_rs.Wait(), "Wait RS failed")) return false;
  if (!Check(op, "err2", m_r.Wait(), "Wait R")) {
    m_rs.Post();
    return false;
  }
  return JoinReaders(op);
}

bool CReadWriteMutex::Read_TryStart() {
  static const char* const op = "Read_TryStart";
  int err = m_rs.TryWait();
  if (!Check(op, "err", err, "Before", true)) return false;
  // A busy RS passes Check as success, so it is tested here to return false while holding nothing.
  if (err == CSemaphore::eSEMA_BUSY) return false;
  int err2 = m_r.TryWait();
  if (!Check(op, "err2", err2, "TryWait R", true) || err2 == CSemaphore::eSEMA_BUSY) {
    Check(op, "err", m_rs.Post(), "Post RS");
    return false;
  }
  return JoinReaders(op);
}

bool CReadWriteMutex::Read_End() {
  static const char* const op = "Read_End";
  if (!Check(op, "err", m_rc.Wait(), "Wait RC")) return false;
  bool ok = true;
  if (m_readers == 0) {
    LogError("%s (m_readers>0) FAILED: Before", op);
    ok = false;
  } else if (--m_readers == 0) {
    ok = Check(op, "err2", m_w.Post(), "Post W");
  }
  return Check(op, "err", m_rc.Post(), "Post RC") && ok;
}

bool CReadWriteMutex::Write_Start() {
  static const char* const op = "Write_Start";
  if (!Check(op, "err", m_wc.Wait(), "Wait WC")) return false;
  bool ok = true;
  if (++m_writers == 1) ok = Check(op, "err2", m_r.Wait(), "Wait R");
  if (!ok) --m_writers;
  ok = Check(op, "err3", m_wc.Post(), "Post WC") && ok;
  if (!ok) return false;
  // W is taken only after WC is posted, so other writers can register, keeping R held, while this
  // one waits for the readers to drain.
  return Check(op, "err4", m_w.Wait(), "Wait W");
}

bool CReadWriteMutex::Write_TryStart() {
  static const char* const op = "Write_TryStart";
  int err = m_wc.TryWait();
  if (!Check(op, "err", err, "Before", true)) return false;
  if (err == CSemaphore::eSEMA_BUSY) return false;
  bool ok = true;
  if (++m_writers == 1) ok = Check(op, "err2", m_r.Wait(), "Wait R");
  if (!ok) --m_writers;
  ok = Check(op, "err3", m_wc.Post(), "Post WC") && ok;
  if (!ok) return false;
  int err4 = m_w.TryWait();
  if (Check(op, "err4", err4, "TryWait WC", true) && err4 == CSemaphore::eSEMA_NO_ERROR) {
    return true;
  }
  // Busy: withdraw, so the readers this writer held back may go on.
  if (!Check(op, "err", m_wc.Wait(), "Wait WC")) return false;
  if (--m_writers == 0) Check(op, "err2", m_r.Post(), "Post R");
  Check(op, "err3", m_wc.Post(), "Post WC");
  return false;
}

bool CReadWriteMutex::Write_End() {
  static const char* const op = "Write_End";
  // W is posted first so a writer queued on W can start at once; R is posted only once no writer
  // is counted.
  bool ok = Check(op, "err", m_w.Post(), "Post W");
  if (!Check(op, "err2", m_wc.Wait(), "Wait WC")) return false;
  if (m_writers == 0) {
    LogError("%s (m_writers>0) FAILED: Before", op);
    ok = false;
  } else if (--m_writers == 0) {
    ok = Check(op, "err3", m_r.Post(), "Post R") && ok;
  }
  return Check(op, "err4", m_wc.Post(), "Post WC") && ok;
}
