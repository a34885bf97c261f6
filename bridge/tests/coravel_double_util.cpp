/*
 * A loopback test double of the control server. An accept thread hands each connection a reader
 * thread, which splits the bytes into LF-ended lines, records them and, when checks are on, tests
 * the protocol order. Each line is then answered by the newest matching rule: with lines, with a
 * reply held until Release, or with a drop. All shared state lives under m_lock, and m_changed
 * wakes the WaitFor helpers. Socket writes happen after m_lock is released, under each
 * connection's writeLock.
 */
#include "bridge/tests/coravel_double_util.h"

#include <gtest/gtest.h>

#include <chrono>

#include "zklib/platform/PlatformSocket.h"

namespace coraveltest {

// uses counts the remaining matches: 0 means spent, and a negative count is never decremented, so
// the rule matches without limit.
struct CoravelDouble::Rule {
  std::string pattern;
  Reply reply;
  int connection;
  int uses;
};

// index is the connection's position in m_conns. dropped is set by Drop; closed is set once the
// reader thread ends.
struct CoravelDouble::Conn {
  int index = 0;
  zkplat::SocketFd fd = zkplat::kInvalidSocket;
  std::thread reader;
  std::mutex writeLock;  // one write at a time on the socket
  std::string raw;       // every byte received
  std::string partial;   // bytes of a line still without its "\n"
  size_t lineCount = 0;
  bool awaiting = false;  // a line after the login waits for its answer
  bool closed = false;    // the client closed its end, or the double dropped it
  bool dropped = false;
};

struct CoravelDouble::HeldReply {
  Conn* conn;
  Reply reply;
};

namespace {

// Examples: "*" matches any line, "LOGIN*" matches "LOGIN a b", "*=1" matches "RDS.On=1", and
// anything else must be equal. The trailing '*' is tested first, so "*x*" is read as the prefix
// "*x".
bool Matches(const std::string& pattern, const std::string& line) {
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*') {
    return line.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  if (!pattern.empty() && pattern.front() == '*') {
    const size_t n = pattern.size() - 1;
    return line.size() >= n && line.compare(line.size() - n, n, pattern, 1, n) == 0;
  }
  return pattern == line;
}

// A reply of only '!' or '+' lines, or an empty reply, counts as no answer, and the connection
// stays awaiting.
bool HasPlainLine(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.empty() || (l[0] != '!' && l[0] != '+')) return true;
  }
  return false;
}

}  // namespace

// Rules are searched newest first, so LOGIN* and FORCEREPLY take precedence over the "*"
// catch-all, and a test's own On calls take precedence over all three. The bound port is read back
// after SocketBind. On failure no accept thread is started.
CoravelDouble::CoravelDouble() {
  On("*", Reply::Line("OK"));
  On("FORCEREPLY", Reply::Line("OK"));
  On("LOGIN*", Reply::Line("OK"));
  m_listenFd = zkplat::SocketCreate(zkplat::kFamilyIPv4, zkplat::kSockStream, 0);
  zkplat::SockAddr local;
  zkplat::ParseIPv4Text("127.0.0.1", local.addr);
  zkplat::SockAddr bound;
  if (m_listenFd == zkplat::kInvalidSocket || !zkplat::SocketBind(m_listenFd, local) ||
      !zkplat::SocketListen(m_listenFd, 16) || !zkplat::SocketGetLocal(m_listenFd, &bound)) {
    ADD_FAILURE() << "control-server double cannot listen";
    return;
  }
  m_port = bound.port;
  m_acceptThread = std::thread([this] { AcceptLoop(); });
}

// Listening stops first, so no connection is appended while m_conns is walked below.
CoravelDouble::~CoravelDouble() {
  StopListening();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopping = true;
    // The shutdown ends each reader's blocking recv. m_stopping makes later WriteLines calls
    // return false.
    for (auto& c : m_conns) zkplat::SocketShutdown(c->fd, zkplat::kShutBoth);
  }
  // The joins happen outside m_lock because each reader takes m_lock as it exits. Descriptors are
  // closed only after their reader has ended.
  for (auto& c : m_conns) {
    if (c->reader.joinable()) c->reader.join();
    zkplat::SocketClose(c->fd);
  }
}

