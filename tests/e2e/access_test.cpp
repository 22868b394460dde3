// Who reaches what on the real program: answers without a session on
// loopback, the Host and same-origin refusals, and the LAN guard as another
// device of the shop's network meets it (from a network namespace the test
// makes itself).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>

#include <regex>

#include "tests/e2e/support/process.h"
#include "tests/support/files.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RawExchange;

// The program on its own data folder, serving on listen (an address with port 0).
class RunningTill {
 public:
  // Starts the program and learns its port from the log, since port 0 in listen leaves the choice
  // to the system. A constructor cannot use ASSERT, so a start that fails leaves port() at 0; each
  // test checks port() first and prints the program's output.
  RunningTill(const std::string& label, const std::string& listen, std::map<std::string, std::string> env = {})
      : tmp_(label) {
    // emplace leaves an entry that is already in env alone, so a test may pass its own CV_DATA_DIR
    // or CV_LISTEN_ADDR. data() would then no longer name the folder in use.
    env.emplace("CV_DATA_DIR", tmp_.path() + "/data");
    env.emplace("CV_LISTEN_ADDR", listen);
    p_ = std::make_unique<Process>(PosBinary(), ProcessOptions{.env = std::move(env), .cwd = tmp_.path()});
    std::string host = listen.substr(0, listen.rfind(':'));
    if (!p_->WaitForOutput("listening on " + host + ":", testsupport::kHangLimit)) return;
    std::smatch m;
    // The match keeps iterators into the searched string, so the output is copied into a variable
    // that outlives m. Searching the temporary directly would not compile.
    std::string out = p_->Output();
    if (std::regex_search(out, m, std::regex("listening on [0-9.]+:([0-9]+)"))) port_ = std::stoi(m[1]);
  }
  // Every test that uses this class also checks a clean stop: the program must answer SIGTERM with
  // status 0 within the limit.
  ~RunningTill() {
    p_->Signal(SIGTERM);
    EXPECT_EQ(p_->Wait(testsupport::kHangLimit), 0) << p_->Output();
  }
  int port() const { return port_; }
  Process& process() { return *p_; }
  std::string data() const { return tmp_.path() + "/data"; }

 private:
  // Declared before p_ so that it is destroyed after it: the data folder must outlast the process
  // that writes to it.
  testsupport::TempDir tmp_;
  std::unique_ptr<Process> p_;
  int port_ = 0;
};

// All three parts stay empty when the raw answer has no complete head, so a refused or cut
// connection shows up as a status line that does not match.
struct Answer {
  std::string status_line;
  std::string head;
  std::string body;
};

