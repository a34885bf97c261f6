#include "bridge/CoravelNotify.h"

#include <chrono>
#include <cstring>

#include "zklib/Deadline.h"
#include "zklib/Log.h"
#include "zklib/Mutex.h"

CCoravelNotify::CCoravelNotify(CObject* listenerObject, ListenerFn listenerFn)
    : CThread(eSTACK_DEFAULT),
      m_listenerObject(listenerObject),
      m_listenerFn(listenerFn),
      m_replyCondition(nullptr),
      m_reply(kNoReply) {}

CCoravelNotify::~CCoravelNotify() {
  StopAndWait();
  m_client.Close();
}

void CCoravelNotify::SetListener(CObject* listenerObject, ListenerFn listenerFn) {
  m_listenerObject = listenerObject;
  m_listenerFn = listenerFn;
}

int CCoravelNotify::Login(const char* leading, const char* user, const char* password,
                          bool useLoginP) {
  const bool both = user != nullptr && password != nullptr;
  return m_client.Login(user ? user : kLocalUser, password ? password : kLocalPassword, leading,
                        useLoginP && both);
}

int CCoravelNotify::ConnectAndLogin(const char* leading, std::vector<std::string>& replyLines,
                                    const char* user, const char* password, bool useLoginP) {
  const bool both = user != nullptr && password != nullptr;
  return m_client.LoginWithReply(user ? user : kLocalUser, password ? password : kLocalPassword,
                                 leading, replyLines, useLoginP && both);
}

int CCoravelNotify::SendCommand(const char* command, std::string* reply,
                                std::vector<std::string>* lines) {
  const uint64_t link = m_client.GetLoggedInLinkId();
  if (link == 0) return 0;
  if (command == nullptr) {
    LogError("Error Write Cmd %s", "");
    return 0;
  }
  const char* lineFeed = strchr(command, '\n');
  if (lineFeed != nullptr && lineFeed[1] != '\0') {
    // The server would take it for two commands and send two answers; every later command
    // would then get the answer of the one before.
    LogError("Error Write Cmd %s: line feed inside the command", command);
    return 0;
  }
  if (std::this_thread::get_id() == m_readerThread.load()) {
    // Only this thread reads the answers, so it would wait for itself.
    LogError("Cmd %s refused: sent from the control-server reader thread", command);
    return 0;
  }
  CCritSecLock commandLock(m_commandLock);
  CMutexLock locked(*m_replyCondition.GetMutex());
  m_reply = kNoReply;
  m_continuation.clear();
  m_replyReady = false;
  m_wake = false;
  m_waitLink = link;
  // Sent with the mutex held, so the reader cannot hand over the answer before we wait.
  if (m_client.SendTextOn(link, command) != CTelnetClient::kOk) {
    LogError("Error Write Cmd %s", command);
    m_waitLink = 0;
    return 0;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_replyWaitMs.load());
  // A stop requested after the checks above but before this wait began finds the flag set.
  const auto woken = [this] { return m_wake || IsStopRequested(); };
  while (!m_replyReady && !woken()) {
    const int64_t left = MsUntil(deadline);
    if (left <= 0) break;
    m_replyCondition.WaitTimeout(static_cast<uint32_t>(left));
  }
  m_waitLink = 0;
  if (!m_replyReady && !woken()) {
    LogError("Timeout on Wait for Cmd %s", command);
    // A late answer would be taken for the next command's, and all later ones would be off
    // by one: the link is given up and the owner logs in afresh.
    if (m_client.CloseLink(link)) LogError("Control server link closed: command not answered");
    return 0;
  }
  if (!m_replyReady) {
    // Woken without an answer: the answer is still due and would be taken for the next
    // command's, so this link is given up as well (a stop has closed it already).
    if (m_client.CloseLink(link)) LogError("Control server link closed: command not answered");
  }
  if (reply) *reply = m_reply;
  if (lines) lines->assign(m_continuation.begin(), m_continuation.end());
  m_reply = kNoReply;
  m_continuation.clear();
  m_replyReady = false;
  return 1;
}

void CCoravelNotify::Disconnect() { m_client.Close(); }

void CCoravelNotify::WakeWaiter() {
  CMutexLock locked(*m_replyCondition.GetMutex());
  m_wake = true;
  m_replyCondition.Broadcast();
}

uint32_t CCoravelNotify::RequestStop() {
  // The flag first: a command that takes the reply mutex after the wake-up below still sees
  // it and does not wait.
  const uint32_t previous = CThread::RequestStop();
  WakeWaiter();
  // Wakes the blocked read; the descriptor itself goes once the reader has let go of it.
  m_client.Close();
  return previous;
}

uint32_t CCoravelNotify::StopAndWait() {
  if (!IsRunning()) return 0;
  RequestStop();
  return WaitForExit();
}

void CCoravelNotify::DeliverReply(uint64_t linkId, const std::string& line,
                                  std::list<std::string>& pending) {
  CMutexLock locked(*m_replyCondition.GetMutex());
  // Only the command waiting on this very link takes it: an answer read from an older link
  // while a newer one already waits belongs to nobody.
  if (m_waitLink == linkId && !m_replyReady) {
    m_continuation = pending;
    m_reply = line;
    m_replyReady = true;
    m_replyCondition.Signal();
  }
  pending.clear();
}

uint32_t CCoravelNotify::ThreadEntry() {
  m_readerThread.store(std::this_thread::get_id());
  std::list<std::string> pending;  // '+' lines of the answer that follows them
  uint64_t readLink = 0;
  bool setTimeout = true;
  std::string line;
  while (!IsStopRequested()) {
    const uint64_t link = m_client.GetLoggedInLinkId();
    if (link == 0) {
      pending.clear();
      setTimeout = true;
      Sleep(kIdlePollMs);
      continue;
    }
    if (link != readLink) {
      pending.clear();
      readLink = link;
      setTimeout = true;
    }
    if (setTimeout) {
      // This thread reads without limit from now on; later Connects use the default waits.
      m_client.SetLinkTimeout(link, 0);
      setTimeout = false;
    }
    const int rc = m_client.ReceiveLineOn(link, line, CTelnetClient::kModeAll);
    if (IsStopRequested()) break;
    if (rc != CTelnetClient::kOk) {
      // Closes only the link that failed: the owner may already have connected anew.
      m_client.CloseLink(link);
      continue;
    }
    if (!line.empty() && line[0] == '!') {
      if (m_listenerObject != nullptr && m_listenerFn != nullptr) {
        (m_listenerObject->*m_listenerFn)(line);
      }
    } else if (!line.empty() && line[0] == '+') {
      pending.push_back(line);
    } else {
      DeliverReply(link, line, pending);
    }
  }
  return 0;
}