// A second call finds the descriptor invalid and returns. The accept thread is joined before the
// descriptor it polls is closed.
void CoravelDouble::StopListening() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_listenFd == zkplat::kInvalidSocket) return;
    m_stopAccept = true;
  }
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::lock_guard<std::mutex> g(m_lock);
  zkplat::SocketClose(m_listenFd);
  m_listenFd = zkplat::kInvalidSocket;
}

void CoravelDouble::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stopAccept) return;
    }
    // The 20 ms poll bounds how long m_stopAccept can go unnoticed.
    if (zkplat::SocketPoll(m_listenFd, false, 20) != 1) continue;
    const zkplat::SocketFd fd = zkplat::SocketAccept(m_listenFd, nullptr);
    if (fd == zkplat::kInvalidSocket) continue;
    std::lock_guard<std::mutex> g(m_lock);
    auto conn = std::make_unique<Conn>();
    // The index is the size before the push, so it equals the connection's position.
    conn->index = static_cast<int>(m_conns.size());
    conn->fd = fd;
    Conn* c = conn.get();
    m_conns.push_back(std::move(conn));
    c->reader = std::thread([this, c] { ReadLoop(c); });
    m_changed.notify_all();
  }
}

// A line may span several recv calls: partial keeps the tail after the last LF. Only '\n' splits
// lines, so a CR stays inside the line.
void CoravelDouble::ReadLoop(Conn* conn) {
  char buffer[16384];
  for (;;) {
    const long n = zkplat::SocketRecv(conn->fd, buffer, sizeof(buffer));
    // Zero or an error means the peer closed or a shutdown from Drop or the destructor.
    if (n <= 0) break;
    struct Out {
      std::vector<std::string> lines;
      bool drop = false;
    };
    // Answers are only collected under m_lock. WriteLines and Drop both take m_lock, so calling
    // them here under the lock would deadlock.
    std::vector<Out> outs;
    {
      std::lock_guard<std::mutex> g(m_lock);
      conn->raw.append(buffer, static_cast<size_t>(n));
      conn->partial.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = conn->partial.find('\n')) != std::string::npos) {
        const std::string line = conn->partial.substr(0, end);
        conn->partial.erase(0, end + 1);
        Out out;
        OnLineLocked(conn, line, &out.lines, &out.drop);
        outs.push_back(std::move(out));
      }
      m_changed.notify_all();
    }
    for (const Out& out : outs) {
      if (!out.lines.empty()) WriteLines(conn, out.lines);
      // The drop comes after any earlier lines of the same batch have been written.
      if (out.drop) Drop(conn->index);
    }
  }
  std::lock_guard<std::mutex> g(m_lock);
  // Bytes left without an LF when the socket ends are reported as an unterminated line.
  if (m_checks && !conn->partial.empty()) {
    ADD_FAILURE() << "connection " << conn->index << ": line without LF: '" << conn->partial << "'";
  }
  conn->closed = true;
  m_changed.notify_all();
}

