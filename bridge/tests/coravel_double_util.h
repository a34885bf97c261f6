// CoravelDouble: a control server for the tests. A real TCP listener on 127.0.0.1 (port 0,
// see Port()) that speaks the control server's line protocol and is scripted per connection.
//
// What it answers. Every line the client sends is matched against the rules (the newest
// matching rule wins); the rule's Reply is what the double writes back:
//   - Reply::Lines({...}): the lines written, in order, each ended by "\n". They may begin
//     with '!' or '+' lines before the answer, or hold more than one plain line ("READY",
//     then one more line). An empty list is silence.
//   - .Held(): nothing is written until Release() (or ReleaseOne()) is called.
//   - .Dropping(): the connection is dropped instead of answering.
// Rule patterns: the exact line; "PREFIX*" (the line begins with PREFIX); "*SUFFIX" (ends
// with it; "*!" matches every registration "key!"); "*" (every line).
// Defaults (rules added before any of the test's): "FORCEREPLY" -> "OK", "LOGIN*" -> "OK",
// every other line -> "OK". A rule may be limited to one connection (0 = the first one
// accepted) and to a number of uses.
//
// Lines pushed at any moment, e.g. Push("!RDS.PS=NEWS") or Push("!LOGOUT"), go to the newest
// connection (or the one given), also while a command waits for its held answer.
//
// What it records: every line of every connection in arrival order, byte for byte without its
// "\n" (Lines(), Lines(connection)), and the raw bytes per connection (Raw).
//
// What fails the test (ADD_FAILURE, from the double's threads): a line holding a "\r"; bytes
// left without their "\n" when the client closes; a first line other than "FORCEREPLY"; a
// second line other than a login ("LOGIN " or "LOGINP "); a line that arrives after the
// login while the previous line has not been answered yet (no plain line written after it).
// Tests that send something else on purpose turn the checks off with SetProtocolChecks(false).
//
// Waiting: every Wait* call polls its condition until it holds or timeoutMs runs out and
// returns whether it holds, so tests need no sleeps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace coraveltest {

struct Reply {
  std::vector<std::string> lines;  // written in order; empty = silence
  bool hold = false;               // written only when released
  bool drop = false;               // drop the connection instead of answering

  static Reply Lines(std::vector<std::string> lines) {
    Reply r;
    r.lines = std::move(lines);
    return r;
  }
  static Reply Line(const std::string& line) { return Lines({line}); }
  static Reply Silence() { return Reply{}; }
  static Reply Drop() {
    Reply r;
    r.drop = true;
    return r;
  }
  Reply Held() const {
    Reply r = *this;
    r.hold = true;
    return r;
  }
};

class CoravelDouble {
 public:
  static constexpr int kAnyConnection = -1;
  static constexpr int kNewest = -2;
  static constexpr uint32_t kDefaultWaitMs = 10000;

  // Starts listening at once; a failure is a test failure and Port() is 0.
  CoravelDouble();
  // Drops every connection and stops its threads.
  ~CoravelDouble();
  CoravelDouble(const CoravelDouble&) = delete;
  CoravelDouble& operator=(const CoravelDouble&) = delete;

  uint16_t Port() const { return m_port; }

  // Adds a rule (newest wins). connection: kAnyConnection or an accept index (0 = first);
  // uses: how often the rule answers before it is spent, -1 = always.
  void On(const std::string& pattern, const Reply& reply, int connection = kAnyConnection,
          int uses = -1);
  // Shorthands for the two handshake lines.
  void OnForceReply(const Reply& reply, int connection = kAnyConnection) {
    On("FORCEREPLY", reply, connection);
  }
  void OnLogin(const Reply& reply, int connection = kAnyConnection) {
    On("LOGIN*", reply, connection);
  }
  void SetProtocolChecks(bool on);

  // Writes one line ("\n" added) now; false when that connection is gone.
  bool Push(const std::string& line, int connection = kNewest);
  // Writes raw bytes as they are (for tests of the client's line handling).
  bool PushRaw(const std::string& bytes, int connection = kNewest);
  // Writes every held answer, in the order they were held; returns how many.
  int Release();
  // Writes the oldest held answer; false when none is held.
  bool ReleaseOne();
  // Drops the connection (both directions shut, then closed); the client reads its end.
  void Drop(int connection = kNewest);
  // Stops accepting and closes the listener: a later connect to Port() is refused.
  void StopListening();

  // Recording.
  int ConnectionCount() const;
  std::vector<std::string> Lines(int connection = kAnyConnection) const;
  std::string Raw(int connection) const;
  int HeldCount() const;
  // True once the client has closed its end of that connection (or the double dropped it).
  bool IsClosed(int connection = kNewest) const;

  // Waiting with deadlines.
  bool WaitForConnection(int count = 1, uint32_t timeoutMs = kDefaultWaitMs) const;
  bool WaitForLines(size_t count, uint32_t timeoutMs = kDefaultWaitMs,
                    int connection = kAnyConnection) const;
  bool WaitForLine(const std::string& line, uint32_t timeoutMs = kDefaultWaitMs,
                   int connection = kAnyConnection) const;
  bool WaitForHeld(int count = 1, uint32_t timeoutMs = kDefaultWaitMs) const;
  bool WaitForClosed(int connection = kNewest, uint32_t timeoutMs = kDefaultWaitMs) const;

 private:
  struct Rule;
  struct Conn;
  struct HeldReply;

  void AcceptLoop();
  void ReadLoop(Conn* conn);
  void OnLineLocked(Conn* conn, const std::string& line, std::vector<std::string>* toWrite,
                    bool* drop);
  bool WriteLines(Conn* conn, const std::vector<std::string>& lines);
  Conn* Find(int connection) const;  // under m_lock
  template <class Pred>
  bool WaitUntil(uint32_t timeoutMs, Pred pred) const;

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<std::unique_ptr<Rule>> m_rules;
  std::vector<std::unique_ptr<Conn>> m_conns;
  std::vector<std::unique_ptr<HeldReply>> m_held;
  std::vector<std::pair<int, std::string>> m_lines;  // (connection, line) in arrival order
  bool m_checks = true;
  bool m_stopping = false;
  bool m_stopAccept = false;
  int m_listenFd = -1;
  uint16_t m_port = 0;
  std::thread m_acceptThread;
};

}  // namespace coraveltest
