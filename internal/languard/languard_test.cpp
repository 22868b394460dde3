// The allowed networks, the LAN paths, who counts as local, which Host names
// the till answers to, and the own-address cache.
#include "internal/languard/languard.h"

#include <gtest/gtest.h>

#include "internal/dbtest/log_capture.h"
#include "platform/http/testserver_test.h"

namespace cv::languard {
namespace {

using namespace std::chrono_literals;

// Cuts at every comma and keeps empty pieces, the form ParseCIDRs takes: "a,,b" gives "a", "" and
// "b", and an empty value gives one empty piece, not none. On the last piece comma is npos, so the
// count passed to substr is huge and is clamped to the end of the text.
std::vector<std::string> Split(std::string_view value) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    out.emplace_back(value.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Prints the list as "addr/bits" joined by single spaces, so one string comparison checks the
// count, the order and the cleared host bits together. An empty list prints as "".
std::string Describe(const Networks& nets) {
  std::string out;
  for (const Network& n : nets) out += (out.empty() ? "" : " ") + n.addr.String() + "/" + std::to_string(n.bits);
  return out;
}

// For IPv4-mapped blocks the first 96 bits are the mapping itself, so /120 becomes /24 (120 - 96),
// /104 becomes /8 and is accepted, and /103 becomes /7 and is refused. A /95 reaches outside the
// mapped range and stays IPv6; clearing its 96th bit turns ffff into fffe.
TEST(ParseCIDRs, EntriesInOrder) {
  // A row either expects networks or an error. An empty networks string is not the same as
  // nullptr: it means the value is accepted and yields no network, as the row with the empty value
  // does.
  struct Case {
    const char* value;
    const char* networks;  // nullptr: refused
    const char* error = "";
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.0/24"},
      {"192.168.1.10/24", "192.168.1.0/24"},
      {" 192.168.1.20 ", "192.168.1.20/32"},
      {"10.0.0.0/8,, ,192.168.1.20", "10.0.0.0/8 192.168.1.20/32"},
      {"", ""},
      {"fd00::17/64,::1", "fd00::/64 ::1/128"},
      {"::ffff:192.168.1.20", "192.168.1.20/32"},
      {"::ffff:192.168.1.0/120", "192.168.1.0/24"},
      {"10.0.0.0/7", nullptr, "CV_UI_ALLOW_CIDRS: \"10.0.0.0/7\" is wider than /8"},
      {"::/0", nullptr, "CV_UI_ALLOW_CIDRS: \"::/0\" is wider than /8"},
      // A mapped range is as wide as the IPv4 block it stands for.
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:0.0.0.0/96", nullptr, "CV_UI_ALLOW_CIDRS: \"::ffff:0.0.0.0/96\" is wider than /8"},
      {"::ffff:10.0.0.0/103", nullptr, "CV_UI_ALLOW_CIDRS: \"::ffff:10.0.0.0/103\" is wider than /8"},
      {"::ffff:0:0/95", "::fffe:0:0/95"},
      {"192.168.1.0/24,banana,10.0.0.1", nullptr, "CV_UI_ALLOW_CIDRS: \"banana\" is not an IP or CIDR"},
      {"192.168.1.0/33", nullptr, "CV_UI_ALLOW_CIDRS: \"192.168.1.0/33\" is not an IP or CIDR"},
      {"192.168.1.0/", nullptr, "CV_UI_ALLOW_CIDRS: \"192.168.1.0/\" is not an IP or CIDR"},
      {"192.168.1.0/024", nullptr, "CV_UI_ALLOW_CIDRS: \"192.168.1.0/024\" is not an IP or CIDR"},
      {"192.168.001.0/24", nullptr, "CV_UI_ALLOW_CIDRS: \"192.168.001.0/24\" is not an IP or CIDR"},
      {"fe80::1%eth0/64", nullptr, "CV_UI_ALLOW_CIDRS: \"fe80::1%eth0/64\" is not an IP or CIDR"},
      {"till.local", nullptr, "CV_UI_ALLOW_CIDRS: \"till.local\" is not an IP or CIDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto nets = ParseCIDRs(Split(c.value));
    if (c.networks) {
      // The assertion ends the test here on failure, so the list is not dereferenced when parsing
      // was refused.
      ASSERT_TRUE(nets) << nets.error().message();
      EXPECT_EQ(Describe(*nets), c.networks);
    } else {
      ASSERT_FALSE(nets);
      EXPECT_EQ(nets.error().message(), c.error);
    }
  }
}

// The first entry is valid on its own, yet the result must be empty: one bad entry drops the whole
// value and no partial list is kept.
TEST(ParseCIDRs, ABadValueIsLoggedAndAllowsNothing) {
  dbtest::LogCapture log;
  EXPECT_TRUE(NetworksFromConfig("192.168.1.0/24, 10.0.0.0/7").empty());
  auto lines = log.Matching("ignoring CV_UI_ALLOW_CIDRS");
  // Checked with ASSERT because lines[0] is read next, which needs at least one line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERROR] CV_UI_ALLOW_CIDRS: \"10.0.0.0/7\" is wider than /8 — ignoring CV_UI_ALLOW_CIDRS; "
                          "only this machine can open the till"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(Describe(NetworksFromConfig("192.168.1.0/24")), "192.168.1.0/24");
}

// Every Host and client address is read here: an address the C library
// refuses must not pass, nor one it reads be read otherwise.
TEST(IPAddresses, ReadAsTheCLibraryReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},      {"0.0.0.0", "0.0.0.0"},         {"255.255.255.255", "255.255.255.255"},
      {"10.0.200.9", "10.0.200.9"},    {"::ffff:10.0.0.1", "10.0.0.1"}, {"fe80::1%eth0", "fe80::1"},
      {"::1", "::1"},
      {"256.1.1.1", nullptr},          {"1.2.3", nullptr},             {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},           {"1.2.3.04", nullptr},          {"00.1.1.1", nullptr},
      {"1..2.3", nullptr},             {".1.2.3", nullptr},            {"1.2.3.", nullptr},
      {"1234.1.1.1", nullptr},         {"1.2.3.4%eth0", nullptr},      {" 1.2.3.4", nullptr},
      {"1.2.3.4:80", nullptr},         {"localhost", nullptr},         {"", nullptr},
  };
  for (const auto& [text, want] : cases) {
    auto ip = IP::Parse(text);
    // Comparing the two booleans covers both directions at once: a wrongly accepted text fails
    // here just as a wrongly refused one does. ASSERT stops the loop, so a row with a null want
    // never reaches the string comparison.
    ASSERT_EQ(ip.has_value(), want != nullptr) << text;
    if (ip) {
      EXPECT_EQ(ip->String(), want) << text;
    }
  }
}

// Some routes match as a whole and others as a prefix ending in a slash. "/healthz" passes but
// "/healthz/x" does not; "/self-order" and "/self-order/menu" both pass, while "/self-orders"
// shows that a shared beginning is not enough. A path that needs cleaning is refused rather than
// cleaned, so "/public/../login" cannot pass for a static file.
TEST(LANPaths, OnlyTheRoutesForOtherDevicesInCanonicalForm) {
  const std::pair<const char*, bool> cases[] = {
      {"/healthz", true},           {"/self-order", true},       {"/self-order/menu", true},
      {"/api/sync/ping", true},     {"/api/self-order/cart", true}, {"/o/3f2a", true},
      {"/public/app.css", true},    {"/themes/dark.css", true},  {"/plugin-icons/a.svg", true},
      {"/plugin-fonts/a.woff2", true},
      {"/", false},                 {"/login", false},           {"/api/sales", false},
      {"/healthz/x", false},        {"/self-orders", false},     {"/api/sync", false},
      // Not canonical, so never a LAN path whatever it starts with.
      {"/public//app.css", false},  {"/public/./app.css", false}, {"/public/../login", false},
      {"/self-order/", false},      {"/o/", false},              {"", false},
      {"public/app.css", false},     {"//public/app.css", false}, {"/public/app.css/.", false},
      {"/public/..", false},
  };
  for (const auto& [path, lan] : cases) EXPECT_EQ(lanPath(path), lan) << path;
}

TEST(LocalClients, LoopbackAllowedNetworksAndOwnAddresses) {
  auto nets = ParseCIDRs(Split("192.168.1.0/24,fd00::/64"));
  ASSERT_TRUE(nets);
  int asked = 0;
  ownAddrCache own([&]() -> Result<std::vector<IP>> {
    ++asked;
    return std::vector<IP>{*IP::Parse("10.1.2.3"), *IP::Parse("fe80::5")};
  });
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:5000", true},         {"127.9.9.9:1", true},           {"[::1]:5000", true},
      {"192.168.1.20:5000", true},      {"[::ffff:192.168.1.20]:5000", true}, {"[fd00::9]:80", true},
      {"[fe80::5%eth0]:80", true},      {"10.1.2.3:80", true},
      {"192.168.2.5:5000", false},      {"10.1.2.4:80", false},          {"[fe80::6]:80", false},
      {"192.168.1.20", false},          {"garbage", false},              {"", false},
  };
  for (const auto& [addr, is_local] : cases) EXPECT_EQ(local(addr, *nets, own), is_local) << addr;

