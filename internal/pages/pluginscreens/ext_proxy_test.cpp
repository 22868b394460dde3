// The external-page proxy against a small fake plug-in page on 127.0.0.1.
#include "internal/pages/pluginscreens/ext_proxy.h"

#include "internal/dbtest/log_capture.h"
#include "internal/netaccess/netaccess.h"
#include "internal/pages/fake_plugins_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "tests/support/loopback_http.h"

namespace cv::pages::pluginscreens {
namespace {

// Fixture with six menu entries of one fake plug-in: two lead to the loopback page, one to a
// closed port, two have schemes the proxy refuses and one has no route at all.
class ExtProxyTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // page_ is a member and so already built when SetUp runs; its URL can go straight into the
    // routes.
    std::map<std::string, std::string> routes = {
        {"orders", page_.URL() + "/page?from=plugin"},
        {"big", page_.URL() + "/big"},
        {"down", "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/"},
        {"ftp", "ftp://127.0.0.1/page"},
        {"file", "file:///etc/passwd"},
        {"empty", ""},
    };
    auto pm = std::make_shared<testing::FakePlugins>();
    for (const auto& [key, route] : routes) pm->menu.push_back({.PluginID = "acme", .Key = key, .Route = route});
    deps_.Pm = pm;
    registerExternalProxy(router_, deps_);
    Serve();
  }

  testsupport::LoopbackHTTP page_{[](const std::string& head) {
    // 9 << 20 is 9,437,184 bytes, above the proxy's cap of 8,388,608. The space after "/big" ends
    // the request target, so a longer path does not match; any other request gets the small 404
    // page.
    if (head.starts_with("GET /big ")) return testsupport::LoopbackHTTP::Reply{200, std::string(9 << 20, 'x')};
    return testsupport::LoopbackHTTP::Reply{404, "<h1>No orders yet</h1>"};
  }};
};

TEST_F(ExtProxyTest, ShowsThePluginPageSandboxedWithItsStatus) {
  http::testing::CurlClient c;
  // The extra path, the query, the cookie and the X-Secret header are there to be dropped: the
  // head the page received is checked for its own route and for the absence of the last two.
  auto res = c.Do("GET", URL("/ext/orders/sub/page?x=1"), {}, {Cookie(cashier_token_), "X-Secret: 42"});
  EXPECT_EQ(res.status, 404) << "the page's own status";
  EXPECT_EQ(res.body, "<h1>No orders yet</h1>");
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.Header("Content-Security-Policy"), "sandbox allow-scripts allow-forms");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  std::string head = page_.last_head();
  EXPECT_TRUE(head.starts_with("GET /page?from=plugin HTTP/1.1\r\n")) << "the entry's route, unchanged: " << head;
  EXPECT_EQ(head.find("cv_session"), std::string::npos) << "nothing of the incoming request is forwarded";
  EXPECT_EQ(head.find("X-Secret"), std::string::npos);
}

TEST_F(ExtProxyTest, UnknownEntriesAndUnreachablePages) {
  // Three ways to a 404 before any fetch: no key, a key without an entry, and an entry with an
  // empty route.
  const std::pair<const char*, long> not_found[] = {{"/ext/", 404}, {"/ext/nobody", 404}, {"/ext/empty", 404}};
  http::testing::CurlClient c;
  for (const auto& [path, status] : not_found) {
    auto res = c.Do("GET", URL(path), {}, {Cookie(cashier_token_)});
    EXPECT_EQ(res.status, status) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
  for (const char* path : {"/ext/down", "/ext/ftp", "/ext/file", "/ext/big"}) {
    SCOPED_TRACE(path);
    // A new capture for each path, so the count of one error line below belongs to that request
    // alone.
    dbtest::LogCapture log;
    auto res = c.Do("GET", URL(path), {}, {Cookie(cashier_token_)});
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, "That plugin page is unreachable right now.\n");
    EXPECT_EQ(log.Matching("[ERROR] [ext_proxy] ").size(), 1u);
  }
  EXPECT_EQ(page_.requests(), 1) << "only the oversized page was fetched; the other schemes never were";
}

TEST_F(ExtProxyTest, ADemoTillFetchesNothing) {
  netaccess::SetDemo(true);
  http::testing::CurlClient c;
  auto res = c.Do("GET", URL("/ext/orders"), {}, {Cookie(cashier_token_)});
  // Demo mode is switched off again before the checks, and the last request, sent without a
  // cookie, is redirected with it off.
  netaccess::SetDemo(false);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(page_.requests(), 0);
  EXPECT_EQ(c.Do("GET", URL("/ext/orders")).status, 303) << "and it needs a session like any page";
}

}  // namespace
}  // namespace cv::pages::pluginscreens
