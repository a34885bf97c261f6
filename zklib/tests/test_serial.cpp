/*
 * Tests CSerial and the zkplat serial layer against a pseudo-terminal, where the test writes and
 * reads the far end through CPty and CSerial opens the slave path. The fixture opens and
 * configures the port before each test, so every test starts on an open, raw line. ReadBytes and
 * CPty::Receive poll in short slices under a ten-second deadline, so a test that gets too few
 * bytes fails on a comparison instead of hanging. Later tests cover Cancel, Close and a wake event
 * ending blocked reads, hang-up, exclusive opening, rate and line settings, failure logging and
 * the mapping of port names.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/Serial.h"
#include "zklib/WakeEvent.h"
#include "zklib/platform/PlatformSerial.h"

namespace {

using namespace std::chrono_literals;

// One pseudo-terminal pair: the test plays the far end on the master, CSerial opens the slave.
class CPty {
 public:
  CPty() {
    // The error code from OpenPty is dropped; failure shows only through Ok(), which each test
    // asserts first.
    int error = 0;
    m_ok = zkplat::OpenPty(m_master, m_slave, error);
  }
  // The hang-up test calls CloseMaster early, so the destructor can run with m_master already at
  // -1.
  ~CPty() { CloseMaster(); }
  bool Ok() const { return m_ok; }
  const std::string& SlavePath() const { return m_slave; }
  bool Send(const std::vector<unsigned char>& bytes) {
    return zkplat::PtyWrite(m_master, bytes.data(), bytes.size());
  }
  // Collects count bytes, or what came before the deadline.
  std::vector<unsigned char> Receive(size_t count) {
    std::vector<unsigned char> got;
    // The deadline bounds the loop: a short delivery returns what arrived, and the comparison in
    // the test then fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      unsigned char buffer[256];
      // Each call waits at most 100 ms. A negative result ends the loop, while zero only repeats
      // it until the count or the deadline is reached.
      const long n = zkplat::PtyRead(m_master, buffer, sizeof buffer, 100);
      if (n < 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  void CloseMaster() {
    zkplat::PtyClose(m_master);
    // Marks the master closed, so a second CloseMaster hands -1 to PtyClose.
    m_master = -1;
  }

 private:
  bool m_ok = false;
  int m_master = -1;
  std::string m_slave;
};

// Reads until count bytes came or the deadline passed.
std::vector<unsigned char> ReadBytes(CSerial& serial, size_t count) {
  std::vector<unsigned char> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    unsigned char buffer[64];
    uint32_t n = 0;
    // A false result on a port that is still open is treated as a time-out and retried. Once the
    // port has closed, no later read can succeed, so the loop stops.
    if (!serial.Read(buffer, sizeof buffer, &n, 100)) {
      if (!serial.IsOpen()) break;
      continue;
    }
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs, so no test body ever sees an unopened
    // or unconfigured port.
    ASSERT_TRUE(m_pty.Ok()) << "no pseudo-terminal available";
    ASSERT_TRUE(m_serial.OpenPort(m_pty.SlavePath().c_str()));
    ASSERT_TRUE(m_serial.ApplySettings());
  }
  CPty m_pty;
  CSerial m_serial;
};

TEST_F(SerialTest, RawModeKeepsEveryByteBothWays) {
  // CR, XON, XOFF, the UECP frame bytes, and the bytes a cooked line would turn into signals,
  // end-of-file or line editing.
  const std::vector<unsigned char> bytes = {0x11, 0x13, 0x0D, 0xFE, 0xFF, 0x0A, 0x03, 0x04,
                                            0x1A, 0x1C, 0x7F, 0x15, 0x00, 0xFD, 0x0D, 0x0A};
  ASSERT_TRUE(m_pty.Send(bytes));
  EXPECT_EQ(ReadBytes(m_serial, bytes.size()), bytes);

  uint32_t written = 0;
  ASSERT_TRUE(m_serial.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(m_pty.Receive(bytes.size()), bytes);
}

TEST_F(SerialTest, ReadOnSilentLineTimesOutAndLeavesNothingPending) {
  unsigned char first[8] = {};
  // Starting n at 99 checks that a timed-out Read writes 0 back rather than leaving the old value.
  uint32_t n = 99;
  EXPECT_FALSE(m_serial.Read(first, sizeof first, &n, 100));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(m_serial.IsOpen());

  // Bytes that arrive after the time-out go into the buffer of the next call, not the old one.
  ASSERT_TRUE(m_pty.Send({0x41, 0x42}));
  EXPECT_EQ(ReadBytes(m_serial, 2), (std::vector<unsigned char>{0x41, 0x42}));
  // The buffer of the timed-out call stays untouched; the late bytes are not placed there.
  EXPECT_EQ(first[0], 0);
}

TEST_F(SerialTest, CancelEndsUnlimitedReadAndLaterReadsUntilReopen) {
  auto reader = std::async(std::launch::async, [this] {
    unsigned char b[4];
    uint32_t n = 0;
    return m_serial.Read(b, sizeof b, &n, -1);
  });
  // Cancel may land before or after the reader enters Read. The later reads below show that a
  // cancelled port keeps refusing, so the reader returns false either way.
  m_serial.Cancel();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get());

  // Even with bytes waiting, a cancelled port reads nothing.
  ASSERT_TRUE(m_pty.Send({0x55}));
  unsigned char b[4];
  uint32_t n = 0;
  // The read fails even with a 1000 ms wait and a byte already in the line.
  EXPECT_FALSE(m_serial.Read(b, sizeof b, &n, 1000));
  uint32_t written = 0;
  EXPECT_FALSE(m_serial.Write(b, 1, &written));

  // The byte the cancelled port did not read waited in the line, not in some old buffer.
  ASSERT_TRUE(m_serial.OpenPort(m_pty.SlavePath().c_str()));
  ASSERT_TRUE(m_serial.ApplySettings());
  ASSERT_TRUE(m_pty.Send({0x66}));
  // The byte sent during the cancel arrives first, followed by the one sent after reopening.
  EXPECT_EQ(ReadBytes(m_serial, 2), (std::vector<unsigned char>{0x55, 0x66}));
}

TEST_F(SerialTest, WakeEventEndsAnUnlimitedReadAndTheLineStaysUsable) {
  CWakeEvent wake;
  ASSERT_TRUE(wake.IsValid());
  auto reader = std::async(std::launch::async, [&] {
    unsigned char b[4];
    uint32_t n = 99;
    bool woken = false;
    const bool ok = m_serial.Read(b, sizeof b, &n, -1, &wake, &woken);
    return std::make_tuple(ok, n, woken);
  });
  ASSERT_TRUE(wake.Set());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  // A wake ends the read with true, zero bytes and woken set, unlike Cancel, whose read returns
  // false.
  EXPECT_EQ(reader.get(), std::make_tuple(true, 0u, true));
  // Left set for its owner: the next read with it returns at once, until it is cleared.
  unsigned char b[4];
  uint32_t n = 0;
  bool woken = false;
  EXPECT_TRUE(m_serial.Read(b, sizeof b, &n, -1, &wake, &woken));
  EXPECT_TRUE(woken);
  wake.Clear();

  // Not a cancel: bytes sent now are read, with the (cleared) event watched as well.
  ASSERT_TRUE(m_pty.Send({0x31, 0x32}));
  std::vector<unsigned char> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    // A false Read is accepted only while the port is still open, which means a plain 100 ms
    // time-out.
    ASSERT_TRUE(m_serial.Read(b, sizeof b, &n, 100, &wake, &woken) || m_serial.IsOpen());
    EXPECT_FALSE(woken);
    got.insert(got.end(), b, b + n);
  }
  EXPECT_EQ(got, (std::vector<unsigned char>{0x31, 0x32}));
}

TEST_F(SerialTest, CloseFromAnotherThreadOnlyCancelsTheReader) {
  std::atomic<bool> entered{false};
  auto reader = std::async(std::launch::async, [this, &entered] {
    unsigned char b[4];
    uint32_t n = 0;
    // The flag is set just before Read, so Close may still run before Read begins; the test
    // expects false in both orders.
    entered = true;
    return m_serial.Read(b, sizeof b, &n, -1);
  });
  while (!entered) std::this_thread::yield();
  m_serial.Close();
  EXPECT_FALSE(m_serial.IsOpen());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  // The line and its lock were given back: it opens again.
  EXPECT_TRUE(m_serial.OpenPort(m_pty.SlavePath().c_str()));
}

TEST_F(SerialTest, HangUpClosesThePortInsteadOfSpinning) {
  // Closing the master makes the slave see a hang-up. The reads below must notice it and close the
  // port instead of failing forever.
  m_pty.CloseMaster();
  unsigned char b[4];
  uint32_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (m_serial.IsOpen() && std::chrono::steady_clock::now() < deadline)
    EXPECT_FALSE(m_serial.Read(b, sizeof b, &n, 1000));
  EXPECT_FALSE(m_serial.IsOpen());
  EXPECT_FALSE(m_serial.Read(b, sizeof b, &n, 1000));
}

TEST_F(SerialTest, SecondOpenerIsRefusedUntilTheFirstCloses) {
  CSerial other;
  // While m_serial holds the slave, a second CSerial cannot open it.
  EXPECT_FALSE(other.OpenPort(m_pty.SlavePath().c_str()));
  m_serial.Close();
  EXPECT_TRUE(other.OpenPort(m_pty.SlavePath().c_str()));
}

TEST_F(SerialTest, EveryAcceptedRateIsSetAndReadBack) {
  for (const uint32_t rate : {110u, 300u, 600u, 1200u, 2400u, 4800u, 9600u, 14400u, 19200u, 38400u,
                              56000u, 57600u, 115200u, 128000u, 256000u}) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(m_serial.SetBaudRate(rate));
    const bool applied = m_serial.ApplySettings();
    // A rate with no fixed constant may be refused by this kernel and is skipped. A rate that has
    // a constant must apply and read back exactly.
    if (!applied && !zkplat::SerialRateHasConstant(rate)) continue;  // refused by this kernel
    ASSERT_TRUE(applied);
    uint32_t back = 0;
    ASSERT_TRUE(m_serial.GetLineBaudRate(&back));
    EXPECT_EQ(back, rate);
  }
  // The rate the UECP ports switch to most often without a fixed constant.
  ASSERT_TRUE(m_serial.SetBaudRate(56000));
  ASSERT_TRUE(m_serial.ApplySettings());
  uint32_t back = 0;
  ASSERT_TRUE(m_serial.GetLineBaudRate(&back));
  EXPECT_EQ(back, 56000u);
}

TEST_F(SerialTest, BadValuesAreRefusedOnAnOpenPort) {
  EXPECT_FALSE(m_serial.SetBaudRate(1000));
  // A refused setter leaves the stored value as it was: the default 9600 baud and 8 data bits
  // here.
  EXPECT_EQ(m_serial.GetBaudRate(), 9600u);
  EXPECT_FALSE(m_serial.SetDataBits(9));
  EXPECT_EQ(m_serial.GetDataBits(), 8u);
  EXPECT_FALSE(m_serial.SetParity(2));
  EXPECT_FALSE(m_serial.SetStopBits(3));
  EXPECT_TRUE(m_serial.SetDataBits(7));
  EXPECT_TRUE(m_serial.SetParity(0));
  EXPECT_TRUE(m_serial.SetStopBits(2));
  EXPECT_TRUE(m_serial.ApplySettings());
}

TEST(Serial, ClosedPortStoresAnyValueAndApplySettingsRefusesIt) {
  CPty pty;
  ASSERT_TRUE(pty.Ok());
  CSerial serial;
  // A closed port stores 9 data bits unchecked. ApplySettings then fails both while closed and
  // after OpenPort with that value.
  EXPECT_TRUE(serial.SetDataBits(9));
  EXPECT_EQ(serial.GetDataBits(), 9u);
  EXPECT_FALSE(serial.ApplySettings());  // not open
  ASSERT_TRUE(serial.OpenPort(pty.SlavePath().c_str()));
  EXPECT_FALSE(serial.ApplySettings());
  serial.Close();
  EXPECT_TRUE(serial.SetDataBits(8));
  // 1000 baud is likewise stored while closed, and it is refused only when applied.
  EXPECT_TRUE(serial.SetBaudRate(1000));
  ASSERT_TRUE(serial.OpenPort(pty.SlavePath().c_str()));
  EXPECT_FALSE(serial.ApplySettings());
}

TEST(Serial, AcceptedRateTable) {
  struct Row {
    uint32_t rate;
    bool accepted;
    bool fixedConstant;
  };
  const Row rows[] = {
      {110, true, true},     {9600, true, true},    {14400, true, false},  {56000, true, false},
      {57600, true, true},   {115200, true, true},  {128000, true, false}, {256000, true, false},
      {230400, false, true}, {76800, false, false}, {1000, false, false},  {0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    EXPECT_EQ(CSerial::IsValidBaudRate(row.rate), row.accepted);
    EXPECT_EQ(zkplat::SerialRateHasConstant(row.rate), row.fixedConstant);
  }
}

TEST(Serial, LineSettingsReadBack) {
  CPty pty;
  ASSERT_TRUE(pty.Ok());
  int error = 0;
  // Opens the slave through the platform layer directly, without CSerial.
  const int fd = zkplat::SerialOpen(pty.SlavePath().c_str(), error);
  ASSERT_GE(fd, 0) << error;
  const zkplat::SerialLineSettings rows[] = {
      {9600, 8, -1, 1}, {19200, 7, 0, 1}, {38400, 7, 1, 2}, {128000, 5, -1, 2}, {2400, 6, 0, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.baudRate);
    if (!zkplat::SerialSetLine(fd, row, error)) {
      // A failed SerialSetLine is allowed only for a rate without a fixed constant.
      EXPECT_FALSE(zkplat::SerialRateHasConstant(row.baudRate)) << error;
      continue;
    }
    zkplat::SerialLineSettings back;
    ASSERT_TRUE(zkplat::SerialGetLine(fd, back, error));
    // A pseudo-terminal keeps speed and stop bits but always reports 8 bits, no parity.
    EXPECT_EQ(back.baudRate, row.baudRate);
    EXPECT_EQ(back.stopBits, row.stopBits);
  }
  zkplat::SerialClose(fd);
}

TEST(Serial, OpenFailureIsLoggedOnceUntilAnOpenSucceeds) {
  CPty pty;
  ASSERT_TRUE(pty.Ok());
  const std::string missing = pty.SlavePath() + "-missing";
  CSerial serial;
  // Folding would hide repeated lines; every line must show here.
  const bool fold = g_LogFoldRepeats;
  // Repeat folding is switched off here and the saved value is restored further down.
  g_LogFoldRepeats = false;
  CLogCapture capture;
  EXPECT_FALSE(serial.OpenPort(missing.c_str()));
  EXPECT_FALSE(serial.OpenPort(missing.c_str()));
  EXPECT_FALSE(serial.OpenPort(missing.c_str()));
  // Three failures in a row produce a single log line.
  EXPECT_EQ(capture.Count("Serial: OpenPort failed"), 1u);
  EXPECT_TRUE(serial.OpenPort(pty.SlavePath().c_str()));
  EXPECT_FALSE(serial.OpenPort(missing.c_str()));
  EXPECT_FALSE(serial.OpenPort(missing.c_str()));
  g_LogFoldRepeats = fold;
  // The successful open resets the suppression, so the next failure is logged again, giving 2 in
  // all.
  EXPECT_EQ(capture.Count("Serial: OpenPort failed"), 2u) << capture.Text();
  const std::string logged = capture.Text();
  EXPECT_NE(logged.find(missing), std::string::npos);
}

TEST(Serial, WindowsPortNamesMapToSerialDevices) {
  const std::pair<const char*, const char*> rows[] = {
      {"COM1", "/dev/ttyS0"},
      {"com3", "/dev/ttyS2"},
      {"COM12", "/dev/ttyS11"},
      {"\\\\.\\COM10", "/dev/ttyS9"},
      {"COM0", "COM0"},
      {"COM", "COM"},
      {"COM1x", "COM1x"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/pts/7", "/dev/pts/7"},
      {"", ""},
  };
  for (const auto& [name, path] : rows) EXPECT_EQ(CSerial::DevicePathFromName(name), path) << name;
}

}  // namespace
