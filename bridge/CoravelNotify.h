// CCoravelNotify: the reader thread of one control-server link, and the way every other
// thread sends commands over it.
//
// Once its client is logged in, this thread is the only reader of the socket. It sorts every
// line the server sends: '!' lines (notifications, '!' included) go to the listener, '+'
// lines are collected as continuation lines, and any other line is the answer to the one
// command that waits. SendCommand sends a line and blocks until that answer (at most the
// reply wait, 1000 ms); a command lock lets one command at a time be outstanding.
//
// A command that gets no answer in time closes the link: an answer that came later would be
// taken as the next command's, and every answer after it would be one off. The owner then
// connects and logs in afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "bridge/CoravelClient.h"
#include "zklib/Condition.h"
#include "zklib/CriticalSection.h"
#include "zklib/Thread.h"

class CCoravelNotify : public CThread {
 public:
  // The listener: an object of the owner and one of its member functions. It runs on the
  // reader thread, with no lock of this class held.
  using ListenerFn = void (CObject::*)(const std::string& line);

  // The user and password of the built-in local user, used when the caller gives none.
  static constexpr const char* kLocalUser = "_local_user_";
  static constexpr const char* kLocalPassword = "Rk4vTq9sWm2pXe7L";
  // The reply text while no answer has arrived; a caller woken without an answer sees it,
  // and its first character reads as a refusal.
  static constexpr const char* kNoReply = "*$!/";
  static constexpr uint32_t kDefaultReplyWaitMs = 1000;
  // How often the idle reader looks for a login.
  static constexpr uint32_t kIdlePollMs = 100;

  CCoravelNotify(CObject* listenerObject = nullptr, ListenerFn listenerFn = nullptr);
  ~CCoravelNotify() override;

  // Sets the listener; before Start.
  void SetListener(CObject* listenerObject, ListenerFn listenerFn);

  // The member client; the owner connects and logs in through it (or Login below) while the
  // reader idles.
  CCoravelClient& Client() { return m_client; }

  // CCoravelClient::Login with the built-in user and password where none is given; LOGINP
  // only when asked for and both user and password were given.
  int Login(const char* leading, const char* user, const char* password, bool useLoginP);
  // The same through CCoravelClient::LoginWithReply. It does not connect.
  int ConnectAndLogin(const char* leading, std::vector<std::string>& replyLines, const char* user,
                      const char* password, bool useLoginP);

  // Sends the command text as one line, exactly as given, and waits for its answer: 1 when
  // an answer arrived (or a stop or WakeWaiter woke the wait: the reply is then "*$!/"),
  // 0 on every failure (not logged in: nothing is sent and nothing logged; send failure;
  // no answer in time: the link is closed; called on the reader thread itself; a line feed
  // inside the text, which would make it two commands: refused with a log line).
  int SendCommand(const char* command, std::string* reply = nullptr,
                  std::vector<std::string>* lines = nullptr);

  bool IsLoggedIn() const { return m_client.IsLoggedIn(); }
  // Closes the client's link; the thread runs on and waits for the next login.
  void Disconnect();
  // Wakes a waiting SendCommand, sets the stop flag and closes the link (the blocked read
  // returns). Returns the previous stop flag.
  uint32_t RequestStop() override;
  // When the thread runs: RequestStop, then waits for its end and returns its exit code;
  // 0 when it was not running.
  uint32_t StopAndWait();
  // Wakes a waiting SendCommand: it returns 1 with "*$!/", and the link is closed, because
  // the answer it no longer waits for is still due.
  void WakeWaiter();

  // The reply wait of SendCommand (tests shorten or lengthen it).
  void SetReplyWaitMs(uint32_t ms) { m_replyWaitMs.store(ms); }
  uint32_t GetReplyWaitMs() const { return m_replyWaitMs.load(); }

 protected:
  uint32_t ThreadEntry() override;

 private:
  void DeliverReply(uint64_t linkId, const std::string& line, std::list<std::string>& pending);

  CObject* m_listenerObject;
  ListenerFn m_listenerFn;
  CCoravelClient m_client;
  CCondition m_replyCondition;  // owns its mutex; guards every field below it
  CCriticalSection m_commandLock;
  std::string m_reply;
  std::list<std::string> m_continuation;
  uint64_t m_waitLink = 0;    // link of the command that waits, 0 when none
  bool m_replyReady = false;  // an answer for m_waitLink is in m_reply
  bool m_wake = false;        // a stop or WakeWaiter ended the wait
  std::atomic<uint32_t> m_replyWaitMs{kDefaultReplyWaitMs};
  std::atomic<std::thread::id> m_readerThread{};
};
