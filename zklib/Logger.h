// CLogger: the asynchronous writer behind the log front end (Log.h). Callers hand finished
// lines to Push, which queues them without waiting; the writer thread appends them to the log
// file (moved aside to "<path>.old" past the size limit) and echoes them on the console. The
// file never waits for the console: a line the console cannot take now (a pipe nobody reads, a
// stopped terminal) is dropped for the console only.
//
// The global writer is created on first use, on the heap, and never destroyed: threads and
// static destructors may log while the process exits. The program stops it explicitly with
// FlushAndStop; lines logged after that are written synchronously by the logging thread.
// A writer that was never stopped is harmless at exit: it only touches heap state.
//
// Capturing log output in tests: either
//  - CLogCapture (below): while one exists, every queued line (stamp and line end included)
//    is recorded synchronously by the logging call, and by default not written; or
//  - open a file in a temp folder with CLogger::GetInstance().Open(path, ...), log, call
//    CLogger::GetInstance().Flush() and read the file.
// Both also see the folding of repeats: call LogResetFoldState() first when a test logs a
// text that an earlier test may have logged last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zklib/Buffer_Queue.h"
#include "zklib/CriticalSection.h"
#include "zklib/Thread.h"

class CLogger : public CThread {
 public:
  static constexpr uint32_t kQueueBytes = 0x10000;
  static constexpr int32_t kDefaultLimitKb = 500;
  static constexpr uint32_t kFlushTimeoutMs = 1000;
  // Longest time, in all, that the stop waits for a console that does not take its lines.
  static constexpr uint32_t kConsoleStopWaitMs = 250;

  // keepKb has no effect; limitKb below 1 means no size limit. Starts the writer thread.
  CLogger(int32_t keepKb, int32_t limitKb);
  ~CLogger() override;

  // The process-wide writer (created on first use, never destroyed).
  static CLogger& GetInstance();

  // keepKb has no effect.
  void SetSizeLimits(int32_t keepKb, int32_t limitKb);
  int32_t GetSizeLimitKb() const { return m_limitKb.load(std::memory_order_relaxed); }

  // Names the log file (appended to) and sets g_LogTimeStamps, g_LogThreadId and g_LogUtc.
  // A null path means console only; an empty one keeps no file either. False (logged) when
  // the file cannot be opened.
  bool Open(const char* path, bool timeStamps, bool threadId, bool utc);
  void Close();
  std::string GetPath();
  bool IsFileOpen();

  // Queues one line on the global writer: stderr selects the console stream. An empty text
  // queues nothing and gives true; a line that does not fit the 64 KiB queue is dropped
  // (false). Never waits.
  static bool Push(const std::string& text, bool toStderr);

  // Returns once every line queued before the call has been written (file and console), or
  // after kFlushTimeoutMs, so a stuck disk cannot hang a stop. Returns at once on the writer
  // thread itself.
  void Flush();
  // Flush, then stop and join the writer. Later lines are written by the logging thread.
  // The console gets at most kConsoleStopWaitMs from here on to take what is left.
  void FlushAndStop();
  uint32_t RequestStop() override;

  // Writer side: one line to the file and, when g_ConsoleEcho is on, the console; then the
  // size check.
  void Write(const std::string& line, bool toStderr);
  // Moves the file to "<path>.old" (replacing an older one) and starts an empty file.
  void Truncate();

  // Tests: receives every line handed to Push (called by the logging thread, under the log
  // front end's lock: the hook must not log). passThrough false keeps the lines from the
  // queue. An empty hook removes it. Returns the hook it replaces. CLogCapture wraps this.
  using CaptureHook = std::function<void(const std::string& text, bool toStderr)>;
  static CaptureHook SetCaptureHook(CaptureHook hook, bool passThrough,
                                    bool* previousPassThrough = nullptr);

 protected:
  uint32_t ThreadEntry() override;

 private:
  static CLogger* Global(bool create);
  bool Enqueue(const std::string& text, unsigned char flags);
  // Writes one line on the calling thread; lines logged while it writes (the size warning)
  // follow it in order.
  void WriteDirect(const std::string& text, unsigned char flags);
  void WriteLine(const std::string& line, unsigned char flags);
  void DrainQueue();
  void CountWritten();
  void RotateIfOver();
  void TruncateWithWarning(const std::string& path, long size, int32_t limit);

  CBuffer_Queue m_queue;
  std::atomic<int32_t> m_limitKb;
  CCriticalSection m_lock;  // m_path, m_file; never held while logging
  std::string m_path;
  FILE* m_file = nullptr;

  // True while the writer thread takes lines from the queue; false before it starts, when it
  // could not start and once it has stopped.
  std::atomic<bool> m_writerActive{false};
  std::atomic<uint64_t> m_pushed{0};
  std::mutex m_flushLock;
  std::condition_variable m_flushCv;
  uint64_t m_written = 0;  // under m_flushLock
};

// Records every log line while it exists (see the top of this file). One at a time; a nested
// capture takes over and hands back to the outer one when it ends.
class CLogCapture {
 public:
  explicit CLogCapture(bool passThrough = false);
  ~CLogCapture();
  CLogCapture(const CLogCapture&) = delete;
  CLogCapture& operator=(const CLogCapture&) = delete;

  struct Record {
    std::string text;  // as it would be written: stamps, day-change line and line end
    bool toStderr;
  };
  std::vector<Record> Records() const;
  // All records joined.
  std::string Text() const;
  bool Contains(const std::string& needle) const;
  size_t Count(const std::string& needle) const;
  // Waits (up to timeoutMs) until a record holds needle: for lines logged by other threads.
  bool WaitFor(const std::string& needle, uint32_t timeoutMs) const;
  void Clear();

 private:
  mutable std::mutex m_lock;
  mutable std::condition_variable m_cv;
  std::vector<Record> m_records;
  CLogger::CaptureHook m_previous;
  bool m_previousPassThrough = false;
};
