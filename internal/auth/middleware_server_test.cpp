// The authentication step on the real server on a loopback port with a real
// database: one table of requests and the answers they get, the body caps of
// the exempt routes, and the same-origin rule, over routes declared the way
// the screens that serve them declare theirs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include <span>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/identity/permission_snapshot.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"

namespace cv::auth {
namespace {

using http::testing::CurlClient;
using http::testing::RawClient;
using http::testing::TestServer;

struct TestRoute {
  const char* pattern;
  RoutePolicy policy;
};

// Every route serves h.
void Register(Router& routes, std::span<const TestRoute> table, const http::Handler& h) {
  for (const TestRoute& t : table) routes.Handle(t.pattern, h, t.policy);
  ASSERT_TRUE(routes.Err()) << routes.Err().error().message();
}

RoutePolicy PeerWithCap(int64_t cap) {
  RoutePolicy p = kPeerRoute;
  p.body_cap = cap;
  return p;
}

// Sign-in, first run, public pages, static files and the peer API; what no
// route serves needs a session.
const TestRoute kAccessRoutes[] = {
    {"GET /login", kPublicRoute},
    {"/healthz", kPublicRoute},
    {"POST /api/auth/login", kPublicRoute},
    {"POST /api/auth/logout", kPublicRoute},
    {"POST /api/auth/idle-lock", kPublicRoute},
    {"GET /setup", kPublicRoute},
    {"POST /api/setup", kPublicRoute},
    {"GET /self-order", kPublicRoute},
    {"/o/", kPublicRoute},
    {"/public/", kPublicRoute},
    {"GET /api/sync/pair-requests/{id}", kPeerRoute},
    {"/api/sync/orders/{id}/status", kPeerRoute},
    {"/api/sync/vouchers/{code}", kPeerRoute},
    {"/api/sync/vouchers/{code}/redeem", kPeerRoute},
    // Whole sales journals and day closes come in from other tills.
    {"POST /api/sync/sales", PeerWithCap(64 << 20)},
    {"POST /api/sync/closes", PeerWithCap(4 << 20)},
};

class AuthMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = NewService(fx_->db());
    auto id = svc_->Repo().CreateUser(ctx_, svc_->Repo().handle(), "ana", "Ana", "cashier");
    ASSERT_TRUE(id);
    ASSERT_TRUE(svc_->Repo().SetUserPIN(ctx_, svc_->Repo().handle(), *id, testing::QuickPINHash("1111")));
    auto login = svc_->Login(ctx_, "1111");
    ASSERT_TRUE(login);
    token_ = login->token;
    // What the handler behind the step sees of the request, whichever route
    // it is for.
    http::Handler reached = [](http::ResponseWriter& w, http::Request& r) {
      auto user = FromContext(r);
      std::string body = "reached user=" + (user ? user->Username : "-");
      if (user) {
        body += " key=" + SessionKey(r);
        body += identity::PermissionSnapshotOf(r) ? " snapshot" : " no-snapshot";
      }
      auto read = http::ReadAll(r.body());
      body += read ? " body=" + std::to_string(read->size()) : " body-error";
      // A failed write shows in what the test's client reads.
      (void)w.Write(body);
    };
    Register(routes_, kAccessRoutes, reached);
    server_ = std::make_unique<TestServer>(Middleware(svc_, routes_, reached));
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  std::shared_ptr<Service> svc_;
  std::string token_;
  Router routes_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(AuthMiddlewareTest, AnswersEveryKindOfRequest) {
  const std::string kUnauthorized = R"({"data":null,"error":{"code":"unauthorized","message":"sign in required"}})"
                                    "\n";
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    bool cookie = false;
    long status;
    std::string body;  // "" : not checked; "empty": no body
    std::string location = {};
    std::string hx_redirect = {};
  };
  const std::string signed_in = "reached user=ana key=" + DeriveSessionKey(token_) + " snapshot body=0";
  const Case cases[] = {
      // Without a session.
      {"GET", "/", {}, false, 303, "", "/login"},
      {"GET", "/sales/today", {}, false, 303, "", "/login"},
      {"GET", "/api/sales", {}, false, 401, kUnauthorized},
      {"GET", "/api/sales", {"HX-Request: true"}, false, 401, "empty", "", "/login"},
      {"GET", "/ui/session-chip", {"HX-Request: true"}, false, 401, "empty", "", "/login"},
      {"GET", "/api/sales", {"HX-Request: false"}, false, 401, kUnauthorized},
      {"GET", "/api/sales", {"Cookie: cv_session=" + std::string(64, 'a')}, false, 401, kUnauthorized},
      {"GET", "/api/sales", {"Cookie: cv_session="}, false, 401, kUnauthorized},
      // With one.
      {"GET", "/api/sales", {}, true, 200, signed_in},
      {"GET", "/", {}, true, 200, signed_in},
      // Exempt routes pass without a user, even with a session.
      {"GET", "/login", {}, true, 200, "reached user=- body=0"},
      {"GET", "/healthz", {}, false, 200, "reached user=- body=0"},
      {"GET", "/o/anything", {}, false, 200, "reached user=- body=0"},
      {"GET", "/public/app.css", {}, false, 200, "reached user=- body=0"},
      {"GET", "/self-order", {}, false, 200, "reached user=- body=0"},
      {"GET", "/api/auth/idle-lock", {}, false, 200, "reached user=- body=0"},
      {"GET", "/api/sync/pair-requests/abc", {}, false, 200, "reached user=- body=0"},
      {"GET", "/api/sync/vouchers/V1/redeem", {}, false, 200, "reached user=- body=0"},
      {"GET", "/api/sync/vouchers/V1", {}, false, 200, "reached user=- body=0"},
      {"GET", "/api/sync/orders/42/status", {}, false, 200, "reached user=- body=0"},
      // Near misses are not exempt.
      {"GET", "/LOGIN", {}, false, 303, "", "/login"},
      {"GET", "/login/", {}, false, 303, "", "/login"},
      {"GET", "/api/sync/pair-requests/abc/approve", {}, false, 401, kUnauthorized},
      {"GET", "/api/sync/pair-requests/", {}, false, 401, kUnauthorized},
      {"GET", "/api/sync/vouchers/V1/redeem/x", {}, false, 401, kUnauthorized},
      {"GET", "/api/sync/orders/42", {}, false, 401, kUnauthorized},
      {"GET", "/api/sync/pair-status", {}, false, 401, kUnauthorized},
      // Report posts need a session while the report sink is off.
      {"POST", "/csp-report", {}, false, 303, "", "/login"},
  };
  CurlClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    auto headers = k.headers;
    if (k.cookie) headers.push_back("Cookie: cv_session=" + token_);
    auto res = c.Do(k.method, server_->url(k.path), {}, headers);
    EXPECT_EQ(res.status, k.status) << res.headers;
    if (k.body == "empty") {
      EXPECT_EQ(res.body, "");
    } else if (!k.body.empty()) {
      EXPECT_EQ(res.body, k.body);
    }
    EXPECT_EQ(res.Header("Location"), k.location);
    EXPECT_EQ(res.Header("HX-Redirect"), k.hx_redirect);
    if (k.status == 401 && k.hx_redirect.empty()) {
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
    }
  }
}

