// A UECP port of a board: one place where an automation system reaches the encoder (a serial
// line, a TCP listening endpoint or a UDP endpoint). The port runs one thread that owns the
// transport and a list of connections (CUECP_PortConn); it limits the number of connections,
// watches inactivity, and applies, confirms and reverts baud-rate changes.
//
// Lifecycle: construct on a port configuration and the board's decoder, Start, then
// RequestStop (from any thread) and Wait (joins the thread and deletes every connection). A
// port can be started again after Wait: each Start runs a fresh thread.
//
// Locks, outermost first: the decoder's port-table lock, the baud-rate lock (a rate change
// reads and writes the configured rate inside it), the port configuration's lock, the
// connection-list lock, a connection's sequence lock. Threads are joined
// only with none of them held by the port itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uecp/UECP_PortConn.h"
#include "zklib/CriticalSection.h"
#include "zklib/Thread.h"
#include "zklib/WakeEvent.h"

class CRDSPortConfig;
class CUECP_Decoder;

class CUECP_Port : public CUECP_PortOwner {
 public:
  using Clock = std::function<uint64_t()>;

  // A port thread sleeps until something arrives, its wake event is set (a stop, a connection
  // that ended) or its next deadline comes (an idle minute, a baud-rate revert, the time-out).
  // Only a port on a clock of its own (tests), whose minutes do not follow real time, looks
  // this often instead.
  static constexpr uint32_t kPollMs = 500;
  static constexpr uint32_t kDefaultBaudRate = 9600;
  static constexpr uint64_t kMsPerMinute = 60000;

  // Neither pointer is owned; both outlive the port. stackClass: the CThread stack-size class
  // of the port thread and its connections (the transports pass 3).
  CUECP_Port(CRDSPortConfig* config, CUECP_Decoder* decoder, uint32_t stackClass);
  // Subclasses call StopAndWait() first thing in their own destructors.
  ~CUECP_Port() override;
  CUECP_Port(const CUECP_Port&) = delete;
  CUECP_Port& operator=(const CUECP_Port&) = delete;

  // ---- Lifecycle ----
  // Takes the configured baud rate, starts the connections in the list and the port thread at
  // "Normal" priority. False (connections deleted) when any of them fails.
  virtual bool Start();
  // Sets the stop flag, wakes the port thread and asks every connection to stop; returns the
  // previous flag (1 = set).
  virtual uint32_t RequestStop();
  // Stops and joins the port thread, then stops, joins and deletes every connection.
  virtual void Wait();
  void StopAndWait();
  bool IsStopRequested() const;
  // True from a successful Start until the thread's body has returned.
  bool IsRunning() const;

  // ---- CUECP_PortOwner ----
  CRDSPortConfig* GetConfig() override { return m_config; }
  CUECP_Decoder* GetDecoder() override { return m_decoder; }
  std::string GetDescription() override;
  // Idle state reset; a current baud rate that differs from the configured one is stored in
  // the configuration (logged, OnChanged, ports marked modified so the board saves it).
  void ConfirmBaudrate() override;
  // Applies a requested rate that differs from the current one. A rate the line refuses
  // leaves the old one in place.
  void ChangeBaudrate() override;

  // ---- Baud rate ----
  // Back to the configured rate when the current one differs.
  virtual void RevertBaudrate();
  // Puts the rate on the transport; false when the transport has no speed or refuses it.
  virtual bool SetBaudrate(uint32_t rate);
  // Whether SetBaudrate could apply the rate; ports without a line speed take any rate.
  virtual bool IsBaudrateSupported(uint32_t rate) const;
  // The rate a port-speed command asked for; applied by the next ChangeBaudrate.
  // The port thread puts the rate on the line at its next round: it is woken for it.
  void SetRequestedBaudrate(uint32_t rate) {
    m_requestedBaud.store(rate);
    WakeThread();
  }
  uint32_t GetRequestedBaudrate() const { return m_requestedBaud.load(); }
  uint32_t GetCurrentBaudrate() const { return m_currentBaud.load(); }

