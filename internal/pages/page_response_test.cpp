/*
 * Runs the answer helpers behind a test server and checks the status, headers and exact body a
 * client receives. One handler, Helpers, maps each path to a helper, and the query string supplies
 * the message or the user. Each test starts its own server with it, so no state passes between
 * tests.
 */
#include "internal/pages/page_response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"

namespace cv::pages {
namespace {

using http::testing::CurlClient;
using http::testing::TestServer;

// Each route answers through one helper, as the screens do.
http::Handler Helpers() {
  return [](http::ResponseWriter& w, http::Request& r) {
    std::string_view p = r.path();
    if (p == "/error") return respondError(w, r, 400, "Bad <b>qty</b> & 'x'");
    if (p == "/success") return respondSuccess(w, r, "mv-1", true, std::string(r.query().Get("msg")));
    if (p == "/json") {
      // Both headers are set before the call so the test can see that writeJSON keeps the first
      // and replaces the second.
      w.header().Set("HX-Trigger", "keep-me");
      w.header().Set("Content-Type", "text/plain");
      return writeJSON(w, 201, nlohmann::json{{"data", {{"n", 1}}}, {"error", nullptr}});
    }
    if (p == "/actor") {
      // Only as=u1 attaches a user; without it getSessionUserID has none to find and answers
      // system.
      if (r.query().Get("as") == "u1") auth::WithUser(r, auth::User{.ID = "u1"});
      return writeHTML(w, 200, getSessionUserID(r));
    }
    http::NotFound(w, r);
  };
}

TEST(PageResponse, NegotiatesOnTheFirstAcceptValue) {
  TestServer srv(Helpers());
  CurlClient c;
  struct Case {
    std::string accept;
    bool json;
  } cases[] = {
      {"", false},
      {"Accept: application/json", true},
      {"Accept: text/html", false},
      // A substring test: a lower weight still counts.
      {"Accept: text/html, application/json;q=0.1", true},
      {"Accept: */*", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.accept);
    std::vector<std::string> h;
    // An empty entry means no Accept header is added, rather than an empty header line.
    if (!tc.accept.empty()) h.push_back(tc.accept);
    auto res = c.Do("GET", srv.url("/error"), {}, h);
    EXPECT_EQ(res.status, 400);
    if (tc.json) {
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
      // The same message in both forms: JSON carries the markup as it is, while HTML escapes the
      // angle brackets, ampersand and quotes.
      EXPECT_EQ(res.body, "{\"data\":null,\"error\":\"Bad <b>qty</b> & 'x'\"}\n");
    } else {
      EXPECT_EQ(res.Header("Content-Type"), "text/html");
      EXPECT_EQ(res.body, "<div class='error'>Bad &lt;b&gt;qty&lt;/b&gt; &amp; &#39;x&#39;</div>");
    }
  }
}

TEST(PageResponse, SuccessFormsAndTheirTrigger) {
  TestServer srv(Helpers());
  CurlClient c;
  // The query decodes to "Tea <b>& co", so the body shows that the message is escaped on the way
  // out.
  auto html = c.Do("GET", srv.url("/success?msg=Tea%20%3Cb%3E%26%20co"));
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.Header("HX-Trigger"), "stock-updated");
  EXPECT_EQ(html.body, "<div class='success'>Tea &lt;b&gt;&amp; co</div>") << "the caller's words, escaped";
  EXPECT_EQ(c.Do("GET", srv.url("/success")).body, "<div class='success'>Stock movement created: mv-1</div>")
      << "without words the movement's id";

  auto json = c.Do("GET", srv.url("/success"), {}, {"Accept: application/json"});
  EXPECT_EQ(json.status, 200);
  // The trigger belongs to the HTML form; the JSON answer does not carry it.
  EXPECT_EQ(json.Header("HX-Trigger"), "");
  EXPECT_EQ(json.body, "{\"data\":{\"movement_id\":\"mv-1\",\"success\":true},\"error\":null}\n")
      << "an empty message is left out";
  auto with_msg = c.Do("GET", srv.url("/success?msg=ok"), {}, {"Accept: application/json"});
  EXPECT_EQ(nlohmann::json::parse(with_msg.body)["data"]["message"], "ok");
}

TEST(PageResponse, JSONReplacesTheContentTypeAndKeepsOtherHeaders) {
  TestServer srv(Helpers());
  CurlClient c;
  auto res = c.Do("GET", srv.url("/json"));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.Header("HX-Trigger"), "keep-me");
  // Keys come out in alphabetical order and the line feed is part of the body, so both count in
  // the comparison.
  EXPECT_EQ(res.body, "{\"data\":{\"n\":1},\"error\":null}\n");
}

TEST(PageResponse, ActorIsTheUserOrSystem) {
  TestServer srv(Helpers());
  CurlClient c;
  EXPECT_EQ(c.Do("GET", srv.url("/actor")).body, "system");
  EXPECT_EQ(c.Do("GET", srv.url("/actor?as=u1")).body, "u1");
}

}  // namespace
}  // namespace cv::pages
