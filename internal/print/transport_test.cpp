/*
 * Exercises both printer transports through their public entry points, against fake network
 * printers and pseudo-terminals. The first tests need no printer: they pin how a configuration or
 * an address becomes a transport, and which dial errors are worth another attempt. The network
 * tests then cover retries, deadlines and the queueing of jobs to one destination, with DialWatch
 * counting the attempts. The device tests cover a write that hangs and the paths that must never
 * be written to. Some tests change process-wide settings, the demo flag, the print dialer or the
 * data folder, and put them back afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "internal/base/oserror.h"
#include "internal/netaccess/http.h"
#include "internal/netaccess/netaccess.h"
#include "internal/paths/paths.h"
#include "internal/print/dest_slots.h"
#include "internal/print/fake_printer_test.h"
#include "internal/print/print_dial.h"
#include "internal/print/pty_test.h"
#include "internal/print/transport.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::print {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// EXPECT is used because ASSERT cannot leave a function that returns a value; a failure is
// recorded and the caller gets nullptr.
std::unique_ptr<Transport> mustTransport(const Config& cfg) {
  auto t = NewTransport(cfg);
  EXPECT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t && *t) << "no transport for mode " << cfg.Mode;
  return t && *t ? std::move(*t) : nullptr;
}

Config network(std::string addr) { return Config{.Mode = "network", .Address = std::move(addr)}; }
Config device(std::string path) { return Config{.Mode = "device", .Device = std::move(path)}; }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A job larger than every buffer between the till and a printer that stops reading.
const std::string kBigJob(16 << 20, 'x');

// ":9100" is added only when the address has no colon at all. So "[fe80::1]" gets no default port
// and is refused for lack of "]:", while "fe80::1" passes as a bare literal with more than one
// colon. Errors quote the trimmed address. The mode is compared exactly, without trimming or
// folding case, hence the refusals of "OFF" and " network".
TEST(NewTransport, ModesAndAddresses) {
  struct {
    Config cfg;
    const char* want;  // Describe(), "" for no transport, or the error
  } cases[] = {
      {network("10.0.0.7"), "network 10.0.0.7:9100"},
      {network(" 10.0.0.7:9101 "), "network 10.0.0.7:9101"},
      {network("printer.local"), "network printer.local:9100"},
      {network("fe80::1"), "network fe80::1"},  // an IPv6 literal is dialled as it is
      {network("[fe80::1]:9100"), "network [fe80::1]:9100"},
      {network("10.0.0.7:0"), "printer address \"10.0.0.7:0\": invalid port"},
      {network("10.0.0.7:65536"), "printer address \"10.0.0.7:65536\": invalid port"},
      {network("10.0.0.7:"), "printer address \"10.0.0.7:\": invalid port"},
      {network("10.0.0.7:ipp"), "printer address \"10.0.0.7:ipp\": invalid port"},
      {network("[fe80::1]"), "printer address \"[fe80::1]\": invalid port"},
      {network("  "), "printer address required for network mode"},
      {device(" /dev/usb/lp0 "), "device /dev/usb/lp0"},
      {device(""), "printer device path required for device mode"},
      {Config{.Mode = "system", .Address = "Kitchen"}, "unknown printer mode \"system\""},
      {Config{.Mode = "OFF"}, "unknown printer mode \"OFF\""},
      {Config{.Mode = " network", .Address = "10.0.0.7"}, "unknown printer mode \" network\""},
      {Config{.Mode = "off", .Address = "10.0.0.7"}, ""},
      {Config{.Mode = ""}, ""},
  };
  for (const auto& c : cases) {
    auto t = NewTransport(c.cfg);
    // Three outcomes fold into one string: the error's message, the description of a transport, or
    // "" when there is neither error nor transport.
    std::string got = !t ? t.error().message() : *t ? (*t)->Describe() : "";
    EXPECT_EQ(got, c.want) << c.cfg.Mode << " " << c.cfg.Address << c.cfg.Device;
  }
}

// Blanks are trimmed before the first character is looked at. A blank address means no printer
// here, whereas NewTransport in network mode reports it as an error.
TEST(TransportForAddress, PathsAreDevicesTheRestNetworkPrinters) {
  struct {
    const char* addr;
    const char* want;
  } cases[] = {{"/dev/usb/lp1", "device /dev/usb/lp1"},
               {" 10.0.0.9 ", "network 10.0.0.9:9100"},
               {"kitchen.local:9101", "network kitchen.local:9101"},
               {" \t ", ""},
               {"10.0.0.9:0", "printer address \"10.0.0.9:0\": invalid port"}};
  for (const auto& c : cases) {
    auto t = TransportForAddress(c.addr);
    std::string got = !t ? t.error().message() : *t ? (*t)->Describe() : "";
    EXPECT_EQ(got, c.want) << c.addr;
  }
}

// Retrying suits a printer that is just waking up, which refuses or resets the connection. The
// errors are wrapped as a dialer would wrap them, so the check has to look through to the cause.
TEST(IsRetryableDialErr, RefusedAndResetOnly) {
  EXPECT_TRUE(isRetryableDialErr(Wrap(netaccess::ErrConnectionRefused, "dial tcp 10.0.0.7:9100")));
  EXPECT_TRUE(isRetryableDialErr(Wrap(OSError("connect", "", ECONNRESET), "dial tcp 10.0.0.7:9100")));
  EXPECT_FALSE(isRetryableDialErr(Wrap(netaccess::ErrDNS, "dial tcp nowhere:9100")));
  EXPECT_FALSE(isRetryableDialErr(Wrap(netaccess::ErrTimeout, "dial tcp 10.0.0.7:9100")));
  EXPECT_FALSE(isRetryableDialErr(netaccess::ErrOutboundDisabled));
  EXPECT_FALSE(isRetryableDialErr(ErrDeadlineExceeded));
}

class NetworkPrinter : public ::testing::Test {
 protected:
  // The demo flag outlives a test, so it is cleared even when an ASSERT ends the test early.
  void TearDown() override { netaccess::SetDemo(false); }
};

// While it lives, counts the transport's connection attempts and runs
// after_failure with the number of each one that failed, before the
// transport pauses for the next: a test brings a printer up between two
// attempts without racing the pauses.
class DialWatch {
 public:
  explicit DialWatch(std::function<void(int)> after_failure = nullptr) {
    // The replacement still dials for real, so refusals, name errors and the demo block reach the
    // transport unchanged.
    auto real = netaccess::DialContext(netaccess::TCPDialer(testsupport::kHangLimit));
    previous_ = SetPrintDialerForTest(
        [this, real, after_failure](const Context& ctx, std::string_view net, std::string_view addr) {
          auto conn = real(ctx, net, addr);
          int n = ++attempts_;
          // Runs inside the dial, before the failure is returned, so a printer started here is
          // listening before the next attempt begins.
          if (!conn && after_failure) after_failure(n);
          return conn;
        });
  }
  // The installed function holds a pointer to this object, so the former dialer must be back
  // before the object goes. The same pointer is why copying is disabled.
  ~DialWatch() { SetPrintDialerForTest(std::move(previous_)); }
  DialWatch(const DialWatch&) = delete;
  DialWatch& operator=(const DialWatch&) = delete;
  int attempts() const { return attempts_.load(); }

 private:
  std::atomic<int> attempts_{0};
  netaccess::DialFunc previous_;
};

TEST_F(NetworkPrinter, DefaultPortAndGivenPort) {
  FakePrinter standard;  // on port 9100
  standard.Listen();
  auto t = mustTransport(network(standard.host()));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Describe(), "network " + standard.host() + ":9100");
  ASSERT_TRUE(t->Print(Context(), "job one"));

  FakePrinter other(0);  // any free port
  other.Listen();
  auto t2 = mustTransport(network("  " + other.addr() + " "));
  ASSERT_TRUE(t2);
  ASSERT_TRUE(t2->Print(Context(), "job two"));

  // Print returns once the system has taken the bytes, which may be before the printer has read
  // them; hence the wait before comparing.
  ASSERT_TRUE(standard.WaitFor(1, true));
  ASSERT_TRUE(other.WaitFor(1, true));
  EXPECT_EQ(standard.Conns()[0].bytes, "job one");
  EXPECT_EQ(other.Conns()[0].bytes, "job two");
}

TEST_F(NetworkPrinter, RefusedTwiceThenAccepted) {
  FakePrinter p;
  // Up only once the second attempt was refused.
  DialWatch dials([&](int n) {
    // Attempts 1 and 2 are refused and the third is accepted, whatever the speed of the machine.
    if (n == 2) p.Listen();
  });
  auto start = Clock::now();
  Status st = mustTransport(network(p.host()))->Print(Context(), "after a wake-up");
  double took = secondsSince(start);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(dials.attempts(), 3);
  // The pauses add up to 0.9 s; the bound of 0.85 s leaves a little room for timing.
  EXPECT_GE(took, 0.85) << "0.3 s and 0.6 s between the attempts";
  ASSERT_TRUE(p.WaitFor(1, true));
  // Refused attempts never became connections, so the printer sees a single one with the whole
  // job.
  EXPECT_EQ(p.Conns().size(), 1u);
  EXPECT_EQ(p.Conns()[0].bytes, "after a wake-up");
}

TEST_F(NetworkPrinter, RefusedThreeTimes) {
  FakePrinter p;  // never listens
  DialWatch dials;
  auto start = Clock::now();
  Status st = mustTransport(network(p.host()))->Print(Context(), "lost");
  double took = secondsSince(start);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("printer connect " + p.host() + ":9100: "));
  // The cause must survive the "printer connect" wrapping, so that callers can tell a refusal from
  // other failures.
  EXPECT_TRUE(Is(st.error(), netaccess::ErrConnectionRefused));
  EXPECT_EQ(dials.attempts(), 3);
  EXPECT_GE(took, 0.85) << "three attempts, 0.3 s and 0.6 s apart";
}

// The .invalid domain is reserved and never resolves, so the test does not depend on the local
// network.
TEST_F(NetworkPrinter, UnknownHostFailsAtOnce) {
  DialWatch dials;
  Status st = mustTransport(network("printer.invalid"))->Print(Context(), "lost");
  ASSERT_FALSE(st);
  EXPECT_EQ(dials.attempts(), 1) << "no retries for a name that does not resolve";
  EXPECT_THAT(st.error().message(), StartsWith("printer connect printer.invalid:9100: "));
  EXPECT_TRUE(Is(st.error(), netaccess::ErrDNS));
}

// The printer accepts but does not read, so the socket buffers fill up and sendAll waits for room
// until the context ends. The lower bound on the time shows that the write waited for the 500 ms
// deadline instead of failing early.
TEST_F(NetworkPrinter, WriteEndsAtTheDeadline) {
  FakePrinter p;
  p.Listen(FakePrinter::Mode::kStall);
  auto [ctx, cancel] = WithTimeout(Context(), 500ms);
  auto start = Clock::now();
  Status st = mustTransport(network(p.host()))->Print(ctx, kBigJob);
  double took = secondsSince(start);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "printer write " + p.host() + ":9100: context deadline exceeded");
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  EXPECT_GE(took, 0.45);
  cancel();
}

// Retries cover the dial alone. Once bytes have been sent, nobody knows how many were printed, and
// a second attempt could print part of the job twice.
TEST_F(NetworkPrinter, ResetDuringTheWriteIsNotRetried) {
  FakePrinter p;
  p.Listen(FakePrinter::Mode::kReset);
  Status st = mustTransport(network(p.host()))->Print(Context(), kBigJob);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("printer write " + p.host() + ":9100: "));
  EXPECT_EQ(p.Conns().size(), 1u) << "a job is never sent twice";
}

// The default port is added before the slot's key is built, so both spellings wait for the same
// "network:host:9100". The first job cannot finish while the printer stalls, because kBigJob does
// not fit in the buffers.
TEST_F(NetworkPrinter, JobsToOnePrinterRunOneAfterTheOther) {
  FakePrinter p;
  p.stall_first = 300ms;
  p.Listen();
  auto first = std::async(std::launch::async, [&] { return mustTransport(network(p.host()))->Print(Context(), kBigJob); });
  // The slot is taken before dialling, so a connection at the printer proves that the first job
  // holds it.
  ASSERT_TRUE(p.WaitFor(1, false));
  // The same printer, addressed with its port written out.
  Status second = mustTransport(network(p.host() + ":9100"))->Print(Context(), "second");
  Status first_st = first.get();
  ASSERT_TRUE(first_st) << first_st.error().message();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(p.WaitFor(2, true));
  auto conns = p.Conns();
  EXPECT_EQ(conns[0].bytes.size(), kBigJob.size());
  EXPECT_EQ(conns[1].bytes, "second");
  EXPECT_GT(conns[1].accepted, conns[0].reading) << "the second job dialled only after the first was done";
}

TEST_F(NetworkPrinter, BusyWhenTheWaitEnds) {
  FakePrinter p;
  p.Listen(FakePrinter::Mode::kStall);
  auto first = std::async(std::launch::async, [&] {
    // Without a deadline of its own the write would end after 10 s; this longer limit lets the
    // first job hold the slot and still finish after the release.
    auto [ctx, cancel] = WithTimeout(Context(), testsupport::kHangLimit);
    return mustTransport(network(p.host()))->Print(ctx, kBigJob);
  });
  ASSERT_TRUE(p.WaitFor(1, false));
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  Status second = mustTransport(network(p.host() + ":9100"))->Print(ctx, "second");
  ASSERT_FALSE(second);
  // "printer busy" instead of "printer write" shows that the 200 ms ran out while waiting for the
  // slot.
  EXPECT_EQ(second.error().message(), "printer busy " + p.host() + ":9100: context deadline exceeded");
  EXPECT_EQ(p.Conns().size(), 1u) << "the waiting job never dialled";
  // The first job can end well only after the printer reads again, so this has to come before
  // first.get().
  p.Release();
  Status first_st = first.get();
  EXPECT_TRUE(first_st) << first_st.error().message();
}

// The refusal comes from the dialer itself, so it counts as one attempt; it is not a refused
// connection and is not retried. A device transport never dials and keeps working in demo mode.
TEST_F(NetworkPrinter, DemoModeRefusesEveryDial) {
  FakePrinter p;
  p.Listen();
  netaccess::SetDemo(true);
  DialWatch dials;
  Status st = mustTransport(network(p.host()))->Print(Context(), "demo");
  ASSERT_FALSE(st);
  EXPECT_EQ(dials.attempts(), 1) << "the refusal is not tried again";
  EXPECT_EQ(st.error().message(),
            "printer connect " + p.host() + ":9100: outbound network is disabled on the public demo till");
  EXPECT_TRUE(Is(st.error(), netaccess::ErrOutboundDisabled));
  Pty pty;
  ASSERT_TRUE(mustTransport(device(pty.path()))->Print(Context(), "device")) << "devices are not network";
  EXPECT_EQ(pty.Read(6), "device");
  EXPECT_TRUE(p.Conns().empty());
}

TEST(DevicePrinter, WritesReachTheDevice) {
  Pty pty;
  // The explicit length is needed because the job contains a zero byte, where a plain conversion
  // would stop. The 17 bytes are the 16 written out and the literal's own terminating zero.
  const std::string job("\x1B\x40receipt\n\x00\xFF\x1D\x56\x42\x03", 17);
  ASSERT_TRUE(mustTransport(device(pty.path()))->Print(Context(), job));
  auto kitchen = TransportForAddress(" " + pty.path() + " ");
  ASSERT_TRUE(kitchen && *kitchen);
  ASSERT_TRUE((*kitchen)->Print(Context(), "ticket"));
  // 17 bytes of the job and 6 of "ticket" make 23, in the order in which they were printed, with
  // no byte altered on the way.
  EXPECT_EQ(pty.Read(job.size() + 6), job + "ticket");
  EXPECT_TRUE(mustTransport(device("/dev/null"))->Print(Context(), "gone"));
}

// Nobody reads the terminal, so the write blocks in its own thread, which keeps the lease. The
// first Print ends at its context, the second never gets past the slot, and another device is not
// affected because the slots go by path.
TEST(DevicePrinter, HungDeviceHoldsOnlyItsOwnSlot) {
  Pty pty;  // never read
  auto t = mustTransport(device(pty.path()));
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  // This temporary string is gone when Print returns, while the write is still blocked; the thread
  // works on its own copy of the bytes.
  Status st = t->Print(ctx, std::string(1 << 20, 'x'));  // returns: the caller is not held past its context
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "printer write " + pty.path() + ": context deadline exceeded");

  auto [ctx2, cancel2] = WithTimeout(Context(), 200ms);
  Status busy = t->Print(ctx2, "next");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "printer busy " + pty.path() + ": context deadline exceeded");
  EXPECT_TRUE(mustTransport(device("/dev/null"))->Print(Context(), "other")) << "other devices print on";

  pty.CloseMaster();  // the blocked write fails now and frees the device
  auto [ctx3, cancel3] = WithTimeout(Context(), testsupport::kHangLimit);
  // Uses the same key as deviceTransport. The lease is released in the writing thread some time
  // after the terminal closes, so the test waits for it rather than checking once.
  auto lease = acquireDest(ctx3, "device:" + pty.path());
  EXPECT_TRUE(lease) << "the slot is released once the write returned";
}

// Regular files do open, and are then refused by their type before a byte is written. The other
// paths already fail in open: a directory cannot be opened for writing, O_NOFOLLOW rejects the
// link, and a missing file is not created. The link's message names the link, not the database
// behind it.
TEST(DevicePrinter, OnlyCharacterDevicesOutsideTheDataFolder) {
  testsupport::TempDir data("print-data");
  testsupport::TempDir elsewhere("print-else");
  const std::string saved = paths::DataDir();
  paths::SetDataDir(data.path());
  const std::string db = data / "corvane-pos.db";
  // The length of 33 keeps the text after the embedded zero; without it the content would end
  // after 15 bytes.
  const std::string content("SQLite format 3\0 the shop's books", 33);
  std::ofstream(db, std::ios::binary) << content;
  const std::string link = elsewhere / "printer";
  std::filesystem::create_symlink(db, link);
  const std::string plain = elsewhere / "notes.txt";
  std::ofstream(plain) << "notes";

  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {db, "printer open " + db + ": not a character device"},
      {plain, "printer open " + plain + ": not a character device"},
      {data.path(), "printer open " + data.path() + ": open " + data.path() + ": is a directory"},
      {link, "printer open " + link + ": open " + link + ": too many levels of symbolic links"},
      {elsewhere / "missing", "printer open " + (elsewhere / "missing") + ": open " + (elsewhere / "missing") +
                                  ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // Both ways of building a transport must lead to the same refusal, so a kitchen address cannot
    // reach what the main printer setting cannot.
    for (bool kitchen : {false, true}) {
      auto t = kitchen ? TransportForAddress(c.path) : NewTransport(device(c.path));
      ASSERT_TRUE(t && *t) << c.path;
      Status st = (*t)->Print(Context(), "\x1B\x40overwritten");
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  EXPECT_EQ(testsupport::ReadFile(db), content);
  EXPECT_EQ(testsupport::ReadFile(plain), "notes");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "missing")) << "nothing is created";
  paths::SetDataDir(saved);
}

// A device node inside the data folder is refused too, also when reached
// through a folder link from outside. Making a node needs the right to; the
// case is skipped without it.
TEST(DevicePrinter, NoDeviceNodeInsideTheDataFolder) {
  testsupport::TempDir data("print-data");
  testsupport::TempDir elsewhere("print-else");
  const std::string node = data / "tty0";
  if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
  // A file system mounted without device support lets the node be made but not opened. The
  // transport would then fail in open with a different message, so the case is skipped.
  int probe = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "device nodes do not open on this file system";
  ::close(probe);
  const std::string saved = paths::DataDir();
  paths::SetDataDir(data.path());
  // O_NOFOLLOW looks only at the last part of a path, so a link to the folder is followed and the
  // open succeeds. What refuses the node is the comparison of the opened file's real path with
  // that of the data folder.
  std::filesystem::create_directory_symlink(data.path(), elsewhere / "shop");
  for (const std::string& path : {node, elsewhere / "shop/tty0"}) {
    Status st = mustTransport(device(path))->Print(Context(), "x");
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().message(), "printer open " + path + ": not a character device");
  }
  paths::SetDataDir(saved);
  // With the data folder moved back, the same node is accepted, which shows that its place caused
  // the refusal and not its type.
  EXPECT_TRUE(mustTransport(device(node))->Print(Context(), "x")) << "the same node outside the data folder prints";
}

}  // namespace
}  // namespace cv::print