// Runs with m_lock held. k is this line's position on its connection; m_lines records the lines of
// all connections in arrival order.
void CoravelDouble::OnLineLocked(Conn* conn, const std::string& line,
                                 std::vector<std::string>* toWrite, bool* drop) {
  const size_t k = conn->lineCount++;
  m_lines.emplace_back(conn->index, line);
  if (m_checks) {
    if (line.find('\r') != std::string::npos) {
      ADD_FAILURE() << "connection " << conn->index << ": line holds a CR: '" << line << "'";
    }
    if (k == 0 && line != "FORCEREPLY") {
      ADD_FAILURE() << "connection " << conn->index << ": first line is not FORCEREPLY: '" << line
                    << "'";
    }
    if (k == 1 && line.rfind("LOGIN ", 0) != 0 && line.rfind("LOGINP ", 0) != 0) {
      ADD_FAILURE() << "connection " << conn->index << ": second line is not a login: '" << line
                    << "'";
    }
    if (k >= 2 && conn->awaiting) {
      ADD_FAILURE() << "connection " << conn->index << ": '" << line
                    << "' sent while the previous line is unanswered";
    }
  }
  // The answer to FORCEREPLY may be silence, and the client goes on with its login.
  if (k >= 1) conn->awaiting = true;
  const Rule* rule = nullptr;
  // The first live rule for this connection that matches consumes one use.
  for (auto it = m_rules.rbegin(); it != m_rules.rend(); ++it) {
    Rule& r = **it;
    if (r.uses == 0) continue;
    if (r.connection != kAnyConnection && r.connection != conn->index) continue;
    if (!Matches(r.pattern, line)) continue;
    if (r.uses > 0) --r.uses;
    rule = &r;
    break;
  }
  // Without a rule nothing is sent and awaiting stays set.
  if (rule == nullptr) return;
  // The stored copy has hold cleared, and awaiting stays set until ReleaseOne sends it.
  if (rule->reply.hold) {
    m_held.push_back(std::make_unique<HeldReply>(HeldReply{conn, rule->reply}));
    m_held.back()->reply.hold = false;
    return;
  }
  // ReadLoop performs the drop after m_lock is released.
  if (rule->reply.drop) {
    *drop = true;
    return;
  }
  if (HasPlainLine(rule->reply.lines)) conn->awaiting = false;
  *toWrite = rule->reply.lines;
}

// All lines go out in one SendAll, so a reply of several lines is not interleaved with another
// writer. The lock order is writeLock, then m_lock. Returns true only when every byte was sent.
bool CoravelDouble::WriteLines(Conn* conn, const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& l : lines) bytes += l + "\n";
  std::lock_guard<std::mutex> w(conn->writeLock);
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (conn->dropped || m_stopping) return false;
  }
  return zkplat::SocketSendAll(conn->fd, bytes.data(), bytes.size()) ==
         static_cast<long>(bytes.size());
}

// The caller holds m_lock. kNewest and kAnyConnection both give the latest connection; an index
// out of range gives null.
CoravelDouble::Conn* CoravelDouble::Find(int connection) const {
  if (m_conns.empty()) return nullptr;
  if (connection == kNewest || connection == kAnyConnection) return m_conns.back().get();
  if (connection < 0 || static_cast<size_t>(connection) >= m_conns.size()) return nullptr;
  return m_conns[static_cast<size_t>(connection)].get();
}

void CoravelDouble::On(const std::string& pattern, const Reply& reply, int connection, int uses) {
  std::lock_guard<std::mutex> g(m_lock);
  m_rules.push_back(std::make_unique<Rule>(Rule{pattern, reply, connection, uses}));
}

void CoravelDouble::SetProtocolChecks(bool on) {
  std::lock_guard<std::mutex> g(m_lock);
  m_checks = on;
}

// awaiting is cleared before the write, so a line the client sends in response is not flagged as
// unanswered.
bool CoravelDouble::Push(const std::string& line, int connection) {
  Conn* conn;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conn = Find(connection);
    if (conn == nullptr) return false;
    if (HasPlainLine({line})) conn->awaiting = false;
  }
  return WriteLines(conn, {line});
}

// Writes the bytes exactly as given, with no LF added, and leaves awaiting unchanged.
bool CoravelDouble::PushRaw(const std::string& bytes, int connection) {
  Conn* conn;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conn = Find(connection);
    if (conn == nullptr || conn->dropped || m_stopping) return false;
  }
  std::lock_guard<std::mutex> w(conn->writeLock);
  return zkplat::SocketSendAll(conn->fd, bytes.data(), bytes.size()) ==
         static_cast<long>(bytes.size());
}

// Replies held while the loop runs are released too.
int CoravelDouble::Release() {
  int count = 0;
  while (ReleaseOne()) ++count;
  return count;
}

