/*
 * Tests the egress rules and the HTTP calls a plug-in can make, from pure functions up to compiled
 * guest programs. The first tests call the dialer, the listen-address parser, the time budget and
 * the header naming directly. The others feed command lines to a small C guest, whose calls pass
 * through the host functions to FakeSite on loopback and come back as one printed line each.
 * Permissions, demo mode, the till's listen address and the idle limit are state outside the
 * guest, so tests set them before a run and restore them afterwards. Stream tests build on the
 * request fixture and its grants.
 */
#include "internal/wasmrt/host_http.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/log_capture.h"
#include "internal/netaccess/netaccess.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/wasmrt/egress.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/line_guest_test.h"
#include "platform/wasm/engine.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/loopback_http.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/eventually.h"

namespace cv::wasmrt {
namespace {

using namespace std::chrono_literals;

// A bad literal fails the test but does not stop it; the default address is then used so that the
// remaining rows still run.
IPAddr ip(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IPAddr{});
}

// A resolver that knows a few names, a machine with one LAN address, and a
// till listening on 8080.
EgressDialer fakeDialer(std::map<std::string, std::vector<std::string>> names) {
  EgressDialer d;
  // The map is captured by value because the returned dialer outlives this function's parameter.
  d.lookup = [names](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
    auto it = names.find(std::string(host));
    // An unknown name is an error, while a known name with an empty list is a successful lookup
    // without addresses; Admitted is tested with both.
    if (it == names.end()) return Fail(Errorf("lookup {}: no such host", host));
    std::vector<IPAddr> out;
    // The parse result is dereferenced unchecked, so the names given to fakeDialer must map to
    // valid address literals.
    for (const auto& s : it->second) out.push_back(*IPAddr::Parse(s));
    return out;
  };
  d.localIPs = [] { return std::vector<IPAddr>{*IPAddr::Parse("192.168.1.20")}; };
  d.tillPort = [] { return 8080; };
  return d;
}

// Checks one address at a time, without any lookup: the empty resolver map would make a lookup
// fail.
TEST(Egress, AddressRules) {
  const EgressDialer d = fakeDialer({});
  struct Case {
    const char* host;
    const char* addr;
    int port;
    // exact: the grant names this very host. lanOnly: the request is plain http admitted through
    // http:lan, so public addresses are out. noHTTPLAN: the plug-in lacks http:lan.
    bool exact, lanOnly, noHTTPLAN;
    const char* refused;  // the reason, or "" when allowed
  };
  const Case cases[] = {
      {"pay.example", "93.184.216.34", 443, false, false, true, ""},
      {"pay.example", "93.184.216.34", 80, true, true, false, "plain http under http:lan is LAN-only"},
      {"printer.lan", "10.0.0.5", 443, true, false, true, "non-public address needs the http:lan permission"},
      {"printer.lan", "10.0.0.5", 443, true, false, false, ""},
      {"any.example", "10.0.0.5", 443, false, false, true, "non-public address needs the exact permission for any.example"},
      {"localhost", "127.0.0.1", 9000, true, false, true, ""},
      {"sneaky.example", "127.0.0.1", 9000, true, false, true, "non-public address needs the http:lan permission"},
      {"localhost", "127.0.0.1", 8080, true, false, false, "the till's own listen port"},
      {"till.lan", "192.168.1.20", 8080, true, false, false, "the till's own listen port"},
      {"other.lan", "192.168.1.30", 8080, true, false, false, ""},
      {"meta", "169.254.169.254", 80, true, false, false, "cloud metadata address"},
      {"meta", "fd00:ec2::254", 80, true, false, false, "cloud metadata address"},
      {"meta", "::ffff:169.254.169.254", 80, true, false, false, "cloud metadata address"},
      {"meta", "64:ff9b::a9fe:a9fe", 80, true, false, false, "cloud metadata address"},
      {"zero", "0.0.0.0", 80, true, false, false, "unspecified address"},
      {"zero", "::", 80, true, false, false, "unspecified address"},
      {"mapped", "::ffff:192.168.1.1", 443, false, false, true, "non-public address needs the exact permission for mapped"},
      {"sixtofour", "2002:c0a8:0101::", 443, false, false, true,
       "non-public address needs the exact permission for sixtofour"},
      {"sixtofour", "2002:0808:0808::", 443, false, false, true, ""},
      {"doc", "2001:db8::1", 443, false, false, true, "non-public address needs the exact permission for doc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.host, c.addr));
    auto got = d.check(c.host, ip(c.addr), c.port, c.exact, c.lanOnly, c.noHTTPLAN);
    if (std::string_view(c.refused).empty()) {
      EXPECT_TRUE(got) << got.error();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrEgressDenied));
    const EgressDenied* why = As<EgressDenied>(got.error());
    // As yields null when the error holds no EgressDenied, so this must stop the test before the
    // fields are read.
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->reason, c.refused);
    EXPECT_EQ(why->ip, ip(c.addr).String());
    // The missing permission is named just for refusals that http:lan would lift. A missing exact
    // grant leaves it empty, as do the metadata and till-port refusals.
    EXPECT_EQ(why->missingPerm, std::string_view(c.refused).ends_with("http:lan permission") ? "http:lan" : "");
    EXPECT_EQ(got.error().message(), fmt::format("plugin egress denied: host {} ({}): {}", c.host, why->ip, c.refused));
  }
}

