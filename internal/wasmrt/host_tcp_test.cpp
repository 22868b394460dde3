/*
 * Drives the TCP host calls from a real guest: a small C program compiled to WebAssembly reads
 * commands line by line, makes the matching call and prints the result, which the tests compare as
 * text. An echo server on a loopback port is the peer, and the fixture supplies a host state for
 * each plug-in and grants that a test switches on and off in the database. Connections live in the
 * process-wide registry, so handles carry over from one run of the guest to the next within a
 * test, and the steps depend on their order. Teardown empties the registry for both plug-ins,
 * which lets every test count handles from 0.
 */
#include "internal/wasmrt/tcp_conns.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/text.h"
#include "internal/dbtest/log_capture.h"
#include "internal/netaccess/netaccess.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/line_guest_test.h"
#include "platform/wasm/engine.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/loopback_socket.h"

namespace cv::wasmrt {
namespace {

using namespace std::chrono_literals;

// A TCP service on 127.0.0.1 that echoes what it gets, and answers "BIG"
// with 300,000 bytes.
class EchoServer {
 public:
  // The thread starts in the constructor body, when all members already exist, including those
  // declared after acceptor_ that the thread uses.
  EchoServer() {
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{port_.fd(), POLLIN, 0};
        // The 20 ms limit lets the loop look at stop_ again; a blocking accept would hang the join
        // in the destructor when no client comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // The acceptor is joined before conns_ is walked, since it is the one that appends to conns_.
  // Afterwards the list can no longer change under the loop.
  ~EchoServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_.port(); }

 private:
  void serve(int fd) {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string got(buf, static_cast<size_t>(n));
      // This compares what one recv returned, so "BIG" has to arrive in one piece and alone. The
      // tests see to that by writing it in a single call and reading earlier echoes first.
      std::string out = got == "BIG" ? std::string(300000, 'b') : got;
      // A send may take only part of the 300,000 bytes, so the loop goes on from what was
      // accepted. Its break leaves just this loop; a broken connection is then noticed by the next
      // recv.
      for (size_t done = 0; done < out.size();) {
        ssize_t w = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
    ::close(fd);
  }
  testsupport::HeldPort port_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// A plug-in that runs one TCP call per line of its input and prints its
// result (and for reads what it got):
//   open <host> <port> <ms> | write <h> <text> | read <h> <cap> <ms> | close <h>
//   openbad | writebad <h> | readbad <h>   (ranges past its memory)
const char* kTCPGuest = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(tcp_open) int tcp_open(const char* host, int len, int port, int ms);
CV(tcp_write) int tcp_write(int h, const char* p, int len);
CV(tcp_read) int tcp_read(int h, char* out, int cap, int ms);
CV(tcp_close) int tcp_close(int h);
static char line[4096];
static char out[1000000];
int main(void) {
  while (fgets(line, sizeof line, stdin)) {
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = 0;
    char cmd[16] = {0}, a[1024] = {0};
    int x = 0, y = 0, z = 0;
    if (sscanf(line, "%15s", cmd) != 1) return 1;
    if (strcmp(cmd, "open") == 0 && sscanf(line, "open %1023s %d %d", a, &x, &y) == 3) {
      if (strcmp(a, "-") == 0) a[0] = 0;
      printf("%d\n", tcp_open(a, (int)strlen(a), x, y));
    } else if (strcmp(cmd, "write") == 0 && sscanf(line, "write %d %1023s", &x, a) == 2) {
      if (strcmp(a, "-") == 0) a[0] = 0;
      printf("%d\n", tcp_write(x, a, (int)strlen(a)));
    } else if (strcmp(cmd, "read") == 0 && sscanf(line, "read %d %d %d", &x, &y, &z) == 3) {
      int rc = tcp_read(x, out, y, z);
      printf("%d", rc);
      if (rc > 0 && rc < 100) printf(" %.*s", rc, out);
      printf("\n");
    } else if (strcmp(cmd, "close") == 0 && sscanf(line, "close %d", &x) == 1) {
      printf("%d\n", tcp_close(x));
    } else if (strcmp(cmd, "openbad") == 0) {
      printf("%d\n", tcp_open((const char*)0xFFFFFF00, 200, 80, 10));
    } else if (strcmp(cmd, "writebad") == 0 && sscanf(line, "writebad %d", &x) == 1) {
      printf("%d\n", tcp_write(x, (const char*)0xFFFFFF00, 200));
    } else if (strcmp(cmd, "readbad") == 0 && sscanf(line, "readbad %d", &x) == 1) {
      printf("%d\n", tcp_read(x, (char*)0xFFFFFF00, 200, 10));
    } else {
      return 2;
    }
  }
  return 0;
}
)";

// Both plug-ins get a state, but only "acme" has permission rows, inserted as not granted. Grant
// updates those rows, so a permission that SetUp did not insert cannot be switched on through it.
class TCPTest : public pluginreg::RegistryTest {
 protected:
  // Compiling the C guest is slow compared with running it, so one module is shared by the whole
  // suite and each Event makes its own instance from it.
  static void SetUpTestSuite() { module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kTCPGuest)); }
  void SetUp() override {
    RegistryTest::SetUp();
    for (const char* id : {"acme", "beta"}) {
      Plugin({.id = id});
      st_[id].pluginID = id;
      st_[id].db = &DB();
      st_[id].ctx = ctx_;
    }
    grant_ = fmt::format("tcp:localhost:{}", echo_.port());
    // The exact address, the wildcard and the bracketed IPv6 form are the three shapes the tests
    // need. The port is part of the permission and is known only once the echo server listens.
    for (const std::string& p : {grant_, std::string("tcp:*"), fmt::format("tcp:[::1]:{}", echo_.port())}) {
      Exec(fmt::format("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                       "('acme/{}', 'acme', '{}', 0)",
                       p, p));
    }
  }
  // Demo mode and the registry are global to the process, and an assertion that fails early would
  // otherwise leave them set for the next test.
  void TearDown() override {
    netaccess::SetDemo(false);
    TCPConns().CloseAll("acme");
    TCPConns().CloseAll("beta");
  }
  void Grant(const std::string& perm, bool on = true) {
    Exec(fmt::format("UPDATE plugin_permissions SET granted = {} WHERE plugin_id = 'acme' AND permission = '{}'",
                     on ? 1 : 0, perm));
  }
  // One instance (one event) running these lines; its output lines.
  std::vector<std::string> Event(const std::vector<std::string>& lines, const char* plugin = "acme") {
    return testing::RunLines(**module_, &st_[plugin], lines);
  }
  std::string open(std::string_view host = "localhost", int ms = 2000) {
    return fmt::format("open {} {} {}", host, echo_.port(), ms);
  }