TEST_F(AuthMiddlewareTest, TheRootOfASelfOrderTillAndTheReportSink) {
  svc_->SetAnonymousRootRedirect([](const Context&) { return std::string("/self-order"); });
  svc_->EnableCSPReportSink();
  CurlClient c;
  auto root = c.Do("GET", server_->url("/"));
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.Header("Location"), "/self-order");
  EXPECT_EQ(c.Do("GET", server_->url("/menu")).Header("Location"), "/login") << "only the root";
  auto report = c.Do("POST", server_->url("/csp-report"), "{}", {"Content-Type: application/csp-report"});
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.body, "reached user=- body=2");
  EXPECT_EQ(c.Do("GET", server_->url("/csp-report")).status, 303) << "posts only";
}

TEST_F(AuthMiddlewareTest, ExemptBodiesAreCapped) {
  struct Case {
    std::string path;
    int64_t declared;
    std::string status_line;
    std::string body;  // a part of the answer
  } cases[] = {
      {"/api/sync/sales", 70000000, "HTTP/1.1 413",
       R"({"data":null,"error":{"code":"body_too_large","message":"request body too large"}})"},
      {"/setup", 70000, "HTTP/1.1 413", "\r\n\r\nRequest Entity Too Large\n"},
      {"/api/sync/closes", 4 * 1024 * 1024 + 1, "HTTP/1.1 413", "body_too_large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    RawClient rc(server_->port());
    // Only the head is sent: the refusal comes before the handler reads anything.
    rc.Send("POST " + k.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(k.declared) +
            "\r\n\r\n");
    std::string out;
    ASSERT_TRUE(rc.ReadUntilClosed(out)) << "the connection closes after a refusal";
    EXPECT_TRUE(out.starts_with(k.status_line)) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(k.body), std::string::npos) << out;
  }

  CurlClient c;
  auto within = c.Do("POST", server_->url("/api/sync/closes"), std::string(100000, 'x'));
  EXPECT_EQ(within.body, "reached user=- body=100000") << "the route's own cap, above the default";
  // A body without a declared length fails to read past the cap: a form is
  // refused before its route, any other body fails in the handler's hands.
  auto chunked = c.Do("POST", server_->url("/setup"), std::string(70000, 'x'), {"Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, "Request Entity Too Large\n");
  auto stream = c.Do("POST", server_->url("/setup"), std::string(70000, 'x'),
                     {"Transfer-Encoding: chunked", "Content-Type: application/octet-stream"});
  EXPECT_EQ(stream.body, "reached user=- body-error");
  // Signed-in routes are left to the server's own bounds.
  auto signed_in = c.Do("POST", server_->url("/api/items"), std::string(70000, 'x'), {"Cookie: cv_session=" + token_});
  EXPECT_NE(signed_in.body.find("body=70000"), std::string::npos) << signed_in.body;
}

// Form and JSON bodies are read before the route runs; one that cannot be
// read never reaches a handler, signed in or not.
TEST_F(AuthMiddlewareTest, UnreadableBodiesAreRefusedBeforeTheRoute) {
  std::atomic<int> reached = 0;
  http::Limits quick;
  quick.body_grace = std::chrono::milliseconds(300);
  http::Handler echo = [&reached](http::ResponseWriter& w, http::Request& r) {
    ++reached;
    auto read = http::ReadAll(r.body());
    // A failed write shows in what the test's client reads.
    (void)w.Write(read ? "body=" + *read : std::string("body-error"));
  };
  Router routes;
  Register(routes, kAccessRoutes, echo);
  // Only the stalled bodies meet the short grace; the others are read on a
  // server with the usual one, however busy the machine.
  TestServer server(Middleware(svc_, routes, echo), quick);
  TestServer patient(Middleware(svc_, routes, echo));
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string cookie = "Cookie: cv_session=" + token_ + "\r\n";
  struct Case {
    std::string name, path, head, body;
    bool stop_sending;        // the client shuts its side after the body
    std::string status_line;  // "" : the handler answers
    std::string answer;       // a part of the answer
  } cases[] = {
      // Broken framing that came with the header: the server refuses it before any layer runs.
      {"bad chunk size", "/api/auth/login", form + "Transfer-Encoding: chunked\r\n", "zz\r\npin=1\r\n0\r\n\r\n",
       false, "HTTP/1.1 400 ", "Bad Request: malformed chunked body"},
      {"chunk cut short", "/api/auth/login", form + "Transfer-Encoding: chunked\r\n", "9\r\npin=", true,
       "HTTP/1.1 400 ", "bad_body"},
      {"length never sent, client gone", "/setup", form + "Content-Length: 30\r\n", "pin=1", true, "HTTP/1.1 400 ",
       "\r\n\r\nBad Request\n"},
      {"length never sent, stalled", "/api/auth/login", form + "Content-Length: 30\r\n", "pin=1", false,
       "HTTP/1.1 408 ", R"({"code":"body_timeout","message":"request body not received in time"})"},
      {"signed-in JSON cut short", "/api/items", json + cookie + "Content-Length: 30\r\n", "{\"a\":", true,
       "HTTP/1.1 400 ", "bad_body"},
      {"signed-in JSON stalled", "/items", json + cookie + "Transfer-Encoding: chunked\r\n", "5\r\n{\"a\":", false,
       "HTTP/1.1 408 ", "\r\n\r\nRequest Timeout\n"},
      {"whole chunked form", "/api/auth/login", form + "Transfer-Encoding: chunked\r\n",
       "4\r\npin=\r\n4\r\n1111\r\n0\r\n\r\n", false, "", "body=pin=1111"},
      {"upload left to its handler", "/o/upload",
       "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 30\r\n", "--x", true, "", "body-error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int before = reached;
    const bool stalls = k.status_line == "HTTP/1.1 408 ";
    RawClient rc(stalls ? server.port() : patient.port());
    rc.Send("POST " + k.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k.head + "\r\n" + k.body);
    if (k.stop_sending) ::shutdown(rc.fd(), SHUT_WR);
    std::string out = rc.ReadUntil(k.answer);
    EXPECT_NE(out.find(k.answer), std::string::npos) << out;
    if (k.status_line.empty()) {
      EXPECT_EQ(reached, before + 1);
      continue;
    }
    EXPECT_TRUE(out.starts_with(k.status_line)) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(reached, before) << "the route never ran";
  }
}

TEST_F(AuthMiddlewareTest, StateChangesMustBeSameOrigin) {
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"POST", "/api/auth/login", {"Sec-Fetch-Site: cross-site"}, 403},
      {"POST", "/api/auth/login", {"Sec-Fetch-Site: same-site"}, 403},
      {"POST", "/api/auth/login", {"Origin: http://evil.example"}, 403},
      {"POST", "/login", {"Origin: null"}, 403},
      {"POST", "/api/setup", {"Origin: ftp://127.0.0.1:" + std::to_string(server_->port())}, 403},
      {"POST", "/api/auth/logout", {"Origin: http://127.0.0.1:1"}, 403},
      // Junk around the till's own host and port is a foreign origin.
      {"POST", "/api/auth/login", {"Origin: " + Origin() + ".evil.example"}, 403},
      {"POST", "/api/auth/login", {"Origin: " + Origin() + "x"}, 403},
      {"POST", "/api/auth/login", {"Origin: http://user@127.0.0.1:" + std::to_string(server_->port())}, 403},
      {"POST", "/api/auth/login", {"Origin: " + Origin() + "/"}, 403},
      {"POST", "/api/auth/login", {"Origin: " + Origin() + "?x=1"}, 403},
      {"POST", "/api/auth/login", {"Origin: " + Origin() + ":1"}, 403},
      {"POST", "/api/auth/login", {"Origin: http://[::1]:" + std::to_string(server_->port())}, 403},
      {"POST", "/api/auth/login", {"Origin: http//127.0.0.1:" + std::to_string(server_->port())}, 403},
      {"POST", "/api/auth/login", {"Origin: https://127.0.0.1:" + std::to_string(server_->port())}, 200},
      {"DELETE", "/api/items/1", {"Origin: http://evil.example"}, 403},
      {"POST", "/api/auth/login", {"Sec-Fetch-Site: same-origin", "Origin: " + Origin()}, 200},
      {"POST", "/api/auth/login", {"Origin: HTTP://127.0.0.1:" + std::to_string(server_->port())}, 200},
      {"POST", "/api/auth/login", {"Sec-Fetch-Site;"}, 200},  // sent empty
      {"POST", "/api/auth/login", {}, 200},
      // Reading is never refused; peers authenticate by bearer, not by origin.
      {"GET", "/api/auth/login", {"Sec-Fetch-Site: cross-site"}, 200},
      {"POST", "/api/sync/sales", {"Origin: http://other-till.local"}, 200},
      {"POST", "/api/sync/orders/42/status", {"Sec-Fetch-Site: cross-site"}, 200},
      // ... but a signed-in route under /api/sync/ is no peer route.
      {"POST", "/api/sync/pair-start", {"Sec-Fetch-Site: cross-site"}, 403},
  };
  CurlClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path + " " + (k.headers.empty() ? "" : k.headers[0]));
    auto res = c.Do(k.method, server_->url(k.path), k.method == "GET" ? "" : "x", k.headers);
    EXPECT_EQ(res.status, k.status) << res.body;
    if (k.status == 403 && k.path.starts_with("/api/")) {
      EXPECT_EQ(res.body, R"({"data":null,"error":{"code":"cross_origin","message":"cross-origin request refused"}})"
                          "\n");
    }
  }
  auto page = c.Do("POST", server_->url("/login"), "x", {"Origin: http://evil.example"});
  EXPECT_EQ(page.body, "Forbidden\n");
  // A signed-in user's cookie changes nothing about it.
  auto forged = c.Do("POST", server_->url("/api/items"), "x",
                     {"Origin: http://evil.example", "Cookie: cv_session=" + token_});
  EXPECT_EQ(forged.status, 403);
}