// Splits a raw answer at its first line end and its first blank line. "HTTP/1.1 200 OK\r\nA:
// b\r\n\r\nok" has them at 15 and 21, which gives the status line, a head of 23 characters and the
// body "ok".
Answer Parse(const std::string& raw) {
  Answer a;
  size_t line = raw.find("\r\n");
  size_t end = raw.find("\r\n\r\n");
  if (line == std::string::npos || end == std::string::npos) return a;
  a.status_line = raw.substr(0, line);
  // The two extra characters keep the line end of the last header, so a search for a header
  // followed by \r\n finds the last one too.
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

// Builds the request by hand so that a test can send any Host or Origin. Lines in extra must each
// end with \r\n, or they run into the next header. A POST always carries the form "pin=1234" with
// Content-Length 8; other methods send no body. "Connection: close" asks the server to end the
// connection after its answer.
std::string Request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& extra = {}) {
  std::string body = method == "POST" ? "pin=1234" : "";
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         (body.empty() ? "" : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n") +
         "Connection: close\r\n\r\n" + body;
}

TEST(Access, AnswersWithoutASession) {
  RunningTill till("access", "127.0.0.1:0");
  ASSERT_GT(till.port(), 0) << till.process().Output();
  const std::string host = "127.0.0.1:" + std::to_string(till.port());
  struct Case {
    std::string request;
    std::string status_line;
    std::string header;  // a line the head must hold ("" none)
    std::string body;    // the whole body ("*": not checked)
  } cases[] = {
      {Request("GET", "/healthz", host), "HTTP/1.1 200 OK", "Content-Type: text/plain; charset=utf-8", "ok"},
      {Request("GET", "/", host), "HTTP/1.1 303 See Other", "Location: /login", "*"},
      {Request("GET", "/sales/today", "till-1.local"), "HTTP/1.1 303 See Other", "Location: /login", "*"},
      {Request("GET", "/api/sales", host), "HTTP/1.1 401 Unauthorized", "Content-Type: application/json",
       "{\"data\":null,\"error\":{\"code\":\"unauthorized\",\"message\":\"sign in required\"}}\n"},
      {Request("GET", "/ui/session-chip", host, "HX-Request: true\r\n"), "HTTP/1.1 401 Unauthorized",
       "Hx-Redirect: /login", ""},
      {Request("GET", "/ext/orders", host), "HTTP/1.1 303 See Other", "Location: /login", "*"},
      // Exempt from sign-in, but there is no such route yet.
      {Request("GET", "/api/sync/ping", host), "HTTP/1.1 401 Unauthorized", "", "{\"data\":null,\"error\":\"unauthorized\"}\n"},
      // A name a foreign page rebound to the till, and a post from a foreign page.
      {Request("GET", "/healthz", "evil.example"), "HTTP/1.1 421 Misdirected Request", "", "Misdirected Request\n"},
      {Request("POST", "/api/auth/login", host, "Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden", "",
       "{\"data\":null,\"error\":{\"code\":\"cross_origin\",\"message\":\"cross-origin request refused\"}}\n"},
      {Request("POST", "/api/auth/login", host, "Sec-Fetch-Site: cross-site\r\n"), "HTTP/1.1 403 Forbidden", "",
       "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    Answer a = Parse(RawExchange("127.0.0.1", till.port(), c.request));
    EXPECT_EQ(a.status_line, c.status_line) << a.head;
    if (!c.header.empty()) {
      // The line ends on both sides make this match a whole header line and not a part of one. The
      // first header matches as well, because the head begins with the status line and its line
      // end.
      EXPECT_NE(a.head.find("\r\n" + c.header + "\r\n"), std::string::npos) << a.head;
    }
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST(Access, AnotherDeviceOfTheShopNetwork) {
  testsupport::PeerNamespace peer;
  // Making a network namespace may not be possible on the host, in which case the test is skipped
  // with the reason rather than failed. GTEST_SKIP returns from the test, so no till is started.
  if (!peer.ready()) GTEST_SKIP() << peer.why() << ": the LAN guard is not tested from another device";
  struct Run {
    std::string allow;    // CV_UI_ALLOW_CIDRS
    std::string root;     // the status line the device gets for "/"
    std::string refused;  // the entry the start refuses ("" none)
  } runs[] = {
      {"", "HTTP/1.1 403 Forbidden", ""},
      {peer.subnet(), "HTTP/1.1 303 See Other", ""},
      // A bad value is ignored whole: only this machine opens the till.
      {peer.subnet() + ",10.0.0.0/7", "HTTP/1.1 403 Forbidden", "10.0.0.0/7"},
      // The mapped range is every IPv4 device, the device's own network among them.
      {"::ffff:0.0.0.0/96", "HTTP/1.1 403 Forbidden", "::ffff:0.0.0.0/96"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE("CV_UI_ALLOW_CIDRS=" + run.allow);
    // Each row gets a till of its own, with its own data folder and environment. It listens on the
    // host's address in the shared network, since the other device cannot reach the loopback
    // address.
    RunningTill till("lan", peer.host_ip() + ":0", {{"CV_UI_ALLOW_CIDRS", run.allow}});
    ASSERT_GT(till.port(), 0) << till.process().Output();
    const std::string host = peer.host_ip() + ":" + std::to_string(till.port());
    // 403 is the guard's refusal, while 303 means the device got past the guard and was sent on to
    // sign in.
    EXPECT_EQ(Parse(peer.Send(till.port(), Request("GET", "/", host))).status_line, run.root);
    // The health check answers the other device in every row, even where "/" is refused. The next
    // request shows that it also takes a .local name with a port that is not the till's own.
    EXPECT_EQ(peer.Get(till.port(), "/healthz", host), "HTTP/1.1 200 OK|ok");
    EXPECT_EQ(peer.Get(till.port(), "/healthz", "till-1.local:8080"), "HTTP/1.1 200 OK|ok");
    EXPECT_EQ(Parse(peer.Send(till.port(), Request("GET", "/api/sync/ping", host))).status_line,
              "HTTP/1.1 401 Unauthorized")
        << "the peer API passes the guard and sign-in, and asks for its bearer itself";
    if (!run.refused.empty()) {
      EXPECT_NE(till.process().Output().find("CV_UI_ALLOW_CIDRS: \"" + run.refused +
                                             "\" is wider than /8 — ignoring CV_UI_ALLOW_CIDRS; only this machine "
                                             "can open the till"),
                std::string::npos)
          << till.process().Output();
    }
  }
}


// A fresh till stores its runtime defaults, serves assets and themes with
// their cache rules, and keeps the theme poll behind sign-in.
TEST(PageShell, DefaultsAssetsAndThemes) {
  RunningTill till("page-shell", "127.0.0.1:0");
  ASSERT_GT(till.port(), 0) << till.process().Output();
  const std::string host = "127.0.0.1:" + std::to_string(till.port());
  struct Case {
    std::string path;
    std::string status_line;
    std::vector<std::string> head_has;
  } cases[] = {
      {"/public/app.css?v=1", "HTTP/1.1 200 OK",
       {"Cache-Control: public, max-age=31536000, immutable", "Content-Type: text/css; charset=utf-8"}},
      {"/public/app.css", "HTTP/1.1 200 OK", {"Cache-Control: no-cache"}},
      {"/public/themes/", "HTTP/1.1 404 Not Found", {"Cache-Control: no-cache"}},
      {"/public/%2e%2e/%2e%2e/pos.env", "HTTP/1.1 400 Bad Request", {}},  // refused before any route
      {"/themes/dark.css?v=1", "HTTP/1.1 200 OK",
       {"Cache-Control: public, max-age=31536000, immutable", "Content-Type: text/css; charset=utf-8"}},
      {"/themes/sunset.css", "HTTP/1.1 404 Not Found", {}},
      {"/ui/theme-sync", "HTTP/1.1 303 See Other", {"Location: /login"}},
      {"/ui/net-status", "HTTP/1.1 303 See Other", {"Location: /login"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Parse(RawExchange("127.0.0.1", till.port(), Request("GET", c.path, host)));
    EXPECT_EQ(a.status_line, c.status_line);
    for (const std::string& h : c.head_has) EXPECT_NE(a.head.find(h + "\r\n"), std::string::npos) << h << "\n" << a.head;
  }

  sqlite3* db = nullptr;
  // Opened read-only while the till is still running, so the check can neither create the database
  // nor change it.
  ASSERT_EQ(sqlite3_open_v2((till.data() + "/corvane-pos.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::map<std::string, std::string> stored;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT key, value FROM settings", -1, &st, nullptr), SQLITE_OK);
  // The text pointers are valid only until the next step, so each key and value is copied into the
  // map at once.
  while (sqlite3_step(st) == SQLITE_ROW) {
    stored[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  for (auto [key, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"store.country", "GB"},
           {"sale.browsing_mode", "category_tabs"},
           {"auth.idle_lock_minutes", "10"},
           {"kiosk.idle_reset_seconds", "60"},
           {"kiosk.payment_mode", "kiosk"},
           {"display.window_mode", "normal"},
           {"display.launch_on_startup", "false"},
       }) {
    // Looking up a missing key yields an empty string, so a default that was never stored fails
    // here as a plain mismatch.
    EXPECT_EQ(stored[key], want) << key;
  }
  // The detected value depends on the machine that runs the test, so only its presence is checked.
  EXPECT_FALSE(stored["display.effects_detected"].empty()) << "the host's detection is stored";
}

}  // namespace
}  // namespace cv::e2e