  static std::shared_ptr<const wasm::Module>* module_;
  EchoServer echo_;
  std::string grant_;
  std::map<std::string, HostState> st_;
};
std::shared_ptr<const wasm::Module>* TCPTest::module_ = nullptr;

TEST_F(TCPTest, OpenWriteReadClose) {
  dbtest::LogCapture logs;
  // Without a grant: refused, and both permissions asked are audited.
  EXPECT_EQ(Event({open()}), std::vector<std::string>{"-2"});
  // Two rows for one attempt: tcpAddrAuthorized asks for the exact address and then for "tcp:*"
  // when neither is granted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND entity_id = 'acme'"), 2);
  // "tcp:*" alone does not reach a private address.
  Grant("tcp:*");
  EXPECT_EQ(Event({open()}), std::vector<std::string>{"-2"});
  EXPECT_FALSE(logs.Matching("non-public address needs the exact permission for localhost").empty());

  Grant(grant_);
  // The refused opens above took no number, so this connection is handle 0. In the results -1 is
  // an unknown handle, -2 a refusal, -3 a host failure and -4 a bad argument. The read with 0 ms
  // is raised to 1 ms and times out as -3, and "-" stands for an empty string in the guest's
  // commands.
  const std::vector<testing::Step> steps = {
      {"open", open(), "0"},
      {"write", "write 0 ping", "4"},
      {"read what came back", "read 0 100 2000", "4 ping"},
      {"nothing more within 1 ms", "read 0 100 0", "-3"},
      {"an empty write", "write 0 -", "0"},
      {"a handle never opened", "write 7 x", "-1"},
      {"a read of capacity 0", "read 0 0 10", "-4"},
      {"an out range past the memory", "readbad 0", "-4"},
      {"a data range past the memory", "writebad 0", "-4"},
      {"a host range past the memory", "openbad", "-4"},
      {"an empty host", fmt::format("open - {} 10", echo_.port()), "-4"},
      {"port 0", "open localhost 0 10", "-4"},
      {"port 65536", "open localhost 65536 10", "-4"},
  };
  testing::ExpectSteps([&](const std::vector<std::string>& lines) { return Event(lines); }, steps);
  // One line exactly: of the steps above, only the read with nothing to fetch got as far as
  // waiting and failed there.
  EXPECT_EQ(logs.Matching("[wasm:acme] tcp read handle 0 failed: i/o timeout").size(), 1u);

  // A big answer comes in reads of at most 256 KiB, however large the buffer.
  std::vector<std::string> big = {"write 0 BIG"};
  // Two reads would do if the data were all there (262,144 + 37,856), but a read returns whatever
  // has arrived, so eight leave room for smaller pieces. Reads past the end of the data just time
  // out after 500 ms.
  for (int i = 0; i < 8; ++i) big.push_back("read 0 1000000 500");
  auto got = Event(big);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], "3");
  int64_t total = 0;
  // Stops at 300,000 because later entries are the timeouts of surplus reads, which are negative
  // and would trip the assertion.
  for (size_t i = 1; i < got.size() && total < 300000; ++i) {
    int64_t n = std::atoll(got[i].c_str());
    ASSERT_GT(n, 0) << i;
    EXPECT_LE(n, 262144);
    total += n;
  }
  EXPECT_EQ(total, 300000);

  // The next event's instance uses the same connection; another plug-in's
  // handle 0 is not it.
  EXPECT_EQ(Event({"write 0 again", "read 0 5 2000"}), (std::vector<std::string>{"5", "5 again"}));
  // "beta" holds no grant at all and still gets -1, not -2: the handle is looked up in its own
  // table before any grant is asked. Closing a handle it does not have is answered with 0.
  EXPECT_EQ(Event({"write 0 x", "close 0"}, "beta"), (std::vector<std::string>{"-1", "0"}));

  // A revoked grant cuts the open connection off; closing still works.
  Grant(grant_, false);
  // With the wildcard gone too, no grant covers the address any more, and the handle itself still
  // exists, hence -2 rather than -1.
  Grant("tcp:*", false);
  EXPECT_EQ(Event({"write 0 x", "read 0 5 10", "close 0", "close 0"}),
            (std::vector<std::string>{"-2", "-2", "0", "0"}));
}

