// CCoravelClient: the line client that talks to the control server on this PC. On top of
// CTelnetClient it does the connect handshake ("FORCEREPLY"), the login ("LOGIN" / "LOGINP")
// and printf-style commands. Results are small integers, 0 = success.
//
// The logged-in state belongs to the link that logged in: a Close, or a newer connection,
// ends it, so a late close of an old link can never log out a newer one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zklib/TelnetClient.h"

class CCoravelClient : public CTelnetClient {
 public:
  // Connect results beyond CTelnetClient's.
  static constexpr int kForceReplyNotSent = 3;
  static constexpr int kNoReplyAfterReady = 8;
  // Login results.
  static constexpr int kLoginNotLoggedIn = 2;  // the answer began with '?'
  static constexpr int kLoginNotSent = 3;
  static constexpr int kLoginRefused = 4;   // the answer began with '*'
  static constexpr int kLoginNoAnswer = 7;  // closed
  // SendCommand result when the line could not be sent.
  static constexpr int kCommandNotSent = 3;

  // Receive time-outs while connecting when none is stored: the wait for the answer to
  // "FORCEREPLY", then the one for later reads.
  static constexpr uint32_t kHandshakeWaitMs = 2000;
  static constexpr uint32_t kDefaultReadWaitMs = 500;
  // With a stored time-out the handshake waits at least this long.
  static constexpr uint32_t kMinHandshakeWaitMs = 3000;

  CCoravelClient();
  ~CCoravelClient() override;

  // 0 connected and handshaken; 1 connection or time-out failure; 3 "FORCEREPLY" could not be
  // sent; 8 "READY" came but no line after it (left open). An empty host connects to
  // 127.0.0.1 but is stored and reported as given.
  int Connect(const std::string& host, int port) override;
  // Closes the link and clears the logged-in state.
  void Close() override;

  // 0 logged in (also when already logged in: nothing is sent); 2 '?' answer; 3 the line
  // could not be sent (left open); 4 '*' answer; 7 no answer (closed). leading may be null.
  int Login(const char* user, const char* password, const char* leading = nullptr,
            bool useLoginP = false);
  // As Login, but every reply line (read until a read fails) is handed back in lines and the
  // last one is judged; a '?' line is taken off the list.
  int LoginWithReply(const char* user, const char* password, const char* leading,
                     std::vector<std::string>& lines, bool useLoginP = false);
  // Stores the time-out (0 = none) and sets it on the socket when connected: 0 when not
  // connected or set, non-zero when the socket refused it.
  int SetTimeout(uint32_t milliseconds);
  // One line (mode 1 every line, mode 0 skips '!' and '+' lines): 0 a whole line, else the
  // reason (CTelnetClient's codes).
  int ReadLine(std::string& line, uint8_t mode);
  // Reads every line (mode 1) until a read fails, appending the non-empty ones: 0 when the
  // list is not empty afterwards, else 4 (5 when the read reported 5).
  int ReadReplyLines(std::vector<std::string>& lines);
  // SetTimeout for one link only (0 = the current one); another link is left alone (1).
  int SetLinkTimeout(uint64_t linkId, uint32_t milliseconds);
  // Formats and sends one line: 3 when sending failed, else 0.
  int SendCommand(const char* format, ...) ZK_PRINTF(2, 3);

  bool IsLoggedIn() const;
  // The link the login was made on (0 when not logged in).
  uint64_t GetLoggedInLinkId() const;
  // Host as given to the last successful Connect (may be empty), and its port.
  std::string GetHost() const;
  uint32_t GetPort() const { return m_port.load(); }
  // The stored time-out (0 = none set).
  uint32_t GetTimeout() const { return m_timeoutMs.load(); }

 protected:
  // Such a line is not part of the protocol: the link is closed with a log line.
  bool OnOverlongLine(uint64_t linkId) override;

 private:
  int SendLoginLine(uint64_t linkId, const char* user, const char* password, const char* leading,
                    bool useLoginP);
  // The first steps of both logins: -1 to go on reading the answer, else the result.
  int StartLogin(uint64_t linkId, const char* user, const char* password, const char* leading,
                 bool useLoginP);
  void FailNoAnswer(uint64_t linkId);

  mutable std::mutex m_hostLock;  // m_host
  std::string m_host;
  std::atomic<uint32_t> m_port{0};
  std::atomic<uint64_t> m_loggedInLink{0};
  std::atomic<uint32_t> m_timeoutMs{0};
};