  asked = 0;
  EXPECT_TRUE(local("127.0.0.1:1", *nets, own));
  EXPECT_TRUE(local("192.168.1.1:1", *nets, own));
  EXPECT_EQ(asked, 0) << "loopback and allowed clients are decided without the cache";
}

TEST(OwnAddrCache, AsksAtMostEveryThirtySecondsAndKeepsTheLastGoodList) {
  // Time moves only when the test changes this variable, so no sleeping is needed. The source and
  // the clock capture by reference, which lets later changes to current, failing and now reach the
  // cache.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<IP> current = {*IP::Parse("192.168.1.5")};
  bool failing = false;
  int asked = 0;
  ownAddrCache own(
      [&]() -> Result<std::vector<IP>> {
        ++asked;
        if (failing) return Fail(Error("no interfaces"));
        return current;
      },
      [&] { return now; });
  EXPECT_TRUE(own.Contains(*IP::Parse("192.168.1.5")));
  // The till moves to another address.
  current = {*IP::Parse("192.168.1.77")};
  // 29 seconds after the first query is still inside the period, so the source is not asked and
  // the new address is unknown.
  now += 29s;
  EXPECT_FALSE(own.Contains(*IP::Parse("192.168.1.77"))) << "the cached list still answers";
  // Now exactly 30 seconds have passed. The cache reuses its list only while the age is below 30,
  // so this call makes the second query.
  now += 1s;
  EXPECT_TRUE(own.Contains(*IP::Parse("192.168.1.77"))) << "within 30 seconds of the change";
  EXPECT_EQ(asked, 2);

  failing = true;
  // The second query is now 30 seconds old, so the next call asks a third time and gets the error.
  now += 30s;
  EXPECT_TRUE(own.Contains(*IP::Parse("192.168.1.77"))) << "a failed query keeps the last good list";
  // Only 10 seconds after the failed attempt. The attempt itself restarted the period, so the
  // count must stay at 3.
  now += 10s;
  // How often the source is asked is what is checked.
  (void)own.get();
  EXPECT_EQ(asked, 3) << "and is not retried before the period is over";
}

