/*
 * Talks to a line server over CTelnetClient. Connect makes the link and runs the FORCEREPLY
 * handshake, the two logins send the login line and judge the answer, and the read and send
 * methods carry later traffic. Connect and the logins capture the link id once and use the ...On
 * calls with it, so a reconnect from another thread cannot move their steps onto a newer link.
 * Being logged in means m_loggedInLink holds the id of the still-current link. The stored time-out
 * is shared: Connect derives its waits from it, and SetTimeout and SetLinkTimeout set it.
 */
#include "bridge/CoravelClient.h"

#include <algorithm>
#include <cstdarg>

#include "zklib/Log.h"

CCoravelClient::CCoravelClient() = default;

// Named with the class, so this is this class's Close, as a destructor call would resolve anyway.
CCoravelClient::~CCoravelClient() { CCoravelClient::Close(); }

int CCoravelClient::Connect(const std::string& host, int port) {
  if (CTelnetClient::Connect(host.empty() ? "127.0.0.1" : host, port) != kOk) {
    return kNotConnected;
  }
  // Every step below stays on the link just made, whatever another thread does meanwhile.
  const uint64_t link = GetLinkId();
  if (SendTextOn(link, "FORCEREPLY") != kOk) {
    LogError("Failed to send FORCEREPLY to host %s:%d", host.c_str(), port);
    CloseLink(link);
    return kForceReplyNotSent;
  }
  const uint32_t stored = m_timeoutMs.load();
  // With no stored time-out the handshake waits 2000 ms; a stored 500 gives max(500, 3000) = 3000,
  // and a stored 5000 stays 5000.
  const uint32_t handshakeWait =
      stored == 0 ? kHandshakeWaitMs : std::max(stored, kMinHandshakeWaitMs);
  if (SetTimeoutOn(link, handshakeWait) != kOk) {
    LogError("Failed socket timeout configuration");
    CloseLink(link);
    return kNotConnected;
  }
  // The answer is not judged, except that "READY" promises one more line.
  std::string line;
  ReceiveLineOn(link, line, kModeSkipAsync);
  // Only the line after READY is required; if it fails, this returns with the link left open.
  if (line == "READY" && ReceiveLineOn(link, line, kModeSkipAsync) != kOk) {
    LogError("Host (%s:%d) did not reply as expected to FORCEREPLY ! (%s)", host.c_str(), port,
             line.c_str());
    return kNoReplyAfterReady;
  }
  // The read wait then goes back to the stored time-out, or to 500 ms when none is stored.
  if (SetTimeoutOn(link, stored == 0 ? kDefaultReadWaitMs : stored) != kOk) {
    LogError("Failed socket timeout configuration");
    CloseLink(link);
    return kNotConnected;
  }
  {
    // Host and port are recorded only after the whole handshake has succeeded.
    std::lock_guard<std::mutex> g(m_hostLock);
    m_host = host;
  }
  m_port.store(static_cast<uint32_t>(port));
  return kOk;
}

void CCoravelClient::Close() {
  // The id is read before the base Close, so it names the link being closed.
  uint64_t link = GetLinkId();
  CTelnetClient::Close();
  // Only the login of the link closed here ends; one made meanwhile on a newer link stays.
  m_loggedInLink.compare_exchange_strong(link, 0);
}

bool CCoravelClient::IsLoggedIn() const { return GetLoggedInLinkId() != 0; }

uint64_t CCoravelClient::GetLoggedInLinkId() const {
  const uint64_t link = m_loggedInLink.load();
  // A login made on link 3 reads as none once the current link is 4.
  return link != 0 && link == GetLinkId() ? link : 0;
}

std::string CCoravelClient::GetHost() const {
  std::lock_guard<std::mutex> g(m_hostLock);
  return m_host;
}

int CCoravelClient::SendLoginLine(uint64_t linkId, const char* user, const char* password,
                                  const char* leading, bool useLoginP) {
  // For user u, password p and leading x this sends "LOGIN x,u,p"; a null user or password becomes
  // an empty field.
  const char* command = useLoginP ? "LOGINP" : "LOGIN";
  std::string text = std::string(command) + ' ';
  if (leading) text += std::string(leading) + ',';
  text += std::string(user ? user : "") + ',' + (password ? password : "");
  return SendTextOn(linkId, text);
}

