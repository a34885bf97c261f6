/*
 * Exercises CSocket over loopback: UDP datagrams with and without their source, TCP connections
 * set up by TcpPair, blocking calls ended by Close from another thread, receiver registrations
 * that hand datagrams to CSocketSink objects, the program's own framing, and WaitReadable with a
 * wake event. Bound pairs each socket with an endpoint that it owns on a system-chosen port, and
 * Address gives the endpoint that others send to. Results are checked through return codes,
 * through buffers converted with Text and AsText, and through captured log text. IPv6 tests are
 * skipped where the probe finds no IPv6 loopback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zklib/IPProto.h"
#include "zklib/Logger.h"
#include "zklib/Socket.h"
#include "zklib/WakeEvent.h"

namespace {

using namespace std::chrono_literals;

// A blocked call that a close must end has ended within this; it did not hang.
constexpr auto kWokenWithin = 30s;

// Copies the string's bytes into a fresh buffer, whose element count becomes the string's length.
CBufferBase<unsigned char> Text(const std::string& s) {
  CBufferBase<unsigned char> b;
  b.Append(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  return b;
}

// Only GetCount bytes are read, so capacity beyond the data is ignored.
std::string AsText(const CBufferBase<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetCount());
}

// A socket with its own endpoint, bound to a loopback address and a port the system picks.
struct Bound {
  // The socket keeps only a pointer to this endpoint; declaring it first makes it outlive the
  // socket, which is destroyed before it.
  std::unique_ptr<CIPbase> endpoint;
  CSocket socket;

  Bound(CIPProto* protocol, bool v6 = false, uint16_t port = 0) {
    // The flag picks an IPv4 or IPv6 loopback; port 0 lets the system choose the port at Bind.
    endpoint.reset(v6 ? static_cast<CIPbase*>(new CIPv6()) : new CIPv4());
    endpoint->SetLoopback();
    endpoint->SetPort(port);
    socket.SetEndpoint(endpoint.get());
    socket.SetProtocol(protocol);
  }
  bool Open() { return socket.Create() && socket.Bind(); }
  // The endpoint others send to.
  std::unique_ptr<CIPbase> Address() const {
    // The endpoint's own port stays 0, so the clone is given the bound port; the caller owns the
    // clone.
    std::unique_ptr<CIPbase> a(endpoint->Clone());
    a->SetPort(socket.GetBoundPort());
    return a;
  }
};

bool Ipv6LoopbackAvailable() {
  // Initialised once per process; the probe binds a UDP socket on the IPv6 loopback with error
  // reporting off, so its failure only leads to a skip.
  static const bool available = [] {
    CIPProto_UDP udp;
    Bound probe(&udp, true);
    probe.socket.SetReportErrors(false);
    return probe.Open();
  }();
  return available;
}

class CCollectSink : public CSocketSink {
 public:
  // Runs on whatever thread delivers datagrams, so the vector is guarded and waiters are woken
  // after each push.
  bool PushReceived(const CBufferBase<unsigned char>& frame) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_frames.push_back(AsText(frame));
    m_cv.notify_all();
    return true;
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> g(m_lock);
    // The predicate form ignores spurious wake-ups; the call returns false once the limit, 5 s by
    // default, passes without the count.
    return m_cv.wait_for(g, limit, [&] { return m_frames.size() >= count; });
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> g(m_lock);
    // Returns a copy taken under the lock, so the caller can read it while more frames arrive.
    return m_frames;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::string> m_frames;
};

void UdpRoundTrip(bool v6) {
  CIPProto_UDP udp;
  Bound a(&udp, v6), b(&udp, v6);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  ASSERT_TRUE(a.socket.SendTo(Text("hello"), *b.Address()));
  CBufferBase<unsigned char> buffer;
  // Cloned from b's endpoint so that the source object has the address family that RecvFrom fills.
  std::unique_ptr<CIPbase> source(b.endpoint->Clone());
  // RecvFrom returns 1 for one datagram received.
  ASSERT_EQ(b.socket.RecvFrom(buffer, source.get()), 1);
  EXPECT_EQ(AsText(buffer), "hello");
  // A default buffer is grown to at least kMinDatagramBuffer before receiving.
  EXPECT_GE(buffer.GetCapacity(), CSocket::kMinDatagramBuffer);
  EXPECT_TRUE(source->IsSameAddress(*a.endpoint));
  EXPECT_EQ(source->GetPort(), a.socket.GetBoundPort());
  // A larger buffer is used whole.
  CBufferBase<unsigned char> big(4096);
  const std::string large(3000, 'z');
  ASSERT_TRUE(a.socket.SendTo(Text(large), *b.Address()));
  // A buffer with capacity 4096 takes the 3000-byte datagram whole; a null source means the sender
  // is not wanted.
  ASSERT_EQ(b.socket.RecvFrom(big, nullptr), 1);
  EXPECT_EQ(big.GetCount(), 3000u);
}

TEST(Socket, UdpSendAndReceiveWithSource) { UdpRoundTrip(false); }

TEST(Socket, UdpOverIPv6Loopback) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  UdpRoundTrip(true);
}

TEST(Socket, UdpKeepsWorkingAfterSendingToAClosedPort) {
  CIPProto_UDP udp;
  Bound a(&udp), b(&udp), gone(&udp);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  ASSERT_TRUE(gone.Open());
  std::unique_ptr<CIPbase> closed = gone.Address();
  // Closed after its address is taken, so that port has no socket.
  gone.socket.Close();
  // The send itself succeeds; any port-unreachable report that follows must not break the next
  // receive or send on a.
  EXPECT_TRUE(a.socket.SendTo(Text("nobody"), *closed));
  ASSERT_TRUE(b.socket.SendTo(Text("still here"), *a.Address()));
  CBufferBase<unsigned char> buffer;
  ASSERT_EQ(a.socket.RecvFrom(buffer, nullptr), 1);
  EXPECT_EQ(AsText(buffer), "still here");
  EXPECT_TRUE(a.socket.SendTo(Text("again"), *b.Address()));
}

TEST(Socket, DatagramLargerThanTheBufferFails) {
  CIPProto_UDP udp;
  Bound a(&udp), b(&udp);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  unsigned char storage[16];
  // The buffer is attached to 16 bytes of outside storage, which RecvFrom cannot grow.
  CBufferBase<unsigned char> small(storage, sizeof(storage));
  CLogCapture log;
  ASSERT_TRUE(a.socket.SendTo(Text(std::string(100, 'x')), *b.Address()));
  // 100 bytes do not fit in 16, so the call returns -1 and logs.
  EXPECT_EQ(b.socket.RecvFrom(small, nullptr), -1);
  EXPECT_TRUE(log.Contains("CSocket::RecvFrom datagram larger than the buffer"));
  // The next datagram that fits arrives whole.
  ASSERT_TRUE(a.socket.SendTo(Text("short"), *b.Address()));
  ASSERT_EQ(b.socket.RecvFrom(small, nullptr), 1);
  EXPECT_EQ(AsText(small), "short");
}

TEST(Socket, RecvFromWithoutWaitNeverBlocks) {
  CIPProto_UDP udp;
  Bound a(&udp), b(&udp);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  CBufferBase<unsigned char> buffer;
  // The third argument false asks RecvFrom not to wait: it returns 0 and leaves the buffer empty
  // when nothing is queued.
  EXPECT_EQ(b.socket.RecvFrom(buffer, nullptr, false), 0);
  EXPECT_EQ(buffer.GetCount(), 0u);
  ASSERT_TRUE(a.socket.SendTo(Text("late"), *b.Address()));
  // WaitReadable returns 1 once data is there, so the no-wait receive that follows finds it.
  ASSERT_EQ(b.socket.WaitReadable(5000), 1);
  ASSERT_EQ(b.socket.RecvFrom(buffer, nullptr, false), 1);
  EXPECT_EQ(AsText(buffer), "late");
  EXPECT_EQ(b.socket.RecvFrom(buffer, nullptr, false), 0);
}

void TcpPair(bool v6, Bound& listener, std::unique_ptr<Bound>& client,
             std::unique_ptr<CSocket>& accepted, CIPProto_TCP* tcp) {
  // A failed assertion in this helper ends only the helper, so callers check server themselves.
  ASSERT_TRUE(listener.Open());
  ASSERT_TRUE(listener.socket.Listen());
  // The client's endpoint is the loopback with the listener's port, so Connect reaches the
  // listener.
  client = std::make_unique<Bound>(tcp, v6, listener.socket.GetBoundPort());
  ASSERT_TRUE(client->socket.Create());
  ASSERT_TRUE(client->socket.Connect());
  CSocket* s = nullptr;
  ASSERT_TRUE(listener.socket.Accept(&s));
  // The accepted socket comes back as a raw pointer and is handed to the caller's unique_ptr.
  accepted.reset(s);
}

void TcpAcceptReceiveClose(bool v6) {
  CIPProto_TCP tcp;
  Bound listener(&tcp, v6);
  std::unique_ptr<Bound> client;
  std::unique_ptr<CSocket> server;
  TcpPair(v6, listener, client, server, &tcp);
  ASSERT_TRUE(server);
  // The accepted socket names its partner.
  ASSERT_TRUE(server->IsValid());
  EXPECT_TRUE(server->GetEndpoint()->IsSameAddress(*listener.endpoint));
  // Its port is the client's system-chosen port, not the listener's.
  EXPECT_NE(server->GetEndpoint()->GetPort(), listener.socket.GetBoundPort());

  ASSERT_TRUE(client->socket.Send(Text("abc")));
  CBufferBase<unsigned char> buffer;
  ASSERT_EQ(server->Recv(buffer, 100), 3);
  EXPECT_EQ(AsText(buffer), "abc");
  ASSERT_TRUE(server->Send(Text("reply")));
  ASSERT_EQ(client->socket.Recv(buffer, 100), 5);
  client->socket.Close();
  // After the peer closes, Recv returns -1 with an empty buffer rather than 0 bytes.
  EXPECT_EQ(server->Recv(buffer, 100), -1);
  EXPECT_EQ(buffer.GetCount(), 0u);
}

TEST(Socket, TcpAcceptReceiveAndPeerClose) { TcpAcceptReceiveClose(false); }

TEST(Socket, TcpOverIPv6Loopback) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  TcpAcceptReceiveClose(true);
}

TEST(Socket, RecvNeverOverfillsAnAttachedBuffer) {
  CIPProto_TCP tcp;
  Bound listener(&tcp);
  std::unique_ptr<Bound> client;
  std::unique_ptr<CSocket> server;
  TcpPair(false, listener, client, server, &tcp);
  ASSERT_TRUE(server);
  ASSERT_TRUE(client->socket.Send(Text("0123456789")));
  unsigned char storage[4];
  // With 4 bytes of attached storage each Recv gives 1 to 4 bytes, for example 4, 4 and 2 for the
  // 10 bytes sent.
  CBufferBase<unsigned char> small(storage, sizeof(storage));
  std::string got;
  while (got.size() < 10) {
    const int n = server->Recv(small, 100);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 4);
    got += AsText(small);
  }
  EXPECT_EQ(got, "0123456789");
}

TEST(Socket, SendDeliversEveryByteOfALargeBuffer) {
  CIPProto_TCP tcp;
  Bound listener(&tcp);
  std::unique_ptr<Bound> client;
  std::unique_ptr<CSocket> server;
  TcpPair(false, listener, client, server, &tcp);
  ASSERT_TRUE(server);
  std::string data(4 * 1024 * 1024, '\0');
  // Multiplying by 131 and truncating to a byte gives a pattern in which a lost, doubled or moved
  // chunk shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  // Reading on another thread drains the connection while Send runs; with no reader, 4 MiB would
  // fill the socket buffers and Send would block.
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    CBufferBase<unsigned char> chunk;
    while (got.size() < data.size()) {
      if (server->Recv(chunk, 65536) <= 0) break;
      got += AsText(chunk);
    }
    return got;
  });
  EXPECT_TRUE(client->socket.Send(Text(data)));
  // Compared as a bool, so a mismatch does not print 4 MiB.
  EXPECT_EQ(reader.get() == data, true);
}

TEST(Socket, SendToAClosedPeerFailsWithoutEndingTheProcess) {
  CIPProto_TCP tcp;
  Bound listener(&tcp);
  std::unique_ptr<Bound> client;
  std::unique_ptr<CSocket> server;
  TcpPair(false, listener, client, server, &tcp);
  ASSERT_TRUE(server);
  server->Close();
  CLogCapture log;
  bool failed = false;
  const CBufferBase<unsigned char> block = Text(std::string(65536, 'q'));
  // The first sends may still be accepted into buffers; up to 1000 blocks of 64 KiB give the
  // closed connection time to make a send fail. On POSIX, writing to such a socket raises SIGPIPE,
  // which must not end the test process.
  for (int i = 0; i < 1000 && !failed; ++i) failed = !client->socket.Send(block);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(log.Contains("CSocket::Send "));
}

TEST(Socket, CloseFromAnotherThreadWakesBlockedAccept) {
  CIPProto_TCP tcp;
  Bound listener(&tcp);
  ASSERT_TRUE(listener.Open());
  ASSERT_TRUE(listener.socket.Listen());
  // Set by the thread just before Accept, so the sleep below starts with that thread running.
  std::promise<void> entering;
  auto accept = std::async(std::launch::async, [&] {
    entering.set_value();
    CSocket* s = nullptr;
    const bool ok = listener.socket.Accept(&s);
    delete s;
    return ok;
  });
  entering.get_future().wait();
  // Whether Accept is already blocked or not yet inside, Close must end it: without the wake it
  // would wait for a client that never comes, far longer than the generous bound here.
  std::this_thread::sleep_for(20ms);
  listener.socket.Close();
  ASSERT_EQ(accept.wait_for(kWokenWithin), std::future_status::ready);
  // Accept reports failure, and the socket is no longer valid.
  EXPECT_FALSE(accept.get());
  EXPECT_FALSE(listener.socket.IsValid());
}

TEST(Socket, CloseFromAnotherThreadWakesBlockedRecvFrom) {
  CIPProto_UDP udp;
  Bound a(&udp);
  ASSERT_TRUE(a.Open());
  std::promise<void> entering;
  auto recv = std::async(std::launch::async, [&] {
    entering.set_value();
    CBufferBase<unsigned char> buffer;
    return a.socket.RecvFrom(buffer, nullptr);
  });
  entering.get_future().wait();
  std::this_thread::sleep_for(20ms);
  a.socket.Close();
  ASSERT_EQ(recv.wait_for(kWokenWithin), std::future_status::ready);
  EXPECT_EQ(recv.get(), -1);
}

TEST(Socket, PortAlreadyBoundIsRefused) {
  CIPProto_TCP tcp;
  Bound first(&tcp);
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(first.socket.Listen());
  const uint16_t port = first.socket.GetBoundPort();
  // The same port as the listening socket.
  Bound second(&tcp, false, port);
  ASSERT_TRUE(second.socket.Create());
  CLogCapture log;
  EXPECT_FALSE(second.socket.Bind());
  // The log names both the address and the port.
  EXPECT_TRUE(log.Contains("Failed to bind socket 127.0.0.1 port " + std::to_string(port)));
}

TEST(Socket, InvalidSocketCalls) {
  CSocket s;
  CLogCapture log;
  EXPECT_FALSE(s.IsValid());
  EXPECT_FALSE(s.Create());  // no endpoint, no protocol
  CBufferBase<unsigned char> b;
  // Recv on a socket that was never created fails with -1 and the buffer error message.
  EXPECT_EQ(s.Recv(b, 10), -1);
  EXPECT_TRUE(log.Contains("CSocket::Recv buffer error"));
  EXPECT_EQ(s.RecvFrom(b, nullptr), -1);
  EXPECT_TRUE(log.Contains("CSocket::RecvFrom buffer error"));
  // Close on a socket that was never created still returns true.
  EXPECT_TRUE(s.Close());

  // A source of the other family is refused.
  CIPProto_UDP udp;
  Bound a(&udp);
  ASSERT_TRUE(a.Open());
  CIPv6 v6;
  // An IPv6 source for an IPv4 socket is refused with -1.
  EXPECT_EQ(a.socket.RecvFrom(b, &v6), -1);
  EXPECT_TRUE(log.Contains("CSocket::RecvFrom Bad domain"));
}

TEST(Socket, ReceiverHandsDatagramsToTheMatchingSinks) {
  CIPProto_UDP udp;
  Bound hub(&udp), peer1(&udp), peer2(&udp);
  ASSERT_TRUE(hub.Open());
  ASSERT_TRUE(peer1.Open());
  ASSERT_TRUE(peer2.Open());
  std::unique_ptr<CIPbase> from1 = peer1.Address();
  std::unique_ptr<CIPbase> from2 = peer2.Address();
  std::unique_ptr<CIPbase> anyPort(peer1.endpoint->Clone());
  // Port 0 on the same loopback address matches datagrams from any port, here from both peers.
  anyPort->SetPort(0);
  CCollectSink sink1, sink2, sinkAny;
  ASSERT_TRUE(hub.socket.AddReceiver(from1.get(), &sink1));
  ASSERT_TRUE(hub.socket.AddReceiver(from2.get(), &sink2));
  ASSERT_TRUE(hub.socket.AddReceiver(anyPort.get(), &sinkAny));

  ASSERT_TRUE(peer1.socket.SendTo(Text("one"), *hub.Address()));
  ASSERT_TRUE(peer2.socket.SendTo(Text("two"), *hub.Address()));
  ASSERT_TRUE(sink1.WaitFor(1));
  ASSERT_TRUE(sink2.WaitFor(1));
  ASSERT_TRUE(sinkAny.WaitFor(2));  // one datagram can reach several sinks
  EXPECT_EQ(sink1.Frames(), std::vector<std::string>{"one"});
  EXPECT_EQ(sink2.Frames(), std::vector<std::string>{"two"});

  EXPECT_TRUE(hub.socket.RemoveReceiver(&sink1));
  // Removing the same sink a second time fails.
  EXPECT_FALSE(hub.socket.RemoveReceiver(&sink1));
  EXPECT_TRUE(hub.socket.RemoveReceiver(&sink2));
  EXPECT_TRUE(hub.socket.IsValid());
  // The last registration gone, the receiver stops and the socket is closed.
  EXPECT_TRUE(hub.socket.RemoveReceiver(&sinkAny));
  EXPECT_FALSE(hub.socket.IsValid());
  CLogCapture log;
  EXPECT_FALSE(hub.socket.AddReceiver(from1.get(), &sink1));
  // A registration needs an open socket.
  EXPECT_TRUE(log.Contains("CSocket::AddReceiver socket closed"));
}

// The sink is a registration's key: sinks that share one remote endpoint object are removed
// one by one, each its own; the socket keeps its own copy of the remote endpoint.
TEST(Socket, ReceiverRegistrationsAreKeyedBySink) {
  CIPProto_UDP udp;
  Bound hub(&udp), peer(&udp);
  ASSERT_TRUE(hub.Open());
  ASSERT_TRUE(peer.Open());
  std::unique_ptr<CIPbase> from = peer.Address();
  CCollectSink first, second, third;
  ASSERT_TRUE(hub.socket.AddReceiver(from.get(), &first));
  ASSERT_TRUE(hub.socket.AddReceiver(from.get(), &second));
  ASSERT_TRUE(hub.socket.AddReceiver(from.get(), &third));
  {
    CLogCapture log;
    // A sink that is already registered is refused, even with the same endpoint.
    EXPECT_FALSE(hub.socket.AddReceiver(from.get(), &second));
    EXPECT_TRUE(log.Contains("CSocket::AddReceiver sink already registered"));
  }
  from.reset();  // the registrations do not depend on the caller's object

  ASSERT_TRUE(peer.socket.SendTo(Text("a"), *hub.Address()));
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));
  ASSERT_TRUE(third.WaitFor(1));
  EXPECT_TRUE(hub.socket.RemoveReceiver(&second));
  EXPECT_FALSE(hub.socket.RemoveReceiver(&second));
  ASSERT_TRUE(peer.socket.SendTo(Text("b"), *hub.Address()));
  ASSERT_TRUE(first.WaitFor(2));
  ASSERT_TRUE(third.WaitFor(2));
  EXPECT_EQ(first.Frames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(third.Frames(), (std::vector<std::string>{"a", "b"}));
  // second was removed before "b" was sent, so it holds only "a".
  EXPECT_EQ(second.Frames(), std::vector<std::string>{"a"});
  EXPECT_TRUE(hub.socket.RemoveReceiver(&first));
  EXPECT_TRUE(hub.socket.RemoveReceiver(&third));
  EXPECT_FALSE(hub.socket.IsValid());
}

// A socket closed by its last registration's removal can be created again, and receives.
TEST(Socket, ReceivesAgainAfterItsLastReceiverLeftAndItWasCreatedAgain) {
  CIPProto_UDP udp;
  Bound hub(&udp), peer(&udp);
  ASSERT_TRUE(peer.Open());
  std::unique_ptr<CIPbase> from = peer.Address();
  for (int round = 0; round < 3; ++round) {
    // Open creates and binds a new socket on the same Bound; Address reads the port bound in this
    // round.
    ASSERT_TRUE(hub.Open());
    CCollectSink sink;
    ASSERT_TRUE(hub.socket.AddReceiver(from.get(), &sink));
    ASSERT_TRUE(peer.socket.SendTo(Text("x"), *hub.Address()));
    ASSERT_TRUE(sink.WaitFor(1)) << round;
    EXPECT_TRUE(hub.socket.RemoveReceiver(&sink));
    EXPECT_FALSE(hub.socket.IsValid());
  }
}

TEST(Socket, CloseStopsTheReceiver) {
  CIPProto_UDP udp;
  Bound hub(&udp), peer(&udp);
  ASSERT_TRUE(hub.Open());
  ASSERT_TRUE(peer.Open());
  std::unique_ptr<CIPbase> from = peer.Address();
  CCollectSink sink;
  ASSERT_TRUE(hub.socket.AddReceiver(from.get(), &sink));
  ASSERT_TRUE(peer.socket.SendTo(Text("x"), *hub.Address()));
  ASSERT_TRUE(sink.WaitFor(1));
  // Close returns true while a receiver is registered, and leaves the socket invalid.
  EXPECT_TRUE(hub.socket.Close());
  EXPECT_FALSE(hub.socket.IsValid());
}

// The program's own UDP-Lite framing carried over plain UDP, so the framing paths of SendTo
// and RecvFrom run on any machine.
class CFramedUDP : public CIPProto_UDPLite {
 public:
  // 17 is the IP protocol number of UDP, so the framing runs over plain UDP sockets.
  uint32_t GetProtocolNumber() const override { return 17; }
};

TEST(Socket, FramingProtocolAddsAndStripsItsHeader) {
  CFramedUDP framed;
  Bound a(&framed), b(&framed);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  a.endpoint->SetPort(a.socket.GetBoundPort());  // the header carries the endpoint's port
  ASSERT_TRUE(a.socket.SendTo(Text("payload"), *b.Address()));
  CBufferBase<unsigned char> buffer;
  CIPv4 source;
  ASSERT_EQ(b.socket.RecvFrom(buffer, &source), 1);
  EXPECT_EQ(AsText(buffer), "payload");
  // The source port comes from the header, which carries a's endpoint port, set above to a's bound
  // port.
  EXPECT_EQ(source.GetPort(), a.socket.GetBoundPort());

  // A plain datagram without a valid header is refused.
  CIPProto_UDP udp;
  Bound plain(&udp);
  ASSERT_TRUE(plain.Open());
  CLogCapture log;
  ASSERT_TRUE(plain.socket.SendTo(Text("no header here"), *b.Address()));
  // A datagram without the header fails with -1 and leaves the buffer empty.
  EXPECT_EQ(b.socket.RecvFrom(buffer, &source), -1);
  EXPECT_EQ(buffer.GetCount(), 0u);
  EXPECT_TRUE(log.Contains("CSocket::RecvFrom ExtractFrame failed !"));
}

TEST(Socket, RawSendToWithAWidePortFailsInTheFraming) {
  CIPProto_Raw raw;
  CIPv4 local, destination;
  local.SetLoopback();
  // Port 3 is inside the raw protocol's range of 0 to 15; the destination's 16 is one past it.
  local.SetPort(3);
  destination.SetLoopback();
  destination.SetPort(16);
  CSocket s;  // the framing fails before any descriptor is needed
  s.SetEndpoint(&local);
  s.SetProtocol(&raw);
  CLogCapture log;
  EXPECT_FALSE(s.SendTo(Text("x"), destination));
  EXPECT_TRUE(log.Contains("RAW Protocol: ports must be between 0-15"));
  EXPECT_TRUE(log.Contains("CSocket::SendTo FormatFrame failed !"));
}

}  // namespace

// A thread sleeping on a socket without a time-out is woken by either side: data on the
// socket (1, the socket first when both are ready) or its wake event (2); a cleared event
// no longer wakes anyone.
TEST(Socket, WaitReadableWithAWakeEvent) {
  CWakeEvent wake;
  ASSERT_TRUE(wake.IsValid());
  // A new event starts clear.
  EXPECT_FALSE(wake.Wait(0));
  CIPProto_UDP udp;
  Bound a(&udp), b(&udp);
  ASSERT_TRUE(a.Open() && b.Open());
  // With a time-out of 0 and nothing ready, the call returns 0.
  EXPECT_EQ(b.socket.WaitReadable(0, &wake), 0);

  auto waiter = std::async(std::launch::async, [&] { return b.socket.WaitReadable(-1, &wake); });
  // No result after 20 ms shows the waiter is blocked.
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(wake.Set());
  ASSERT_EQ(waiter.wait_for(5000ms), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 2);
  // Waking the waiter does not clear the event; it stays set until Clear.
  EXPECT_TRUE(wake.Wait(0));
  wake.Clear();
  EXPECT_FALSE(wake.Wait(0));
  EXPECT_EQ(b.socket.WaitReadable(0, &wake), 0);

  waiter = std::async(std::launch::async, [&] { return b.socket.WaitReadable(-1, &wake); });
  ASSERT_TRUE(a.socket.SendTo(Text("wake"), *b.Address()));
  ASSERT_EQ(waiter.wait_for(5000ms), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1);
  wake.Set();
  // With both data and a set event ready, 1 wins.
  EXPECT_EQ(b.socket.WaitReadable(-1, &wake), 1);
  // The datagram is still unread: WaitReadable does not consume it.
  EXPECT_EQ(b.socket.WaitReadable(-1, nullptr), 1);

  // A closed socket answers at once.
  b.socket.Close();
  EXPECT_EQ(b.socket.WaitReadable(-1, &wake), -1);
}