TEST(HostNames, WhatTheTillAnswersTo) {
  auto nets = ParseCIDRs(Split("192.168.1.0/24"));
  ASSERT_TRUE(nets);
  ownAddrCache own([]() -> Result<std::vector<IP>> { return std::vector<IP>{*IP::Parse("10.1.2.3")}; });
  struct Case {
    const char* host;
    bool allowed;  // HostAllowed
    bool served;   // the guard's rule
  } cases[] = {
      {"localhost:8080", true, true}, {"LOCALHOST", true, true},     {"[::1]:8080", true, true},
      {"127.0.0.1", true, true},      {" 127.0.0.1:8080 ", true, true}, {"[::1]", true, true},
      {"10.1.2.3:8080", true, true},  {"192.168.1.44", true, true},  {"[fe80::1%25eth0]:8080", false, false},
      {"till-1.local:8080", false, true}, {"Till-1.LOCAL.", false, true}, {"a.b.local", false, true},
      {".local", false, false},       {"local", false, false},       {"evil.example", false, false},
      {"evil.example.local.evil.example", false, false}, {"x..local", false, false},
      {"192.168.2.1", false, false},  {"", false, false},            {"127.0.0.1.nip.io", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostAllowed(c.host, *nets, own), c.allowed);
    EXPECT_EQ(hostServed(c.host, *nets, own), c.served);
  }
  // With no allowed networks, "localhost" must still be accepted and a foreign name refused.
  EXPECT_TRUE(HostAllowed("localhost:8080", {}));
  EXPECT_FALSE(HostAllowed("evil.example", {}));
}