// Admitted resolves the name, runs each address through the same rules and returns those that
// pass, in the resolver's order.
TEST(Egress, OnlyAddressesThatPassAreKept) {
  const EgressDialer d =
      fakeDialer({{"mixed.example", {"10.0.0.1", "93.184.216.34", "169.254.169.254", "93.184.216.35"}},
                  {"inside.example", {"10.0.0.1", "169.254.169.254"}},
                  {"empty.example", {}}});
  auto kept = d.Admitted(Context(), "mixed.example", 443, false, false, true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (std::vector<IPAddr>{ip("93.184.216.34"), ip("93.184.216.35")}));

  auto none = d.Admitted(Context(), "inside.example", 443, false, false, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(As<EgressDenied>(none.error())->reason, "non-public address needs the exact permission for inside.example");

  // An empty lookup gives its own message, so it can be told apart from a refusal by the rules.
  auto empty = d.Admitted(Context(), "empty.example", 443, false, false, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no addresses for host empty.example");
  EXPECT_FALSE(d.Admitted(Context(), "unknown.example", 443, false, false, true));
  // An address literal is its own one address; no lookup.
  EXPECT_EQ(d.Admitted(Context(), "::1", 9, true, false, true).value(), std::vector<IPAddr>{ip("::1")});
}

TEST(Egress, TillListenAddress) {
  struct Case {
    const char* addr;
    int want;  // the port afterwards; each case starts from 7000
  };
  // Only the first three rows are accepted. The others lack a port, use 0, exceed 65535, have a
  // letter in the number, or give an IPv6 address without brackets, where the port cannot be told
  // from the address.
  const Case cases[] = {{"0.0.0.0:8081", 8081}, {"[::1]:8443", 8443}, {":9000", 9000}, {"host", 7000},
                        {"host:0", 7000},       {"host:65536", 7000}, {"host:8o", 7000}, {"::1:80", 7000}};
  for (const auto& c : cases) {
    // Setting a known good port first makes a rejected value visible: the old port 7000 must
    // survive it.
    SetTillListenAddr("127.0.0.1:7000");
    SetTillListenAddr(c.addr);
    EXPECT_EQ(TillListenPort(), c.want) << c.addr;
  }
  // The listen address is shared by the whole process, so it is put back to a port that the other
  // tests do not use.
  SetTillListenAddr("127.0.0.1:1");
}

TEST(HTTPRequestRules, GateTimeoutKeepsFiveSecondsOfThePaymentCall) {
  // A zero Time means that there is no deadline, as the last check shows. Starting at hour 1000
  // keeps deadline values such as now + 0 s from being mistaken for it.
  const Time now = Time{} + std::chrono::hours(1000);
  struct Case {
    std::chrono::nanoseconds left;
    std::chrono::nanoseconds want;
  };
  // With 12 s left the five seconds are held back and 7 s remain. With 5 s or 3 s left the whole
  // remainder is granted instead of nothing. A deadline that is reached or passed still gives 1
  // ms, so the result is never zero or negative.
  const Case cases[] = {{12s, 7s}, {5s, 5s}, {3s, 3s}, {0s, 1ms}, {-4s, 1ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(GateRequestTimeout(now + c.left, now), c.want) << c.left.count();
  }
  EXPECT_FALSE(GateRequestTimeout(Time{}, now));
}

TEST(HTTPRequestRules, CanonicalHeaderNames) {
  // Letters after the first of each hyphen-separated part are lowered too, hence X-API-KEY becomes
  // X-Api-Key. The space in the last name makes it no token, so it comes back unchanged.
  for (auto [in, want] : {std::pair{"content-type", "Content-Type"}, std::pair{"X-API-KEY", "X-Api-Key"},
                          std::pair{"set-cookie", "Set-Cookie"}, std::pair{"bad name", "bad name"}}) {
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
}

// An HTTP/1.1 server on 127.0.0.1 that answers by path with whole responses
// of the test's making and records every request head.
class FakeSite {
 public:
  // The defaults make an empty 200 answer, and tests name just the fields they change. With
  // generated set, leave body empty: Content-Length then counts the generated bytes alone, but
  // body is still written after the head.
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The wait comes after the request has been recorded, so heads() shows a request whose answer
    // is still held back.
    std::chrono::milliseconds stall{0};
    size_t generated = 0;  // a body of this many bytes made while it is sent, in place of body
    bool falls_silent = false;  // the head promises one byte more than the body, which never comes
  };
  explicit FakeSite(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    // Started in the constructor's body, when all members exist, because the thread uses port_,
    // stop_ and conns_ at once.
    acceptor_ = std::thread([this] { accept(); });
  }
  ~FakeSite() {
    // The order matters. The flag ends the loops in both kinds of thread, and joining the acceptor
    // first guarantees that conns_ no longer grows while its threads are joined.
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_.port(); }
  // Returns a copy, so the caller can read it without the lock while connection threads append.
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  // The body sizes of the requests, in order.
  std::vector<size_t> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  int count(std::string_view path) {
    int n = 0;
    // The spaces around the path match it whole in a request line such as "GET /a HTTP/1.1", so
    // "/a" does not count a request for "/ab".
    for (const auto& h : heads()) n += h.find(fmt::format(" {} ", path)) != std::string::npos;
    return n;
  }

 private:
  void accept() {
    while (!stop_) {
      pollfd p{port_.fd(), POLLIN, 0};
      // The 20 ms timeout keeps the thread from blocking in accept, so it notices stop_ soon after
      // the destructor sets it.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      // conns_ needs no lock: this thread alone adds to it, and the destructor reads it after
      // joining this thread.
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // Handles one request per connection: read the head, drain the body, record both, then answer by
  // path and close. The answer says "Connection: close" to match.
  void serve(int fd) {
    std::string head;
    char buf[4096];
    // A head may arrive in several pieces, so bytes are gathered until the blank line. What
    // follows it in the same piece already belongs to the body.
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // The body, as long as its Content-Length says.
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string lower = ToLowerASCII(head.substr(0, end));
      size_t at = lower.find("\r\ncontent-length:");
      // The search text is 17 characters long, so the number starts at + 17, and strtoull skips
      // the space before it. A request without the header counts as having no body.
      size_t want = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      // These body bytes came along with the head; the 4 is the blank line's own "\r\n\r\n".
      // Without counting them the loop below would wait for bytes that have already arrived.
      size_t have = head.size() - end - 4;
      while (have < want && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      std::lock_guard lk(mu_);
      bodies_.push_back(have);
      // Cuts the body off but keeps the last header's line end, so tests can search for "Name:
      // value\r\n" wherever the header stands.
      head.resize(end + 2);
    }
    // Takes the text between the first two spaces: "GET /hello HTTP/1.1" gives "/hello".
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    {
      // Recorded before any answer is sent, so once a guest's call has returned an answer,
      // heads().back() is sure to include its request.
      std::lock_guard lk(mu_);
      heads_.push_back(head);
    }
    auto it = routes_.find(path);
    // routes_ does not change after construction, so connection threads read it without the lock.
    // The copy belongs to this thread.
    Reply r = it == routes_.end() ? Reply{.status = 404} : it->second;
    // Sleeps in short steps instead of once, so that destroying the site does not have to wait out
    // a stall as long as kHangLimit.
    for (auto until = std::chrono::steady_clock::now() + r.stall; std::chrono::steady_clock::now() < until && !stop_;) {
      std::this_thread::sleep_for(10ms);
    }
    // Content-Length decides when the client considers the body complete. With falls_silent and
    // the body "first" it promises 6 bytes while 5 are sent, which leaves the client waiting.
    std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\nContent-Length: {}\r\n", r.status,
                                  r.generated ? r.generated : r.body.size() + (r.falls_silent ? 1 : 0));
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    // send may take just a part, so the rest is offered again. MSG_NOSIGNAL turns a connection
    // closed by the client, as when a stream is closed early, into a failed call instead of a
    // signal that would end the test program.
    auto send = [fd](std::string_view bytes) {
      for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      return true;
    };
    bool ok = send(out);
    const std::string piece(65536, 'g');
    // Sends the body in 64 KiB pieces from one buffer, so a 48 MiB answer takes 768 sends without
    // the server itself holding 48 MiB. That matters to the memory test, which measures this same
    // process.
    for (size_t left = r.generated; ok && left > 0 && !stop_; left -= std::min(left, piece.size())) {
      ok = send(std::string_view(piece).substr(0, std::min(left, piece.size())));
    }
    while (r.falls_silent && !stop_) std::this_thread::sleep_for(10ms);
    ::close(fd);
  }

  std::map<std::string, Reply> routes_;
  testsupport::HeldPort port_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<size_t> bodies_;
};

// A plug-in that makes one http_request per line of its input ("<cap>
// <request>"), with its own buffers or, for "badin"/"badout", ranges past
// its memory, and prints "<result> <what the host wrote>" per line.
const char* kHTTPGuest = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
__attribute__((import_module("cv"), import_name("http_request")))
int http_request(const char* req, int len, char* out, int cap);
static char line[70000];
static char out[600000];
int main(void) {
  while (fgets(line, sizeof line, stdin)) {
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = 0;
    char* sp = strchr(line, ' ');
    if (!sp) return 1;
    *sp = 0;
    char* req = sp + 1;
    int rc;
    if (strcmp(line, "badin") == 0) {
      rc = http_request((const char*)0xFFFFFF00, 200, out, 100);
    } else if (strcmp(line, "badout") == 0) {
      rc = http_request(req, (int)strlen(req), (char*)0xFFFFFF00, 200);
    } else {
      int cap = atoi(line);
      rc = http_request(req, (int)strlen(req), out, cap);
      printf("%d ", rc);
      if (rc > 0) fwrite(out, 1, rc < cap ? rc : cap, stdout);
      printf("\n");
      continue;
    }
    printf("%d \n", rc);
  }
  return 0;
}
)";

// Gives each test a plug-in "acme" with five declared permissions, of which net:localhost alone is
// granted, and a host state to run the guest with.
class HTTPRequestTest : public pluginreg::RegistryTest {
 protected:
  // Compiled once for this suite and the stream suite built on it.
  static void SetUpTestSuite() {
    // The stream suite calls this too, so the check keeps the guest from being compiled twice. The
    // pointer is held for the life of the process.
    if (!module_) module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kHTTPGuest));
  }
  void SetUp() override {
    RegistryTest::SetUp();
    Plugin({.id = "acme"});
    for (const char* p : {"net:localhost", "net:shop.test", "net:lan.test", "http:lan", "net:other.example"}) {
      Declare(p);
    }
    Grant("net:localhost");
    st_.pluginID = "acme";
    st_.db = &DB();
    st_.ctx = ctx_;
  }
  // Demo mode and the listen address are process-wide. Resetting them here covers a test that
  // stopped at a failed ASSERT before its own reset.
  void TearDown() override {
    netaccess::SetDemo(false);
    SetTillListenAddr("127.0.0.1:1");
  }
  // Declares a permission as not granted. Calling it again for a permission that was granted
  // writes granted = 0 once more.
  void Declare(const std::string& perm) {
    Exec(fmt::format("INSERT OR REPLACE INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                     "('acme/{}', 'acme', '{}', 0)",
                     perm, perm));
  }
  // This is an UPDATE, so a permission that was not declared first gets no row and stays
  // ungranted, without an error here.
  void Grant(const std::string& perm) {
    Exec(fmt::format("UPDATE plugin_permissions SET granted = 1 WHERE plugin_id = 'acme' AND permission = '{}'", perm));
  }
  // The plug-in's output lines for these input lines.
  std::vector<std::string> Run(const std::vector<std::string>& lines, HostState* st = nullptr) {
    return testing::RunLines(**module_, st ? st : &st_, lines);
  }
  // A guest that printed nothing gives "", which Code turns into 0: neither an answer nor one of
  // the negative results.
  std::string One(const std::string& line, HostState* st = nullptr) {
    auto got = Run({line}, st);
    return got.empty() ? "" : got[0];
  }
  // atoi stops at the space, so "83 {...}" gives 83.
  static int32_t Code(const std::string& out) { return std::atoi(out.c_str()); }
  // The answer document of an output line.
  static nlohmann::json Answer(const std::string& out) {
    // Exceptions are off for the parse, so broken JSON gives a discarded value instead of throwing
    // out of the test.
    auto sp = out.find(' ');
    return nlohmann::json::parse(out.substr(sp + 1), nullptr, false);
  }
  static std::string Body(const nlohmann::json& answer) {
    // The placeholder makes a body that is not base64 show up in the comparison, where an empty
    // string could pass for an empty body.
    return Base64Decode(answer.value("body_b64", "")).value_or("<not base64>");
  }

  static std::shared_ptr<const wasm::Module>* module_;
  HostState st_;
};
std::shared_ptr<const wasm::Module>* HTTPRequestTest::module_ = nullptr;

// extra goes in straight after the URL, so it must begin with its own comma, as in
// ,"method":"PUT". Nothing is escaped, which lets tests pass broken values on purpose.
std::string req(std::string_view url, std::string_view extra = "") {
  return fmt::format(R"({{"url":"{}"{}}})", url, extra);
}

TEST_F(HTTPRequestTest, AnswersAndRefusals) {
  FakeSite site({{"/hello", {.body = "hi", .headers = {{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}}}},
                 {"/big", {.body = std::string(300000, 'x')}},
                 {"/gone", {.status = 404, .body = "no"}},
                 {"/hop", {.status = 302, .headers = {{"Location", "/hello"}}}},
                 {"/loop", {.status = 302, .headers = {{"Location", "/loop"}}}},
                 {"/to-ftp", {.status = 302, .headers = {{"Location", "ftp://localhost/x"}}}},
                 {"/elsewhere", {.status = 307, .headers = {{"Location", "https://other.example/"}}}}});
  // Uses the name localhost because grants go by the host as written in the URL: the same server
  // under its address is refused below.
  const std::string base = fmt::format("http://localhost:{}", site.port());
  dbtest::LogCapture logs;
  struct Case {
    const char* name;
    std::string line;
    int32_t want;         // the result; > 0: an answer is expected
    int status = 0;       // of the answer
    std::string body;     // of the answer
    const char* log = "";  // a line that must have been logged
  };
  // For /big, 262144 of the 300000 bytes come back; as base64 they take 349528 characters, which
  // fit the guest's 600000-byte buffer. The two bad ranges begin 256 bytes below 4 GiB and are 200
  // long, so they do not wrap around 32 bits, and the check against the memory's size must catch
  // them.
  const Case cases[] = {
      {"only a URL sends GET without a body", "9999 " + req(base + "/hello"), 1, 200, "hi"},
      {"an error status is an answer", "9999 " + req(base + "/gone"), 1, 404, "no"},
      {"a redirect on the same host is followed", "9999 " + req(base + "/hop"), 1, 200, "hi"},
      {"the body stops at its limit", "999999 " + req(base + "/big"), 1, 200, std::string(262144, 'x')},
      {"keys in any letter case", "9999 " + std::string(R"({"URL":")") + base + R"(/hello","Method":"PUT"})", 1, 200,
       "hi"},
      {"five requests and no more", "9999 " + req(base + "/loop"), kHostFailure, 0, "",
       "[wasm:acme] http GET localhost failed: stopped after 5 redirects"},
      {"a redirect to another scheme", "9999 " + req(base + "/to-ftp"), kRefused, 0, "",
       "[wasm:acme] plugin egress denied: host localhost: redirect to scheme ftp"},
      {"a redirect to a host without a grant", "9999 " + req(base + "/elsewhere"), kRefused, 0, "",
       "[wasm:acme] plugin egress denied: host other.example: no net:other.example, matching net:@setting or net:* "
       "permission"},
      {"a host without a grant", "9999 " + req("https://other.example/"), kRefused},
      {"the same server by its address is another host", "9999 " + req(fmt::format("http://127.0.0.1:{}/hello", site.port())),
       kRefused},
      {"any loopback address is this machine, refused for want of a grant",
       "9999 " + req(fmt::format("http://127.0.0.3:{}/hello", site.port())), kRefused, 0, "",
       "[wasm:acme] plugin egress denied: host 127.0.0.3: no net:127.0.0.3"},
      {"plain http to a LAN host without http:lan", "9999 " + req("http://10.0.0.5/"), kBadArgument, 0, "",
       "[wasm:acme] http egress denied: host 10.0.0.5: scheme http (https only;"},
      {"a scheme that is never used", "9999 " + req("ftp://localhost/x"), kBadArgument},
      {"a URL without a host", "9999 " + req("http:///x"), kBadArgument},
      {"a URL that is no URL", "9999 " + req("not a url"), kBadArgument},
      {"bad base64 after admission", "9999 " + req(base + "/hello", R"(,"body_b64":"***")"), kBadArgument},
      {"a header that would split the request", "9999 " + req(base + "/hello", R"(,"headers":{"X-A":"1\r\nX-B: 2"})"),
       kBadArgument},
      {"a header that is not text", "9999 " + req(base + "/hello", R"(,"headers":{"X-A":1})"), kBadArgument},
      {"a method that is no token", "9999 " + req(base + "/hello", R"(,"method":"GE T")"), kBadArgument},
      {"not JSON", "9999 {url", kBadArgument},
      {"a request range past the memory", "badin x", kBadArgument},
      {"an answer range past the memory", "badout " + req(base + "/hello"), kBadArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = One(c.line);
    if (c.want > 0) {
      // The result is the length of the answer document, so any positive value will do; status and
      // body are checked from the document itself.
      ASSERT_GT(Code(out), 0) << out;
      auto doc = Answer(out);
      EXPECT_EQ(doc.value("status", 0), c.status);
      EXPECT_EQ(Body(doc), c.body);
    } else {
      EXPECT_EQ(Code(out), c.want) << out;
    }
    if (*c.log) {
      EXPECT_FALSE(logs.Matching(c.log).empty()) << c.log;
    }
  }
  // Five sends in all: the first request and four followed redirects. The fifth 302 ends the call
  // instead of causing a sixth request.
  EXPECT_EQ(site.count("/loop"), 5);
  EXPECT_EQ(site.count("/x"), 0);
  // The refusal of a host without a grant is audited.
  EXPECT_GE(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND entity_id = 'acme'"), 1);

  // The site sends two cookie lines under differently cased names; both fall under one canonical
  // key, and the first value is kept.
  auto first = Answer(One("9999 " + req(base + "/hello")));
  EXPECT_EQ(first["headers"]["Set-Cookie"], "a=1");
  // The plug-in's own User-Agent is replaced; its other headers go as given.
  One("9999 " + req(base + "/hello", R"(,"headers":{"user-agent":"evil","x-token":"t1"})"));
  std::string head = site.heads().back();
  // Replacing the header keeps a plug-in from posing as another client, and its id tells the
  // server who is calling.
  EXPECT_NE(head.find("User-Agent: Corvane-plugin/acme\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("evil"), std::string::npos);
  EXPECT_NE(head.find("X-Token: t1\r\n"), std::string::npos);
  // A body goes with its method.
  One("9999 " + req(base + "/hello", R"(,"method":"POST","body_b64":"aGVsbG8=")"));
  head = site.heads().back();
  EXPECT_TRUE(head.starts_with("POST /hello ")) << head;
  // The length counts the decoded bytes: eight base64 characters with one padding sign make 5
  // bytes.
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
}

TEST_F(HTTPRequestTest, AnAnswerThatDidNotFitIsKeptForTheRepeatedCall) {
  FakeSite site({{"/a", {.body = "first answer"}}, {"/b", {.body = "other"}}});
  const std::string a = req(fmt::format("http://localhost:{}/a", site.port()));
  const std::string b = req(fmt::format("http://localhost:{}/b", site.port()));
  // All seven calls share one guest run. Calls 1, 4 and 5 send a. Call 1 does not fit, so calls 2
  // and 3 are served from what was kept, and call 3 takes it in full and empties the cache. Call 5
  // fills it again, call 6 fetches b without disturbing it, and call 7 takes it.
  auto out = Run({"0 " + a, "10 " + a, "9999 " + a, "9999 " + a, "0 " + a, "9999 " + b, "9999 " + a});
  ASSERT_EQ(out.size(), 7u);
  const int32_t full = Code(out[0]);
  ASSERT_GT(full, 0);
  EXPECT_EQ(out[0], fmt::format("{} ", full));  // capacity 0 writes nothing
  EXPECT_EQ(Code(out[1]), full);                // a short buffer: the cached answer's first bytes
  // Ten bytes of capacity must hold the first ten bytes of the full document from the next call.
  EXPECT_EQ(out[1].substr(out[1].find(' ') + 1), out[2].substr(out[2].find(' ') + 1, 10));
  EXPECT_EQ(Body(Answer(out[2])), "first answer");
  // Three sends of a: the first, the one after the cache was emptied, and the
  // last; b in between leaves the cache of the fifth call as it was.
  EXPECT_EQ(Body(Answer(out[6])), "first answer");
  EXPECT_EQ(site.count("/a"), 3);
  EXPECT_EQ(site.count("/b"), 1);
}

TEST_F(HTTPRequestTest, WhoMayReachWhat) {
  FakeSite site({{"/hello", {.body = "hi"}}});
  const std::string hello = fmt::format("9999 {}", req(fmt::format("http://localhost:{}/hello", site.port())));
  dbtest::LogCapture logs;

  // A name the system cannot resolve reaches the address the call's
  // resolver gave, and only one that passed: the metadata address comes
  // first and is skipped.
  EgressDialer d = fakeDialer({{"shop.test", {"169.254.169.254", "127.0.0.1"}}, {"lan.test", {"127.0.0.1"}}});
  // The site's port is whatever was free. With 0 for the till it cannot be taken for the fake
  // dialer's 8080 and refused for that.
  d.tillPort = [] { return 0; };
  HostState resolved = st_;
  // Only a pointer is stored, so d must live as long as the runs that use resolved.
  resolved.egress = &d;
  const std::string shop = fmt::format("9999 {}", req(fmt::format("http://shop.test:{}/hello", site.port())));
  // shop.test has no grant yet either, but the result is kBadArgument and not kRefused: the rule
  // on plain http answers before the host's grant counts.
  EXPECT_EQ(Code(One(shop, &resolved)), kBadArgument);  // plain http without http:lan
  Grant("net:shop.test");
  Grant("http:lan");
  EXPECT_EQ(Body(Answer(One(shop, &resolved))), "hi");
  // Over https with a grant but without http:lan, a loopback address of a
  // name that is not loopback's is refused, and the missing permission audited.
  Exec("UPDATE plugin_permissions SET granted = 0 WHERE permission = 'http:lan'");
  Grant("net:lan.test");
  const std::string lanDenials =
      "SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND "
      "json_extract(data_json, '$.permission') = 'http:lan'";
  // Compared as a difference, so denials recorded earlier in this test do not matter.
  const int64_t before = Count(lanDenials);
  // The site speaks no TLS, but the address is refused before a connection is made; otherwise this
  // would be a host failure.
  EXPECT_EQ(Code(One(fmt::format("9999 {}", req(fmt::format("https://lan.test:{}/", site.port()))), &resolved)), kRefused);
  EXPECT_FALSE(logs.Matching("non-public address needs the http:lan permission").empty());
  EXPECT_EQ(Count(lanDenials), before + 1);

  // The till's own port is never a plug-in's to reach.
  SetTillListenAddr(fmt::format("0.0.0.0:{}", site.port()));
  // net:localhost is granted and worked for other tests, so the refusal comes from the port alone,
  // which now equals the site's.
  EXPECT_EQ(Code(One(hello)), kRefused);
  EXPECT_FALSE(logs.Matching("the till's own listen port").empty());
  SetTillListenAddr("127.0.0.1:1");

  // A public demo till sends nothing.
  netaccess::SetDemo(true);
  EXPECT_EQ(Code(One(hello)), kRefused);
  EXPECT_EQ(logs.Matching("[wasm:acme] http egress denied: demo mode").size(), 1u);
  netaccess::SetDemo(false);

  // A declared but withdrawn grant, no call, and an import-file call.
  Exec("UPDATE plugin_permissions SET granted = 0 WHERE permission = 'net:localhost'");
  EXPECT_EQ(Code(One(hello)), kRefused);
  // Granted again first, so that the next refusal can come from fileImport alone.
  Grant("net:localhost");
  HostState import_call = st_;
  import_call.fileImport = true;
  EXPECT_EQ(Code(One(hello, &import_call)), kRefused);
  HostState no_db = st_;
  // Without a database the grants cannot be looked up. The call then fails and sends nothing, and
  // the result differs from a refusal.
  no_db.db = nullptr;
  EXPECT_EQ(Code(One(hello, &no_db)), kHostFailure);
  EXPECT_EQ(site.count("/hello"), 1);  // only the resolved shop.test call got through
}

TEST_F(HTTPRequestTest, FailuresOfTheNetworkAreHostFailures) {
  FakeSite site({{"/slow", {.body = "late", .stall = testsupport::kHangLimit}}});
  dbtest::LogCapture logs;
  // Nothing listens.
  const int closed = testsupport::ClosedLoopbackPort();
  EXPECT_EQ(Code(One("9999 " + req(fmt::format("http://localhost:{}/", closed)))), kHostFailure);
  EXPECT_EQ(logs.Matching("[wasm:acme] http GET localhost failed: ").size(), 1u);
  // A payment call with 1 s of its gate left waits at most that long.
  HostState paying = st_;
  // One second is less than the five held back for the plug-in, so the request may use all of it.
  paying.gateDeadline = clock::Now() + 1s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(One("9999 " + req(fmt::format("http://localhost:{}/slow", site.port())), &paying)), kHostFailure);
  // The site holds its answer back for kHangLimit, so finishing sooner shows that the deadline
  // ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kHangLimit) << "the gate's second, not the answer";
}

// A plug-in that drives streamed requests, one call per line:
//   open <json> | write <h> <n> (n bytes of 'w') | status <h> <cap> | read <h> <cap>
//   readall <h> (reads of 256 KiB to the end: total and last result) | close <h>
const char* kStreamGuest = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(http_open) int http_open(const char* req, int len);
CV(http_write) int http_write(int h, const char* p, int len);
CV(http_status) int http_status(int h, char* out, int cap);
CV(http_read) int http_read(int h, char* out, int cap);
CV(http_close) int http_close(int h);
static char line[4096];
static char data[1048576];
static char out[300000];
int main(void) {
  memset(data, 'w', sizeof data);
  while (fgets(line, sizeof line, stdin)) {
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = 0;
    int h = 0, x = 0;
    if (strncmp(line, "open ", 5) == 0) {
      printf("%d\n", http_open(line + 5, (int)strlen(line + 5)));
    } else if (sscanf(line, "write %d %d", &h, &x) == 2) {
      printf("%d\n", http_write(h, data, x));
    } else if (sscanf(line, "status %d %d", &h, &x) == 2) {
      int rc = http_status(h, out, x);
      printf("%d", rc);
      if (rc > 0 && rc <= x) printf(" %.*s", rc, out);
      printf("\n");
    } else if (sscanf(line, "read %d %d", &h, &x) == 2) {
      int rc = http_read(h, out, x);
      printf("%d", rc);
      if (rc > 0) printf(" %.*s", rc < 20 ? rc : 20, out);
      printf("\n");
    } else if (sscanf(line, "readall %d", &h) == 1) {
      long total = 0;
      int rc;
      while ((rc = http_read(h, out, 262144)) > 0) total += rc;
      printf("%ld %d\n", total, rc);
    } else if (sscanf(line, "close %d", &h) == 1) {
      printf("%d\n", http_close(h));
    } else {
      return 2;
    }
  }
  return 0;
}
)";

// Reuses the request fixture's plug-in, grants and state, and adds the http:stream permission and
// a second guest that takes stream commands.
class HTTPStreamTest : public HTTPRequestTest {
 protected:
  static void SetUpTestSuite() {
    // This function hides the base class's, which the test framework would then not call for this
    // suite.
    HTTPRequestTest::SetUpTestSuite();
    stream_module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kStreamGuest));
  }
  void SetUp() override {
    HTTPRequestTest::SetUp();
    Declare("http:stream");
    Grant("http:stream");
  }
  std::vector<std::string> Stream(const std::vector<std::string>& lines, HostState* st = nullptr) {
    return testing::RunLines(**stream_module_, st ? st : &st_, lines);
  }
  static std::shared_ptr<const wasm::Module>* stream_module_;
};
std::shared_ptr<const wasm::Module>* HTTPStreamTest::stream_module_ = nullptr;

TEST_F(HTTPStreamTest, OpenSendReadClose) {
  // Eight MiB, which holds for the request body and for the response body of a stream alike.
  constexpr size_t kLimit = 8388608;  // no "http_body_mb" in the manifest
  FakeSite site({{"/file", {.body = "catalogue", .headers = {{"x-kind", "csv"}, {"X-Kind", "second"}}}},
                 {"/exact", {.body = std::string(kLimit, 'e')}},
                 {"/over", {.body = std::string(kLimit + 1, 'o')}},
                 {"/upload", {.status = 201}}});
  const std::string base = fmt::format("http://localhost:{}", site.port());
  const std::string file = "open " + req(base + "/file");
  dbtest::LogCapture logs;
  // The steps depend on each other: handles count up from 0 and later steps use streams opened
  // earlier. Closing 2 and 3 frees the places that 5 and 6 take. For /over, the 8388608 permitted
  // bytes are handed out first, and the read after them returns -5 and closes the stream, so the
  // next gives -1. The 83 is the length of the status document, and a capacity of 10 returns it
  // again so the guest can retry with more room.
  const std::vector<testing::Step> steps = {
      {"the first stream is 0", file, "0"},
      {"the second 1", file, "1"},
      {"", file, "2"},
      {"", file, "3"},
      {"a fifth while four are open", file, "-6"},
      {"closing frees a place, numbers are not reused", "close 0", "0"},
      {"", file, "4"},
      {"a read of capacity 0 sends nothing", "read 1 0", "-4"},
      {"the status answer, first values only", "status 1 500",
       R"(83 {"status":200,"headers":{"Connection":"close","Content-Length":"9","X-Kind":"csv"}})"},
      {"the same answer again", "status 1 10", "83"},
      {"no writing once sent", "write 1 4", "-4"},
      {"the body in reads", "read 1 4", "4 cata"},
      {"", "read 1 100", "5 logue"},
      {"then its end", "read 1 100", "0"},
      {"a closed handle", "close 0", "-1"},
      {"a handle never opened", "status 9 10", "-1"},
      {"", "close 2", "0"},
      {"", "close 3", "0"},
      {"a body of exactly the limit", "open " + req(base + "/exact"), "5"},
      {"", "readall 5", fmt::format("{} 0", kLimit)},
      {"one byte over", "open " + req(base + "/over"), "6"},
      {"", "readall 6", fmt::format("{} -5", kLimit)},
      {"closed by the breach", "read 6 10", "-1"},
  };
  testing::ExpectSteps([&](const std::vector<std::string>& lines) { return Stream(lines); }, steps);
  // Five streams were opened for /file, but opening alone sends nothing.
  EXPECT_EQ(site.count("/file"), 1);  // sent once, by the first status
  EXPECT_EQ(logs.Matching("[wasm:acme] http_open refused: max 4 open streams").size(), 1u);
  EXPECT_EQ(logs.Matching("[wasm:acme] http_read: response over the 8388608-byte limit, stream closed").size(), 1u);

  // A request body up to the limit goes; one byte more closes the stream.
  // A new call starts with no streams.
  st_.streams.reset();
  const std::string upload = "open " + req(base + "/upload", R"(,"method":"PUT")");
  // Eight writes of 1048576 bytes make exactly 8388608, so the first upload goes out with its
  // status call. The second takes the same eight, and its ninth write of one byte is over: result
  // -5, then -1 because the stream is gone.
  auto got = Stream({upload, "write 0 1048576", "write 0 1048576", "write 0 1048576", "write 0 1048576",
                "write 0 1048576", "write 0 1048576", "write 0 1048576", "write 0 1048576", "status 0 0",
                upload, "write 1 1048576", "write 1 1048576", "write 1 1048576", "write 1 1048576",
                "write 1 1048576", "write 1 1048576", "write 1 1048576", "write 1 1048576", "write 1 1",
                "write 1 1"});
  ASSERT_EQ(got.size(), 21u) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_EQ(got[8], "1048576");
  // The length of the document for status 201 with its Connection and Content-Length headers;
  // capacity 0 asks for the length and writes nothing.
  EXPECT_EQ(got[9], "68");  // sent, the whole body with it
  EXPECT_EQ(got[19], "-5");
  EXPECT_EQ(got[20], "-1");
  // The refused second upload was never sent, so the last body the site saw is the first upload's.
  EXPECT_EQ(site.bodies().back(), kLimit);
  EXPECT_TRUE(site.heads().back().starts_with("PUT /upload ")) << site.heads().back();
}

TEST_F(HTTPStreamTest, WhoMayStream) {
  FakeSite site({{"/file", {.body = "x"}}});
  const std::string file = "open " + req(fmt::format("http://localhost:{}/file", site.port()));
  // Without "http:stream": nothing opens, but close needs no permission.
  Exec("UPDATE plugin_permissions SET granted = 0 WHERE permission = 'http:stream'");
  // The handle was never opened, so close answers -1 for an unknown handle and not -2 for a
  // missing permission.
  EXPECT_EQ(Stream({file, "close 0"}), (std::vector<std::string>{"-2", "-1"}));
  Grant("http:stream");
  // The URL's grants and the request's shape as for http_request.
  EXPECT_EQ(Stream({"open " + req("https://other.example/"), "open " + req("ftp://localhost/"), "open {url",
                    "open " + req(fmt::format("http://localhost:{}/", site.port()), R"(,"method":"GE T")")}),
            (std::vector<std::string>{"-2", "-4", "-4", "-4"}));
  netaccess::SetDemo(true);
  EXPECT_EQ(Stream({file}), std::vector<std::string>{"-2"});
  netaccess::SetDemo(false);
  HostState import_call = st_;
  import_call.fileImport = true;
  EXPECT_EQ(Stream({file}, &import_call), std::vector<std::string>{"-2"});
  // A refusal while sending closes the stream.
  EgressDialer d = fakeDialer({{"meta.test", {"169.254.169.254"}}});
  HostState resolved = st_;
  resolved.egress = &d;
  Declare("net:meta.test");
  Grant("net:meta.test");
  // Opening succeeds because the host is granted and its name is not resolved yet. The first
  // status sends, meets the metadata address and is refused, and that closes the stream for the
  // second.
  EXPECT_EQ(Stream({"open " + req("https://meta.test/"), "status 0 10", "status 0 10"}, &resolved),
            (std::vector<std::string>{"0", "-2", "-1"}));
  EXPECT_EQ(site.count("/file"), 0);
}

TEST_F(HTTPStreamTest, ABodyThatFallsSilentEndsTheStreamAtTheIdleLimit) {
  FakeSite site({{"/silent", {.body = "first", .falls_silent = true}}});
  // Long enough for the first bytes, sent with the head, on a loaded machine.
  SetStreamIdleLimitForTest(2s);
  dbtest::LogCapture logs;
  auto got = Stream({"open " + req(fmt::format("http://localhost:{}/silent", site.port())), "read 0 5", "read 0 5",
                     "read 0 5"});
  // The limit is process-wide, so the usual 30 s is restored before the checks.
  SetStreamIdleLimitForTest(30s);
  // The first read takes the 5 bytes that came. The second waits for the promised sixth until the
  // limit passes and returns -3, and the third finds the stream closed.
  EXPECT_EQ(got, (std::vector<std::string>{"0", "5 first", "-3", "-1"}))
      << "the bytes that came, then a host failure that closes the stream";
  EXPECT_EQ(logs.Matching("[wasm:acme] http_read GET localhost: idle timeout").size(), 1u);
}

// The peak resident memory since the last reset, in bytes; nullopt when the
// system keeps no such figure for this process.
std::optional<int64_t> peakRSS(bool reset) {
  // On Linux, writing 5 to clear_refs sets the peak back to the present resident size, so the
  // figure returned next serves as the baseline. Flushing makes a refused write show up here.
  if (reset && !(std::ofstream("/proc/self/clear_refs") << "5" << std::flush)) return std::nullopt;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "VmHWM:   1234 kB". The prefix is 6 characters long, stoll skips the
    // blanks and stops at the unit, and 1024 turns the figure into bytes.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

TEST_F(HTTPStreamTest, ABodyIsHandedOnAsItArrivesNotHeldWhole) {
  constexpr size_t kBody = 48 * 1048576;
  FakeSite site({{"/catalogue", {.generated = kBody}}});
  // Above the 48 MiB body, which would otherwise run into the default limit of 8 MiB and end with
  // -5.
  st_.httpBodyLimit = 64 * 1048576;  // the manifest's largest "http_body_mb" on a desktop till
  const std::string open = "open " + req(fmt::format("http://localhost:{}/catalogue", site.port()));
  // One full run beforehand lets buffers and caches grow now, so that they do not count as growth
  // in the measured run.
  Stream({open, "readall 0"});  // the engine and the client warmed up
  st_.streams.reset();
  auto start = peakRSS(true);
  if (!start) GTEST_SKIP() << "no peak memory figure on this system";
  EXPECT_EQ(Stream({open, "readall 0"}), (std::vector<std::string>{"0", fmt::format("{} 0", kBody)}));
  auto peak = peakRSS(false);
  ASSERT_TRUE(peak);
  // Whole, the body alone would be 48 MiB more. AddressSanitizer (in the
  // program, whatever this file was compiled with) keeps freed blocks aside
  // for a while, so the figure tells nothing there.
  if (!dlsym(RTLD_DEFAULT, "__asan_init")) {
    // The 8 MiB leave room for buffers and noise, yet are far below the 48 MiB that holding the
    // body would cost.
    EXPECT_LT(*peak - *start, 8 * 1048576) << "peak grew by " << (*peak - *start) / 1048576 << " MiB";
  }
  st_.streams.reset();
  // Closed while the rest is still coming: the fetch ends with it.
  EXPECT_EQ(Stream({open, "read 0 10", "close 0", "read 0 10"}),
            (std::vector<std::string>{"0", "10 gggggggggg", "0", "-1"}));
}

}  // namespace
}  // namespace cv::wasmrt