// Held replies leave in the order they were held. awaiting is cleared the way a direct reply would
// clear it, and the write or drop happens outside m_lock.
bool CoravelDouble::ReleaseOne() {
  std::unique_ptr<HeldReply> held;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_held.empty()) return false;
    held = std::move(m_held.front());
    m_held.erase(m_held.begin());
    if (HasPlainLine(held->reply.lines)) held->conn->awaiting = false;
    m_changed.notify_all();
  }
  if (held->reply.drop) {
    Drop(held->conn->index);
  } else if (!held->reply.lines.empty()) {
    WriteLines(held->conn, held->reply.lines);
  }
  return true;
}

// A second drop of the same connection does nothing.
void CoravelDouble::Drop(int connection) {
  std::lock_guard<std::mutex> g(m_lock);
  Conn* conn = Find(connection);
  if (conn == nullptr || conn->dropped) return;
  conn->dropped = true;
  // The reader thread sees the end and marks the connection closed; the descriptor is
  // closed only when the double ends, so no write can hit a reused number.
  zkplat::SocketShutdown(conn->fd, zkplat::kShutBoth);
  m_changed.notify_all();
}

int CoravelDouble::ConnectionCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<int>(m_conns.size());
}

std::vector<std::string> CoravelDouble::Lines(int connection) const {
  std::lock_guard<std::mutex> g(m_lock);
  int index = connection;
  // kNewest resolves to the last index, or -1 when there is no connection, which yields an empty
  // list.
  if (connection == kNewest) index = m_conns.empty() ? -1 : static_cast<int>(m_conns.size()) - 1;
  std::vector<std::string> out;
  for (const auto& [c, line] : m_lines) {
    if (connection == kAnyConnection || c == index) out.push_back(line);
  }
  return out;
}

std::string CoravelDouble::Raw(int connection) const {
  std::lock_guard<std::mutex> g(m_lock);
  const Conn* conn = Find(connection);
  return conn ? conn->raw : std::string();
}

int CoravelDouble::HeldCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<int>(m_held.size());
}

bool CoravelDouble::IsClosed(int connection) const {
  std::lock_guard<std::mutex> g(m_lock);
  const Conn* conn = Find(connection);
  return conn != nullptr && conn->closed;
}

// wait_for re-evaluates the predicate under m_lock after each notification. It returns false when
// the timeout passes while the predicate is still false.
template <class Pred>
bool CoravelDouble::WaitUntil(uint32_t timeoutMs, Pred pred) const {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
}

bool CoravelDouble::WaitForConnection(int count, uint32_t timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return static_cast<int>(m_conns.size()) >= count; });
}

// kAnyConnection counts lines over all connections; any other value counts only the one connection
// Find resolves it to.
bool CoravelDouble::WaitForLines(size_t count, uint32_t timeoutMs, int connection) const {
  return WaitUntil(timeoutMs, [&] {
    if (connection == kAnyConnection) return m_lines.size() >= count;
    const Conn* conn = Find(connection);
    return conn != nullptr && conn->lineCount >= count;
  });
}

// Compares whole lines exactly; rule patterns are not used here.
bool CoravelDouble::WaitForLine(const std::string& line, uint32_t timeoutMs, int connection) const {
  return WaitUntil(timeoutMs, [&] {
    const Conn* conn = connection == kAnyConnection ? nullptr : Find(connection);
    if (connection != kAnyConnection && conn == nullptr) return false;
    for (const auto& [c, l] : m_lines) {
      if (l == line && (conn == nullptr || c == conn->index)) return true;
    }
    return false;
  });
}

bool CoravelDouble::WaitForHeld(int count, uint32_t timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return static_cast<int>(m_held.size()) >= count; });
}

bool CoravelDouble::WaitForClosed(int connection, uint32_t timeoutMs) const {
  return WaitUntil(timeoutMs, [&] {
    const Conn* conn = Find(connection);
    return conn != nullptr && conn->closed;
  });
}

}  // namespace coraveltest
