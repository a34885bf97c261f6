// CTelnetClient: a small blocking TCP client for line-oriented text protocols. It connects to
// a host name and port over IPv4, sends printf-formatted lines ended by a line feed and hands
// back the received lines one at a time. Results are small integer codes (see below).
//
// Threads: one sender and one reader may use a client at the same time, and Close may come
// from any thread while a send or receive is blocked. Close shuts the connection down at once
// (which wakes the blocked call), but the descriptor is released only when the last call
// using it has returned, so no call ever touches a closed or reused descriptor.
//
// Every connection is a "link" with an id of its own (never reused, never 0). Callers that
// must not act on a newer connection than the one they started with (a reader closing after
// its failed read, while another thread has already connected again) use the *On variants,
// which act only when the given link is still the current one.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zklib/Log.h"  // ZK_PRINTF: the format check of the system's printf

class CTelnetClient {
 public:
  // Result codes.
  static constexpr int kOk = 0;
  static constexpr int kNotConnected = 1;   // not connected, or the connection failed
  static constexpr int kSendFailed = 2;     // no format given, or the send failed
  static constexpr int kTimeoutFailed = 3;  // the receive time-out could not be set
  static constexpr int kNoLine = 4;         // peer closed, receive error or time-out

  // ReceiveLine modes: kModeAll returns every line; kModeSkipAsync (any other value) drops
  // lines beginning with '!' or '+'.
  static constexpr uint8_t kModeSkipAsync = 0;
  static constexpr uint8_t kModeAll = 1;

  // Bytes received and not yet returned as lines; a longer line cannot be held.
  static constexpr uint32_t kBufferBytes = 8192;
  // A host that does not answer the connection attempt within this time is given up.
  static constexpr uint32_t kConnectTimeoutMs = 3000;
  // A send waits at most this long for room in the socket (a peer that never reads).
  static constexpr uint32_t kSendRoomWaitMs = 2000;

  CTelnetClient();
  // Connects at once with the steps of Connect; failures are only logged.
  CTelnetClient(const std::string& host, int port);
  virtual ~CTelnetClient();
  CTelnetClient(const CTelnetClient&) = delete;
  CTelnetClient& operator=(const CTelnetClient&) = delete;

  // 0 connected; 1 when host or port is empty, the host is unknown or the connection failed
  // (each logged with host and port). A connected client is closed first (the virtual Close).
  virtual int Connect(const std::string& host, int port);
  // Shuts the connection down and lets go of it; the receive buffer goes with it.
  virtual void Close();
  // 1 when not connected, else SendLine.
  [[nodiscard]] virtual int SendFormat(const char* format, ...) ZK_PRINTF(2, 3);
  // Formats one line and sends all of it; a "\n" is appended unless the text ends with one.
  // 0 sent; 1 not connected; 2 null format, formatting error or failed send. A send that
  // gets out only part of the line shuts the connection down, so the peer never reads half
  // a line joined to the next; IsConnected stays true until the caller's Close.
  [[nodiscard]] virtual int SendLine(const char* format, va_list arguments) ZK_PRINTF(2, 0);
  // The next line, without its "\n" and one "\r" before it. 0 a line; 1 not connected; 4
  // when the peer closed, a receive failed or the time-out (counted from the call) ran out
  // before a whole line came; bytes of an incomplete line stay for the next call.
  virtual int ReceiveLine(std::string& line, uint8_t mode);
  virtual bool IsConnected() const;

  // Receive time-out of the socket in milliseconds, 0 = none. 0 set; 1 not connected; 3 the
  // socket refused it (logged).
  int SetTimeout(uint32_t milliseconds);

  // The id of the current link, 0 when not connected.
  uint64_t GetLinkId() const;
  // The receive time-out as the socket reports it; false when not connected or unreadable.
  bool GetSocketTimeout(uint32_t* milliseconds) const;

  // As SetTimeout, ReceiveLine and Close, but only on the link with the given id (0 = the
  // current one); another link counts as not connected (1) and is left alone.
  int SetTimeoutOn(uint64_t linkId, uint32_t milliseconds);
  int ReceiveLineOn(uint64_t linkId, std::string& line, uint8_t mode);
  // Sends text as one line, exactly as given ("\n" appended unless present). Codes as SendLine.
  [[nodiscard]] int SendTextOn(uint64_t linkId, const std::string& text);
  // Closes the link when it is still the current one; true then. The virtual Close does not
  // run, so a subclass keeps whatever it holds per link keyed by the link id.
  bool CloseLink(uint64_t linkId);

 protected:
  // Called when kBufferBytes arrive without a line feed on the given link. True (the
  // default): the line is dropped up to its line feed with one log line and reception goes
  // on. False: ReceiveLine gives up with 4 (the override decides what becomes of the link).
  virtual bool OnOverlongLine(uint64_t linkId);

 private:
  struct Link;
  std::shared_ptr<Link> CurrentLink(uint64_t linkId) const;
  int ReceiveOn(Link& link, std::string& line, uint8_t mode);
  [[nodiscard]] int SendOn(Link& link, const char* data, size_t size);

  mutable std::mutex m_linkLock;  // guards m_link (the pointer, not the link's contents)
  std::shared_ptr<Link> m_link;
  std::atomic<uint64_t> m_nextLinkId{1};
};