TEST(Guard, OnLoopbackEveryPathPassesForAHostTheTillAnswersTo) {
  // A failed write shows in what the test's client reads.
  http::testing::TestServer ts(New({})([](http::ResponseWriter& w, http::Request&) { (void)w.Write("reached"); }));
  http::testing::CurlClient c;
  // "/", "/login" and "/api/sales" are not LAN paths; they pass here because the client connects
  // over loopback.
  for (const char* path : {"/", "/login", "/api/sales", "/healthz"}) {
    auto res = c.Do("GET", ts.url(path));
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, "reached") << path;
  }
  // The connection is still loopback, but the Host header now holds a name, which is accepted
  // through the ".local" rule.
  auto named = c.Do("GET", ts.url("/"), {}, {"Host: till.local:8080"});
  EXPECT_EQ(named.body, "reached");
  // A name that a foreign page rebound to the till's address.
  dbtest::LogCapture log;
  // "/healthz" is open to every device and the client is local, so neither the path nor the peer
  // can cause this refusal. Only the Host check, which comes first, can.
  auto rebound = c.Do("GET", ts.url("/healthz"), {}, {"Host: evil.example"});
  EXPECT_EQ(rebound.status, 421);
  EXPECT_EQ(rebound.body, "Misdirected Request\n");
  EXPECT_EQ(log.Matching("languard: request for host \"evil.example\"").size(), 1u);
}

// The status a handler answers, without a connection.
class StatusOnly final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // Keeps the first status and ignores later ones, since a response has one status line. Zero
  // means that none was set yet.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // Writing a body without a status implies 200. If a status was already set, the call to
  // WriteHeader leaves it alone, so a 421 followed by its text still reads as 421.
  Status Write(std::string_view) override {
    WriteHeader(200);
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Status WriteFile(int, int64_t, int64_t) override { return Ok(); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(Error("no connection")); }
  int status() const override { return status_; }

 private:
  http::Header header_;
  int status_ = 0;
};

// Each thread remembers the host a guard last served; that memory is the
// guard's own, so another guard with other networks, and a host the guard
// does not serve, are decided afresh.
TEST(Guard, AHostOneGuardRemembersIsDecidedAfreshByAnother) {
  // A failed write shows in what the test's client reads.
  auto reached = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("reached"); };
  http::Handler lan = New(*ParseCIDRs(std::vector<std::string>{"10.0.0.0/8"}))(reached);
  http::Handler none = New({})(reached);
  // Sends one request through the guard and returns the status. The path is a LAN path, so the
  // client's address does not matter and the host in the URL alone decides between 200 and 421.
  auto status = [](const http::Handler& h, const std::string& host) {
    auto r = *http::Request::New("GET", "http://" + host + "/healthz");
    StatusOnly w;
    h(w, *r);
    return w.status();
  };
  // The order of the steps is the test. The second repeats a host the first guard has just served;
  // the third gives that host to a guard with no networks on the same thread and must get 421. The
  // fifth returns to the first guard after it refused another host, and the last drops the port.
  const struct {
    const http::Handler* guard;
    std::string host;
    int want;
  } steps[] = {
      {&lan, "10.1.2.3:8080", 200},     {&lan, "10.1.2.3:8080", 200},  {&none, "10.1.2.3:8080", 421},
      {&lan, "192.168.1.9:8080", 421},  {&lan, "10.1.2.3:8080", 200},  {&none, "127.0.0.1:8080", 200},
      {&lan, "evil.example", 421},      {&none, "till.local", 200},    {&lan, "10.1.2.3", 200},
  };
  for (const auto& s : steps) EXPECT_EQ(status(*s.guard, s.host), s.want) << s.host;
}

}  // namespace
}  // namespace cv::languard