// A link opens a page only when a route of its own serves it: the sale
// screen's catch-all answers 404 for every path but "/".
TEST(RouteTests, ALinkIsServedOnlyByARouteOfItsOwn) {
  const TestRoute routes_of[] = {
      {"/", {}},
      {"GET /menu", {}},
      {"/help", {}},
      {"GET /help/{topic...}", {}},
      {"POST /api/orders/{id}/status", {}},
      {"GET /settings/", {}},
  };
  Router routes;
  Register(routes, routes_of, [](http::ResponseWriter&, http::Request&) {});
  struct Case {
    std::string href;
    bool served;
  } cases[] = {
      {"/", true},
      {"/?tour=1", true},
      {"/menu", true},
      {"/menu?lang=ar#top", true},
      {"/help", true},
      {"/help/sell", true},
      {"/orders", false},               // only the catch-all would answer
      {"/api/orders/7/status", false},  // served, but not to a GET
      {"/settings", false},             // a redirect to "/settings/", not a page
      {"/settings/", true},
      {"", false},
      {"#settings-invoice", false},
      {"https://corvane.com/menu", false},
  };
  for (const Case& c : cases) EXPECT_EQ(routes.Serves(c.href), c.served) << c.href;
}

TEST(RouteTests, UserActivityAndDisplayBoards) {
  // Board pages, their refreshes and posts, the shell's chips and the polls
  // that refresh by query.
  const TestRoute board_routes[] = {
      {"GET /orders", {.board = Board::kPage}},
      {"GET /kitchen-display/{id}", {.board = Board::kPage}},
      {"GET /ui/orders", {.background = true, .board = Board::kPoll}},
      {"GET /ui/kitchen-display/{id}", {.background = true, .board = Board::kPoll}},
      {"GET /api/orders/stream", {.background = true, .board = Board::kPoll}},
      {"GET /api/pairings/stream", {.background = true}},
      {"GET /ui/sync-chip", {.background = true, .board = Board::kFragment}},
      {"GET /ui/session-chip", {.board = Board::kFragment}},
      {"POST /api/orders/{id}/status", {.board = Board::kAction}},
      {"POST /api/print/kitchen", {.board = Board::kAction}},
      {"/plugin/", {.query_poll = QueryPoll{.param = "_job"}}},
      {"GET /api/pos/identify/plugin", {.query_poll = QueryPoll{.param = "_job"}}},
      {"GET /api/pos/card-readers", {.query_poll = QueryPoll{.param = "poll", .value = "1"}}},
  };
  Router routes;
  Register(routes, board_routes, [](http::ResponseWriter&, http::Request&) {});
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool touch;
    bool board;
  } cases[] = {
      {"GET", "/sale", {}, true, false},
      {"GET", "/ui/sync-chip", {}, false, false},
      {"GET", "/ui/sync-chip", {{"Referer", "http://till/kitchen-display/3"}}, false, true},
      {"GET", "/ui/sync-chip", {{"Referer", "http://till/orders/3"}}, false, false},
      {"GET", "/ui/session-chip", {{"Referer", ""}, {"HX-Current-URL", "/orders"}}, true, true},
      {"GET", "/orders", {}, true, true},
      {"GET", "/kitchen-display/2", {}, true, true},
      {"GET", "/kitchen-display/2/x", {}, true, false},
      {"GET", "/ui/orders", {}, false, true},
      {"GET", "/ui/kitchen-display/2", {}, false, true},
      {"GET", "/api/orders/stream", {}, false, true},
      {"GET", "/api/pairings/stream", {}, false, false},
      {"GET", "/plugin/x/job?_job=", {}, false, false},
      {"POST", "/plugin/x/job?_job=1", {}, true, false},
      {"GET", "/api/pos/identify/plugin?_job=7", {}, false, false},
      {"GET", "/api/pos/card-readers?poll=1", {}, false, false},
      {"GET", "/api/pos/card-readers?poll=2&poll=1", {}, true, false},
      {"POST", "/api/orders/17/status", {{"Referer", "http://till/orders"}}, true, true},
      {"POST", "/api/orders/17/status", {}, true, false},
      {"POST", "/api/print/kitchen", {{"HX-Current-URL", "http://till/kitchen-display/1"}}, true, true},
      {"PUT", "/orders", {}, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    auto r = http::Request::New(k.method, k.target);
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& [name, value] : k.headers) (*r)->header().Set(name, value);
    const RoutePolicy& route = routes.PolicyFor(**r);
    EXPECT_EQ(userActivity(**r, route), k.touch);
    EXPECT_EQ(displayBoardRequest(**r, route, routes), k.board);
  }
}

}  // namespace
}  // namespace cv::auth
