// A till selling while its port is abused: 1,000 connections that trickle a
// request header a few bytes at a time and never finish it, and a burst of
// 5,000 connections that each ask for the health check at once. Every sale of
// the register goes through and is stored whole; the register's request times
// are printed (the 50 ms p99 aim is a figure to watch, not a condition of the
// test: timings belong to benchmarks).

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/reliability/harness.h"
#include "tests/support/loopback_socket.h"

namespace cv::reliability {
namespace {

using testsupport::ConnectLoopback;

TEST(HostileClients, SalesGoThroughWhileThePortIsAbused) {
  // 1,000 held connections and the burst need more descriptors than a shell's
  // usual 1,024; the program started below inherits the limit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 8192) {
    GTEST_SKIP() << "the descriptor limit (" << lim.rlim_max << ") is below what 6,000 connections need";
  }
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 65536 : lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  const std::string dir = e2e::TempDir("hostile");
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data);
  ASSERT_NO_FATAL_FAILURE(Seed(data));
  std::mt19937 rng(EnvInt("RELIABILITY_SEED", 11));
  Till till(data);
  ASSERT_FALSE(till.base().empty()) << till.output();
  const int port = std::stoi(till.base().substr(till.base().rfind(':') + 1));
  http::testing::CurlClient client;
  const std::string session = SignUp(client, till.base());
  ASSERT_FALSE(session.empty());

  // The trickle: each of 1,000 connections sends a partial header, then a
  // byte every second, and never the blank line that ends it. The till drops
  // them once their header has taken too long, which a slow run reaches while
  // the register still sells: writing to a dropped connection must then fail
  // with EPIPE and not end this program with SIGPIPE.
  std::vector<int> slow;
  for (int i = 0; i < 1000; ++i) {
    int fd = ConnectLoopback(port);
    if (fd < 0) continue;
    // What arrived is what the reads after it check.
    (void)!::send(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: ", 44, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  EXPECT_GE(slow.size(), 900u) << "the port refused the held connections";
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // What arrived is what the reads after it check.
      for (int fd : slow) (void)!::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // The burst: 5,000 connections from eight threads, each a whole request.
  std::atomic<int> burst_answered{0};
  std::vector<std::thread> burst;
  for (int t = 0; t < 8; ++t) {
    burst.emplace_back([&] {
      for (int i = 0; i < 625; ++i) {
        int fd = ConnectLoopback(port);
        if (fd < 0) continue;
        const char req[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        char buf[512];
        if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1) &&
            ::read(fd, buf, sizeof buf) > 0) {
          ++burst_answered;
        }
        ::close(fd);
      }
    });
  }

  // The register meanwhile.
  Register reg(client, till.base(), session);
  std::vector<Acknowledged> acknowledged;
  for (int sale = 0; sale < 40; ++sale) {
    const int lines = std::uniform_int_distribution<int>(1, 5)(rng);
    ASSERT_TRUE(reg.Scan(lines, rng));
    auto tender = reg.Tender();
    ASSERT_EQ(tender.code, CURLE_OK);
    ASSERT_EQ(tender.status, 200) << tender.body;
    const std::string receipt = ReceiptOf(tender.body);
    ASSERT_FALSE(receipt.empty()) << tender.body;
    acknowledged.push_back({receipt, lines});
  }
  for (auto& t : burst) t.join();
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(reg.Get("/healthz").status, 200);
  EXPECT_EQ(till.stop(), 0) << till.output();

  CheckBooks(data, acknowledged, 0);
  std::vector<double> ms = reg.Times();
  std::sort(ms.begin(), ms.end());
  std::printf("hostile clients: %zu held, %d of 5000 burst answered, register's %zu requests p50 %.1f ms, p99 %.1f ms\n",
              slow.size(), burst_answered.load(), ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::reliability
