#include "internal/server/listen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/browser.h"
#include "tests/support/loopback_socket.h"

namespace cv::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Ports(std::string_view host, int from, int to) {
  std::vector<std::string> out;
  for (int p = from; p <= to; ++p) out.push_back(joinHostPort(host, std::to_string(p)));
  out.push_back(joinHostPort(host, "0"));
  return out;
}

TEST(Fallback, StaysOnTheConfiguredHostOrMovesToLoopback) {
  EXPECT_EQ(fallbackAddrs(":8080"), Ports("127.0.0.1", 8081, 8100)) << "all interfaces fall back to loopback only";
  EXPECT_EQ(fallbackAddrs("0.0.0.0:8080"), Ports("127.0.0.1", 8081, 8100));
  EXPECT_EQ(fallbackAddrs("[::]:8080"), Ports("127.0.0.1", 8081, 8100));
  EXPECT_EQ(fallbackAddrs("192.168.1.5:8080"), Ports("192.168.1.5", 8081, 8100));
  EXPECT_EQ(fallbackAddrs("[::1]:8080").front(), "[::1]:8081");
  EXPECT_EQ(fallbackAddrs("localhost:9000").front(), "localhost:9001");
  for (std::string_view none : {"localhost:http", "nocolon", "1.2.3.4:", "a:b:c", ":99999999999"}) {
    EXPECT_THAT(fallbackAddrs(none), ::testing::IsEmpty()) << none;
  }
}

TEST(Fallback, WildcardHosts) {
  struct Case {
    std::string host;
    bool wildcard;
  } cases[] = {{"", true},          {"0.0.0.0", true},    {"::", true},       {"0:0::0", true},
               {"::ffff:0.0.0.0", true}, {"127.0.0.1", false}, {"::1", false}, {"localhost", false},
               {"0.0.0.1", false},  {"example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(isWildcardHost(c.host), c.wildcard) << c.host;
}

TEST(Fallback, MovedOffTheConfiguredAddress) {
  struct Case {
    std::string configured, bound;
    bool moved;
  } cases[] = {
      {":8080", "[::]:8080", false},          {"127.0.0.1:0", "127.0.0.1:53211", false},
      {":8080", "127.0.0.1:8085", true},      {":8080", "127.0.0.1:8080", true},
      {"0.0.0.0:8080", "[::]:8080", false},   {"127.0.0.1:8080", "127.0.0.1:8081", true},
      {"192.168.1.5:0", "192.168.1.5:4000", false}, {"bogus", "bogus", false},
      {"bogus", "127.0.0.1:1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(movedOffConfiguredAddr(c.configured, c.bound), c.moved) << c.configured << " -> " << c.bound;
  }
}

TEST(Fallback, SplitAndJoin) {
  std::string h, p;
  ASSERT_TRUE(splitHostPort("[::1]:80", h, p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  ASSERT_TRUE(splitHostPort(":8080", h, p));
  EXPECT_EQ(h, "");
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  for (std::string_view bad : {"::1:80", "[::1]80", "[::1]", "a]:80", "80"}) EXPECT_FALSE(splitHostPort(bad, h, p)) << bad;
}

TEST(BindListener, ABusyPortMovesToTheNextFreeOne) {
  testsupport::HeldPort held;
  auto b = bindListener(held.addr(), false);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_GT(b->listener.port(), held.port());
  EXPECT_LE(b->listener.port(), held.port() + 20) << "one of the next twenty, unless all were taken";
  EXPECT_EQ(b->addr, "127.0.0.1:" + std::to_string(b->listener.port()));
  EXPECT_TRUE(movedOffConfiguredAddr(held.addr(), b->addr));
}

TEST(BindListener, DemoModeBindsExactlyTheAddress) {
  testsupport::HeldPort held;
  auto b = bindListener(held.addr(), true);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), ::testing::StartsWith("demo mode binds exactly " + held.addr() + ": listen tcp "));
  auto free = bindListener("127.0.0.1:0", true);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_FALSE(movedOffConfiguredAddr("127.0.0.1:0", free->addr));
}

TEST(BindListener, NoFallbackForAPortThatIsNoNumber) {
  auto b = bindListener("127.0.0.1:no-such-service", false);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("listen tcp 127.0.0.1:no-such-service"));
}

TEST(Browser, WhenToOpenIt) {
  struct Case {
    const char* open;
    const char* kiosk;
    bool opens;
  } cases[] = {{"0", nullptr, false},    {"yes", nullptr, false}, {"1", "1", true},   {"True", nullptr, true},
               {nullptr, "1", false},    {nullptr, "true", false}, {nullptr, "no", true}, {nullptr, nullptr, true},
               {"", "", true}};
  for (const auto& c : cases) {
    c.open ? ::setenv("CV_OPEN_BROWSER", c.open, 1) : ::unsetenv("CV_OPEN_BROWSER");
    c.kiosk ? ::setenv("CV_KIOSK", c.kiosk, 1) : ::unsetenv("CV_KIOSK");
    EXPECT_EQ(shouldOpenBrowser(), c.opens) << (c.open ? c.open : "-") << " " << (c.kiosk ? c.kiosk : "-");
  }
  ::unsetenv("CV_OPEN_BROWSER");
  ::unsetenv("CV_KIOSK");
}

TEST(Browser, OpensTheSetupPageOnceThePortAnswers) {
  testsupport::HeldPort listening;
  std::vector<std::string> opened;
  SetOpenURL([&](const std::string& url) { opened.push_back(url); });
  openSetupPage("0.0.0.0:" + std::to_string(listening.port()));
  openSetupPage("127.0.0.1:" + std::to_string(listening.port()));
  openSetupPage("no port");
  SetOpenURL(nullptr);
  EXPECT_THAT(opened, ElementsAre("http://localhost:" + std::to_string(listening.port()),
                                  "http://127.0.0.1:" + std::to_string(listening.port())));
}

}  // namespace
}  // namespace cv::server