  // ---- Time-outs ----
  // The configured time-out (whole minutes) was reached; reverts the baud rate.
  virtual void OnTimeout(int32_t minutes);
  // Reverts an unconfirmed baud rate after a whole minute without a valid frame; false when
  // the configured time-out has been reached (OnTimeout called).
  bool CheckTimeouts();

  // ---- Connections ----
  // A new connection of the port's class, without socket or peer.
  virtual CUECP_PortConn* CreateConnection() = 0;
  // Links the connection at the head; false for null or when MaxConnections is reached.
  bool AddConnection(CUECP_PortConn* connection);
  // Unlinks without deleting; logs when it is not in the list.
  void RemoveConnection(CUECP_PortConn* connection);
  // Clears every connection's sequence state (after a communication-mode change).
  void ResetConnections();
  int32_t CountConnections() const;
  // Wakes the port thread for its checks (a connection whose partner has gone); any thread.
  void WakeThread();

  // Millisecond clock of the idle tracking of the port and of the connections it makes from
  // now on; GetTickMs unless replaced (tests). Set before Start.
  void SetClock(Clock clock);
  uint64_t Now() const;

 protected:
  // The port thread's body; waits with NextWaitMs and the wake event, and clears the event
  // (ClearWake) when it was woken by it, before it looks at IsStopRequested.
  virtual uint32_t ThreadEntry() = 0;
  // How long the port thread may sleep before its next deadline: the baud-rate revert after
  // a silent minute, the configured time-out, the connections' idle minutes. -1 when there is
  // none; kPollMs for a port on a clock of its own.
  int NextWaitMs() const;
  const CWakeEvent& GetWakeEvent() const { return m_wake; }
  void ClearWake() { m_wake.Clear(); }
  // Unlinks every connection under the list lock and returns them (count 0).
  std::vector<CUECP_PortConn*> TakeAllConnections();
  // Stops, joins and deletes connections that are no longer in the list; no lock held.
  static void DeleteConnections(const std::vector<CUECP_PortConn*>& connections);
  // Sleeps up to ms, woken at once by a stop; false when a stop was requested meanwhile.
  bool SleepUnlessStopped(uint32_t ms);
  // Gives a new connection the port's clock.
  void PrepareConnection(CUECP_PortConn* connection);
  uint32_t GetStackClass() const { return m_stackClass; }
  CCriticalSection& GetListLock() const { return m_listLock; }
  CUECP_PortConn* GetFirstConnection() const { return m_connections; }
  // Links the connection at the head whatever MaxConnections says; false for null. For a
  // transport that is one connection by nature.
  bool LinkConnection(CUECP_PortConn* connection);

 private:
  class CPortThread : public CThread {
   public:
    CPortThread(CUECP_Port* port, uint32_t stackClass) : CThread(stackClass), m_port(port) {}
    ~CPortThread() override { StopAndWait(); }

   protected:
    uint32_t ThreadEntry() override { return m_port->ThreadEntry(); }

   private:
    CUECP_Port* m_port;
  };

  void StampActivity();

  CRDSPortConfig* const m_config;
  CUECP_Decoder* const m_decoder;
  const uint32_t m_stackClass;

  std::atomic<uint64_t> m_lastActivity{0};
  std::atomic<int32_t> m_idleMinutes{0};

  mutable CCriticalSection m_listLock;
  CUECP_PortConn* m_connections = nullptr;  // under m_listLock
  int32_t m_count = 0;                      // under m_listLock

  CCriticalSection m_baudLock;  // orders the changes of the current rate
  std::atomic<uint32_t> m_requestedBaud{kDefaultBaudRate};
  std::atomic<uint32_t> m_currentBaud{kDefaultBaudRate};

  Clock m_clock;

  std::atomic<bool> m_stopRequested{false};
  CWakeEvent m_wake;  // set by RequestStop and WakeThread
  // The thread object of the current run; replaced by Start, joined by Wait.
  mutable std::mutex m_threadLock;  // guards the pointer
  std::recursive_mutex m_runLock;   // one Start or Wait at a time
  std::unique_ptr<CPortThread> m_thread;
};