TEST_F(TCPTest, FourConnectionsAPlugin) {
  Grant(grant_);
  dbtest::LogCapture logs;
  // The fifth open connects to the server but finds the table full, which the guest sees as -4.
  EXPECT_EQ(Event({open(), open(), open(), open(), open()}), (std::vector<std::string>{"0", "1", "2", "3", "-4"}));
  EXPECT_EQ(logs.Matching("refused: max 4 handles").size(), 1u);
  // Numbers are not reused while the plug-in's connections live.
  EXPECT_EQ(Event({"close 1", open(), "write 1 x"}), (std::vector<std::string>{"0", "4", "-1"}));
  // Unloading the plug-in closes them all and numbering starts again.
  TCPConns().CloseAll("acme");
  EXPECT_EQ(Event({"write 0 x", open()}), (std::vector<std::string>{"-1", "0"}));
}

TEST_F(TCPTest, AddressesAndRefusals) {
  dbtest::LogCapture logs;
  // "[::1]" and "::1" are one address: both pass the grant (and find nobody
  // listening on ::1), neither is refused.
  Grant(fmt::format("tcp:[::1]:{}", echo_.port()));
  EXPECT_EQ(Event({open("[::1]"), open("::1")}), (std::vector<std::string>{"-3", "-3"}));
  // The log prints the host after its brackets are stripped, so both spellings leave the same
  // text.
  EXPECT_EQ(logs.Matching(fmt::format("[wasm:acme] tcp open ::1:{} failed: ", echo_.port())).size(), 2u);

  Grant(grant_);
  netaccess::SetDemo(true);
  // The exact grant is on here, so the refusal comes from demo mode alone.
  EXPECT_EQ(Event({open()}), std::vector<std::string>{"-2"});
  EXPECT_EQ(logs.Matching("[wasm:acme] tcp egress denied: demo mode").size(), 1u);
  netaccess::SetDemo(false);

  // A copy of acme's state with the same plug-in id and grants: what differs is the import flag,
  // and the guard refuses on it before arguments or handles are looked at. Even close gets -2.
  HostState import_call = st_["acme"];
  import_call.fileImport = true;
  st_["import"] = import_call;
  EXPECT_EQ(Event({open(), "close 0"}, "import"), (std::vector<std::string>{"-2", "-2"}));
  HostState no_db = st_["acme"];
  no_db.db = nullptr;
  st_["none"] = no_db;
  // Without a database no grant can be looked up, and the guard answers -3 before the calls get
  // that far.
  EXPECT_EQ(Event({open(), "read 0 5 5"}, "none"), (std::vector<std::string>{"-3", "-3"}));
}

}  // namespace
}  // namespace cv::wasmrt