int CCoravelClient::StartLogin(uint64_t linkId, const char* user, const char* password,
                               const char* leading, bool useLoginP) {
  // Already logged in on the current link: nothing is sent and 0 is returned.
  if (IsLoggedIn()) return kOk;
  if (SendLoginLine(linkId, user, password, leading, useLoginP) != kOk) {
    const std::string host = GetHost();
    LogError("failed to login to host %s:%d", host.c_str(), static_cast<int>(m_port.load()));
    return kLoginNotSent;
  }
  // Any non-negative value is a final result for the callers; -1 means the login line went out.
  return -1;
}

void CCoravelClient::FailNoAnswer(uint64_t linkId) {
  const std::string host = GetHost();
  LogError("Host (%s:%d) is not able to answer, can not login !", host.c_str(),
           static_cast<int>(m_port.load()));
  // Closes the link the login was tried on, which need not be the current one.
  CloseLink(linkId);
}

int CCoravelClient::Login(const char* user, const char* password, const char* leading,
                          bool useLoginP) {
  const uint64_t link = GetLinkId();
  const int started = StartLogin(link, user, password, leading, useLoginP);
  if (started >= 0) return started;
  std::string line;
  // One line, skipping '!' and '+' lines, read on the same link the login was sent on.
  if (ReceiveLineOn(link, line, kModeSkipAsync) != kOk) {
    FailNoAnswer(link);
    return kLoginNoAnswer;
  }
  if (!line.empty() && line[0] == '*') {
    LogError(" %s", line.c_str());
    return kLoginRefused;
  }
  if (!line.empty() && line[0] == '?') {
    LogTrace(" %s", line.c_str());
    return kLoginNotLoggedIn;
  }
  // Any answer not starting with '*' or '?', an empty line included, counts as a login; it is tied
  // to the link captured before sending.
  m_loggedInLink.store(link);
  return kOk;
}

int CCoravelClient::LoginWithReply(const char* user, const char* password, const char* leading,
                                   std::vector<std::string>& lines, bool useLoginP) {
  const uint64_t link = GetLinkId();
  const int started = StartLogin(link, user, password, leading, useLoginP);
  if (started >= 0) return started;
  // The reply ends only when a read fails, so this returns no sooner than one failed read.
  if (ReadReplyLines(lines) != kOk || lines.empty()) {
    FailNoAnswer(link);
    return kLoginNoAnswer;
  }
  // Only the last line decides; a '*' line stays in lines, while a '?' line is removed.
  const std::string last = lines.back();
  if (!last.empty() && last[0] == '*') {
    LogError(" %s", last.c_str());
    return kLoginRefused;
  }
  if (!last.empty() && last[0] == '?') {
    lines.pop_back();
    LogTrace(" %s", last.c_str());
    return kLoginNotLoggedIn;
  }
  m_loggedInLink.store(link);
  return kOk;
}

int CCoravelClient::SetTimeout(uint32_t milliseconds) { return SetLinkTimeout(0, milliseconds); }

int CCoravelClient::SetLinkTimeout(uint64_t linkId, uint32_t milliseconds) {
  m_timeoutMs.store(milliseconds);
  const int rc = SetTimeoutOn(linkId, milliseconds);
  // Not being connected counts as success: the time-out is stored anyway, and Connect uses it
  // later.
  return rc == kNotConnected ? kOk : rc;
}

int CCoravelClient::ReadLine(std::string& line, uint8_t mode) { return ReceiveLine(line, mode); }

int CCoravelClient::ReadReplyLines(std::vector<std::string>& lines) {
  std::string line;
  int rc;
  // Empty lines are read but not kept.
  while ((rc = ReadLine(line, kModeAll)) == kOk) {
    if (!line.empty()) lines.push_back(line);
  }
  if (!lines.empty()) return kOk;
  // With no lines, a read result of 5 is passed on and any other failure becomes kNoLine.
  return rc == 5 ? 5 : kNoLine;
}

int CCoravelClient::SendCommand(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int rc = SendLine(format, arguments);
  va_end(arguments);
  // Every failure of SendLine becomes the single code 3.
  return rc == kOk ? kOk : kCommandNotSent;
}

bool CCoravelClient::OnOverlongLine(uint64_t linkId) {
  const std::string host = GetHost();
  LogError("Line from host %s:%d longer than %u bytes, connection closed", host.c_str(),
           static_cast<int>(m_port.load()), kBufferBytes);
  // Closes the link the overlong line came on, which need not be the current one.
  CloseLink(linkId);
  return false;
}
