// Local record sockets (AF_UNIX, SOCK_SEQPACKET: every send is one record and every receive
// takes one record) and the event descriptors that wake threads waiting on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zkplat::lsock {

// A listening socket bound to a path, with the identity of the file it made, so that closing
// removes that file only while it is still ours.
struct Listener {
  int fd = -1;
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string path;
};

// Creates the parent folders, refuses when a live server already answers on the path, removes a
// stale socket file, binds, sets the file mode (e.g. 0660) and listens. False with LastError().
bool Listen(const std::string& path, unsigned mode, Listener* out);
// Closes the socket and removes its file when the file is still the one it made.
void CloseListener(Listener* listener);
// Accepts one pending client (non-blocking); -1 when none or on error. The new socket is
// non-blocking and close-on-exec.
int Accept(int listenFd);

// Who is at the other end of a connected socket, as the system saw it when the peer connected:
// its process id, user id and user name (empty when the id has no name). False when the system
// does not tell.
bool PeerCredentials(int fd, int* pid, uint32_t* uid, std::string* user);

// Connects to a server; -1 on failure. The socket is blocking and close-on-exec.
int Connect(const std::string& path);

// Sends one record. Without waiting the call fails with *wouldBlock set when the peer's queue is
// full. Never raises SIGPIPE. Returns the bytes sent or -1.
[[nodiscard]] long Send(int fd, const void* data, size_t size, bool wait, bool* wouldBlock);
// Receives one record into data (up to capacity). Returns its size, 0 at the end of the stream
// (a zero-length record cannot be told apart from the end on this socket type) or -1;
// *truncated is set when the record was longer than capacity (the excess is lost).
long Receive(int fd, void* data, size_t capacity, bool* truncated);

// True for the errors that only mean the peer went away (nothing worth a log line).
bool IsPeerGone(int error);

// Wakes every thread blocked on the socket (both directions); the descriptor stays open.
void Shutdown(int fd);
void Close(int fd);

// Event descriptors: a counter that reads as ready while it is set.
int EventCreate();
bool EventSet(int fd);
void EventClose(int fd);

// Waits for readiness. fds[i] (or -1 to skip) is watched for input, or for output when
// wantWrite[i] is set (wantWrite may be null). Returns the index of the first ready descriptor
// (hang-up and errors count as ready), -1 on time-out, -2 on error. timeoutMs < 0: no limit.
int WaitAny(const int* fds, const bool* wantWrite, int count, int timeoutMs);

}  // namespace zkplat::lsock
