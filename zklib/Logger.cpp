#include "zklib/Logger.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>

#include "zklib/Log.h"
#include "zklib/String.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformConsole.h"

namespace {

// Global instance, built once and never destroyed (see Logger.h).
std::atomic<CLogger*> g_instance{nullptr};
std::atomic<int> g_instanceState{0};  // 0 none, 1 being built, 2 ready

// Capture hook: heap-held so it survives static destruction.
struct HookState {
  std::mutex lock;
  CLogger::CaptureHook hook;
  bool passThrough = false;
};
HookState& Hook() {
  static HookState* state = new HookState;
  return *state;
}
std::atomic<bool> g_hookSet{false};

// Marks the writer thread (Flush must not wait for itself).
thread_local bool t_isWriter = false;
// Lines logged on this thread while it writes a line itself (the size warning); written after
// it, in order.
thread_local std::vector<std::pair<std::string, unsigned char>>* t_pending = nullptr;
// Push re-entered on the same thread (a queue that logs while pushing): written directly.
thread_local int t_pushDepth = 0;

// Record layout: byte 0 holds the flags, then the text without terminator. The echo switch is
// read by the logging thread, so the writer never reads the switches the program sets. A
// record of kWakeFlag alone wakes the writer to see a stop request.
constexpr unsigned char kFlagStderr = 1;
constexpr unsigned char kFlagEcho = 2;
constexpr unsigned char kWakeFlag = 0x80;

unsigned char LineFlags(bool toStderr) {
  return static_cast<unsigned char>((toStderr ? kFlagStderr : 0) | (g_ConsoleEcho ? kFlagEcho : 0));
}

// Until then (steady clock, ms) console echo may wait for a reader: set by the stop, so that a
// console that is read, only slowly, still gets the last lines. 0: never wait.
std::atomic<int64_t> g_consoleWaitUntilMs{0};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int ConsoleWaitMs() {
  const int64_t until = g_consoleWaitUntilMs.load(std::memory_order_relaxed);
  if (until == 0) return 0;
  const int64_t left = until - SteadyMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Never waits for a console that takes nothing (a pipe nobody reads, a stopped terminal): the
// line is dropped for the console only, the file has it already.
void ConsoleWrite(const std::string& text, unsigned char flags) {
  if (!(flags & kFlagEcho)) return;
  const zkplat::console::Stream stream =
      (flags & kFlagStderr) ? zkplat::console::Stream::kErr : zkplat::console::Stream::kOut;
  zkplat::console::Write(stream, text.data(), text.size(), ConsoleWaitMs());
}

}  // namespace

CLogger::CLogger(int32_t /*keepKb*/, int32_t limitKb)
    : CThread(eSTACK_64K), m_queue(kQueueBytes, kQueueBytes), m_limitKb(limitKb) {
  // Console echo into a closed pipe must come back as an error, not end the process.
  zkplat::IgnoreBrokenPipeSignal();
  m_writerActive.store(true);
  if (Start(ePRIO_NORMAL) != kStartOk) {
    m_writerActive.store(false);
    DrainQueue();
  }
}

CLogger::~CLogger() {
  Flush();
  RequestStop();
  Wait();
  CCritSecLock g(m_lock);
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

CLogger* CLogger::Global(bool create) {
  CLogger* p = g_instance.load(std::memory_order_acquire);
  if (p || !create) return p;
  int expected = 0;
  if (g_instanceState.compare_exchange_strong(expected, 1)) {
    p = new CLogger(kDefaultLimitKb / 2, kDefaultLimitKb);
    g_instance.store(p, std::memory_order_release);
    g_instanceState.store(2);
    return p;
  }
  // Being built, possibly by this very thread (the constructor logged): the caller falls back
  // to the console rather than wait.
  return nullptr;
}

CLogger& CLogger::GetInstance() {
  for (;;) {
    if (CLogger* p = Global(true)) return *p;
    std::this_thread::yield();
  }
}

void CLogger::SetSizeLimits(int32_t /*keepKb*/, int32_t limitKb) {
  m_limitKb.store(limitKb, std::memory_order_relaxed);
}

CLogger::CaptureHook CLogger::SetCaptureHook(CaptureHook hook, bool passThrough,
                                             bool* previousPassThrough) {
  HookState& h = Hook();
  std::lock_guard<std::mutex> g(h.lock);
  if (previousPassThrough) *previousPassThrough = h.passThrough;
  CaptureHook previous = std::move(h.hook);
  h.hook = std::move(hook);
  h.passThrough = passThrough;
  g_hookSet.store(static_cast<bool>(h.hook), std::memory_order_release);
  return previous;
}

bool CLogger::Push(const std::string& text, bool toStderr) {
  if (text.empty()) return true;
  if (g_hookSet.load(std::memory_order_acquire)) {
    HookState& h = Hook();
    std::lock_guard<std::mutex> g(h.lock);
    if (h.hook) {
      h.hook(text, toStderr);
      if (!h.passThrough) return true;
    }
  }
  CLogger* logger = Global(true);
  const unsigned char flags = LineFlags(toStderr);
  if (logger && t_pending) {
    // This thread is writing a line itself: the new one follows it.
    logger->WriteDirect(text, flags);
    return true;
  }
  if (!logger || t_pushDepth > 0) {
    ConsoleWrite(text, flags);
    return true;
  }
  ++t_pushDepth;
  bool ok = true;
  if (logger->m_writerActive.load()) {
    ok = logger->Enqueue(text, flags);
    // The writer may have stopped between the test and the push; then nobody else will
    // take the line.
    if (ok && !logger->m_writerActive.load()) logger->DrainQueue();
  } else {
    logger->WriteDirect(text, flags);
  }
  --t_pushDepth;
  return ok;
}

bool CLogger::Enqueue(const std::string& text, unsigned char flags) {
  if (text.size() >= CBuffer_Queue::kMaxMessageLength) return false;
  std::string record;
  record.reserve(text.size() + 1);
  record += static_cast<char>(flags);
  record += text;
  if (!m_queue.PushBuffer(record.data(), static_cast<uint32_t>(record.size()), true, false))
    return false;
  m_pushed.fetch_add(1);
  return true;
}

void CLogger::CountWritten() {
  {
    std::lock_guard<std::mutex> g(m_flushLock);
    ++m_written;
  }
  m_flushCv.notify_all();
}

void CLogger::WriteDirect(const std::string& text, unsigned char flags) {
  if (t_pending) {
    t_pending->emplace_back(text, flags);
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> pending;
  t_pending = &pending;
  WriteLine(text, flags);
  for (size_t i = 0; i < pending.size(); ++i) {
    std::pair<std::string, unsigned char> line = std::move(pending[i]);
    WriteLine(line.first, line.second);
  }
  t_pending = nullptr;
}

void CLogger::DrainQueue() {
  CBufferBase<unsigned char> buffer(1024);
  while (m_queue.PopBuffer(buffer, false)) {
    const uint32_t n = buffer.GetCount();
    if (n >= 1 && buffer[0] != kWakeFlag) {
      WriteDirect(std::string(reinterpret_cast<const char*>(buffer.GetData()) + 1, n - 1),
                  buffer[0]);
      CountWritten();
    }
  }
}

uint32_t CLogger::ThreadEntry() {
  t_isWriter = true;
  CBufferBase<unsigned char> buffer(1024);
  while (!IsStopRequested()) {
    if (!m_queue.PopBuffer(buffer, true)) continue;
    const uint32_t n = buffer.GetCount();
    if (n < 1 || buffer[0] == kWakeFlag) continue;
    // Through WriteDirect so that the size warning logged while writing goes straight into the
    // fresh file as its first line, ahead of whatever is already queued.
    WriteDirect(std::string(reinterpret_cast<const char*>(buffer.GetData()) + 1, n - 1), buffer[0]);
    CountWritten();
  }
  // From here on loggers write themselves; what is still queued is written now.
  m_writerActive.store(false);
  DrainQueue();
  return 0;
}

uint32_t CLogger::RequestStop() {
  uint32_t previous = CThread::RequestStop();
  // A marker record instead of aborting the queue: the queue stays usable, so lines that
  // arrive while the writer stops are still drained. When the queue is full the writer is
  // not waiting anyway.
  const unsigned char wake = kWakeFlag;
  m_queue.PushBuffer(&wake, 1, true, false);
  return previous;
}

void CLogger::Flush() {
  if (t_isWriter) return;
  if (!m_writerActive.load()) {
    DrainQueue();
    return;
  }
  const uint64_t target = m_pushed.load();
  std::unique_lock<std::mutex> g(m_flushLock);
  // Every line that was queued is counted once written, by the writer or by a drain.
  m_flushCv.wait_for(g, std::chrono::milliseconds(kFlushTimeoutMs),
                     [&] { return m_written >= target; });
}

void CLogger::FlushAndStop() {
  // The console gets a short time, in all, for what is left; a console that takes nothing
  // cannot hold up the stop longer than that.
  g_consoleWaitUntilMs.store(SteadyMs() + kConsoleStopWaitMs, std::memory_order_relaxed);
  Flush();
  RequestStop();
  Wait();
  zkplat::console::Flush(zkplat::console::Stream::kOut, ConsoleWaitMs());
  zkplat::console::Flush(zkplat::console::Stream::kErr, ConsoleWaitMs());
}

void CLogger::Write(const std::string& line, bool toStderr) {
  WriteLine(line, LineFlags(toStderr));
}

void CLogger::WriteLine(const std::string& line, unsigned char flags) {
  bool haveFile;
  {
    CCritSecLock g(m_lock);
    haveFile = m_file != nullptr;
    if (haveFile) {
      std::fputs(line.c_str(), m_file);
      std::fflush(m_file);
    }
  }
  // The C streams' errors are ignored: without a console (a service) there is nobody to tell.
  ConsoleWrite(line, flags);
  if (haveFile) RotateIfOver();
}

void CLogger::RotateIfOver() {
  const int32_t limit = m_limitKb.load(std::memory_order_relaxed);
  if (limit < 1) return;
  long size;
  std::string path;
  {
    CCritSecLock g(m_lock);
    if (!m_file) return;
    size = std::ftell(m_file);
    path = m_path;
  }
  if (size / 1024 <= limit) return;
  {
    // Another thread writing directly may have moved the file aside meanwhile.
    CCritSecLock g(m_lock);
    if (!m_file || std::ftell(m_file) / 1024 <= limit) return;
  }
  TruncateWithWarning(path, size, limit);
}

void CLogger::TruncateWithWarning(const std::string& path, long size, int32_t limit) {
  // The warning is held back on this thread (not queued behind other lines) and written once
  // the file has been moved aside, so it is the first line of the new file. Logged without
  // the lock held.
  std::vector<std::pair<std::string, unsigned char>> pending;
  const bool outer = t_pending == nullptr;
  if (outer) t_pending = &pending;
  LogWarning("Log file size of '%s' is %ld kB but limited to %d kB... truncating", path.c_str(),
             size / 1024, limit);
  Truncate();
  if (outer) {
    t_pending = nullptr;
    for (std::pair<std::string, unsigned char>& line : pending)
      WriteDirect(line.first, line.second);
  }
}

void CLogger::Truncate() {
  bool failed = false;
  {
    CCritSecLock g(m_lock);
    if (!m_file) return;
    std::fflush(m_file);
    std::fclose(m_file);
    m_file = nullptr;
    // rename replaces an existing ".old" file; a failure is not reported: mode "w" then
    // empties the file in place.
    std::error_code ec;
    std::filesystem::rename(m_path, m_path + ".old", ec);
    m_file = std::fopen(m_path.c_str(), "wb");
    failed = m_file == nullptr;
  }
  if (failed) LogError("Log file truncating error !!!");
}

bool CLogger::Open(const char* path, bool timeStamps, bool threadId, bool utc) {
  bool wantFile = false;
  bool openFailed = false;
  long size = 0;
  {
    CCritSecLock g(m_lock);
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_path = path ? path : "";
    if (!m_path.empty()) {
      wantFile = true;
      m_file = std::fopen(m_path.c_str(), "ab");
      if (!m_file) {
        openFailed = true;
      } else {
        std::fseek(m_file, 0, SEEK_END);
        size = std::ftell(m_file);
      }
    }
  }
  if (openFailed) return LogErrorRetFalse("Can not open %s for writing !", path);
  const int32_t limit = m_limitKb.load(std::memory_order_relaxed);
  if (wantFile && limit >= 1 && size / 1024 > limit) {
    TruncateWithWarning(path, size, limit);
  }
  g_LogTimeStamps = timeStamps;
  g_LogThreadId = threadId;
  g_LogUtc = utc;
  if (wantFile && !IsFileOpen()) return LogErrorRetFalse("Can not open log file '%s'", path);
  LogWarning("**************** STARTING NEW LOG on %s", GetDateText().c_str());
  return true;
}

void CLogger::Close() {
  CCritSecLock g(m_lock);
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

std::string CLogger::GetPath() {
  CCritSecLock g(m_lock);
  return m_path;
}

bool CLogger::IsFileOpen() {
  CCritSecLock g(m_lock);
  return m_file != nullptr;
}

// ---------------------------------------------------------------------------------------------

CLogCapture::CLogCapture(bool passThrough) {
  LogResetFoldState();
  m_previous = CLogger::SetCaptureHook(
      [this](const std::string& text, bool toStderr) {
        {
          std::lock_guard<std::mutex> g(m_lock);
          m_records.push_back(Record{text, toStderr});
        }
        m_cv.notify_all();
      },
      passThrough, &m_previousPassThrough);
}

CLogCapture::~CLogCapture() {
  CLogger::SetCaptureHook(std::move(m_previous), m_previousPassThrough);
  LogResetFoldState();
}

std::vector<CLogCapture::Record> CLogCapture::Records() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_records;
}

std::string CLogCapture::Text() const {
  std::lock_guard<std::mutex> g(m_lock);
  std::string all;
  for (const Record& r : m_records) all += r.text;
  return all;
}

bool CLogCapture::Contains(const std::string& needle) const { return Count(needle) > 0; }

size_t CLogCapture::Count(const std::string& needle) const {
  std::lock_guard<std::mutex> g(m_lock);
  size_t n = 0;
  for (const Record& r : m_records)
    for (size_t p = r.text.find(needle); p != std::string::npos; p = r.text.find(needle, p + 1))
      ++n;
  return n;
}

bool CLogCapture::WaitFor(const std::string& needle, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Record& r : m_records)
      if (r.text.find(needle) != std::string::npos) return true;
    return false;
  });
}

void CLogCapture::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_records.clear();
}
