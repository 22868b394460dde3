/*
 * Tests the lists and the multipart scan directly, and the middleware through a test server and an
 * HTTP client. The fixture registers open and closed routes on one router, which serves both the
 * verdict and the dispatch, so a refused request is one that a handler would otherwise have
 * answered. The handlers echo their pattern and the form field note, which shows which route ran
 * and whether the body survived being read and replaced. SetUp installs a message catalogue that
 * TearDown resets, so the two belong together.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/demo_gate.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/config/i18n.h"
#include "internal/l10n/translate.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"

namespace cv::pages {
namespace {

constexpr std::string_view kToken = "s3cret-demo-token";

// Each route answers its pattern and the body it read, so a test sees what got through and intact.
class DemoGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat);
    // Must come before any request, because the expected refusals contain the English text of the
    // message.
    l10n::InitI18n(*cat, "en");
    router_ = std::make_shared<auth::Router>();
    for (std::string_view p : {"/", "GET /login", "/api/pos/scan", "POST /csp-report", "POST /api/settings/save",
                               "POST /api/backup/upload", "GET /tills", "POST /api/settings/notices"}) {
      router_->Handle(
          p,
          [p](http::ResponseWriter& w, http::Request& r) {
            // A form that does not parse reads as empty, which the answer shows.
            (void)r.ParseForm();
            // A failed write shows in what the test's client reads.
            (void)w.Write(std::string(p) + "|" + r.PostFormValue("note"));
          },
          auth::kPublicRoute);
    }
    // Registration errors are asked for once, after the loop; a route that failed to register
    // would otherwise show up later as a puzzling refusal.
    ASSERT_TRUE(router_->Err());
    server_ = std::make_unique<http::testing::TestServer>(
        newDemoMiddleware(router_, std::string(kToken), router_->AsHandler()));
  }
  void TearDown() override {
    // The server goes first, so that no request is still being answered when the catalogue behind
    // its messages is reset.
    server_.reset();
    l10n::ResetI18nForTest();
  }

  std::shared_ptr<auth::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
  http::testing::CurlClient client_;
};

TEST(DemoLists, HoldTheirPatternsOnceAndNeverBoth) {
  std::set<std::string_view> allow(demoAllowList().begin(), demoAllowList().end());
  std::set<std::string_view> deny(demoDenyList().begin(), demoDenyList().end());
  // A set drops repeats, so equal sizes prove that no pattern is written twice in its list.
  EXPECT_EQ(allow.size(), demoAllowList().size());
  EXPECT_EQ(deny.size(), demoDenyList().size());
  // The fixed totals make each addition or removal in the lists a deliberate change here too.
  EXPECT_EQ(allow.size(), 294u);
  EXPECT_EQ(deny.size(), 284u);
  // Compares exact text: a bare path on one list and the same path with a method on the other
  // count as different patterns.
  for (auto p : allow) EXPECT_FALSE(deny.contains(p)) << p;
  // Writes that reach outside the instance stay closed.
  for (std::string_view closed : {"POST /api/backup/upload", "POST /api/settings/notices", "POST /csp-report"}) {
    EXPECT_FALSE(allow.contains(closed)) << closed;
  }
}

TEST_F(DemoGateTest, TokenRouteAndBody) {
  // The prefix is 5 bytes, so this form is 5 + 65531 = 65536 bytes, exactly the cap. The next one
  // comes to 70000 and lies above it.
  std::string big_form = "note=" + std::string(65536 - 5, 'a');
  std::string too_big = "note=" + std::string(70000 - 5, 'a');
  std::string with_file =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.csv\"\r\n\r\n1,2\r\n--b--\r\n";
  std::string fields_only = "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--b--\r\n";
  struct Case {
    std::string name, method, path, token, type, body;
    long status;
    std::string answer;  // the route's answer, or the refusal's kind: "text", "json", "html"
  } cases[] = {
      {"no token", "GET", "/login", "", "", "", 403, "text"},
      {"token one byte off", "GET", "/login", "s3cret-demo-tokem", "", "", 403, "text"},
      {"token longer", "GET", "/login", "s3cret-demo-token!", "", "", 403, "text"},
      {"token shorter", "GET", "/login", "s3cret-demo", "", "", 403, "text"},
      {"allowed route", "GET", "/login", "", "", "", 200, "GET /login|"},
      {"home page", "GET", "/", "", "", "", 200, "/|"},
      {"a path only the catch-all claims", "GET", "/nowhere", "", "", "", 403, "text"},
      {"a route on the deny list", "GET", "/tills", "", "", "", 403, "text"},
      {"any method where none is named", "PUT", "/api/pos/scan", "", "", "", 200, "/api/pos/scan|"},
      {"the report sink", "POST", "/csp-report", "", "application/csp-report", "{}", 403, "text"},
      {"a denied write under /api/", "POST", "/api/settings/notices", "", "", "", 403, "json"},
      {"65536 bytes pass", "POST", "/api/settings/save", "", "application/x-www-form-urlencoded", big_form, 200,
       "POST /api/settings/save|" + std::string(65531, 'a')},
      {"70000 bytes do not", "POST", "/api/settings/save", "", "application/x-www-form-urlencoded", too_big, 413, "json"},
      {"fields without a file", "POST", "/api/settings/save", "", "multipart/form-data; boundary=b", fields_only, 200,
       "POST /api/settings/save|hello"},
      {"a file part", "POST", "/api/settings/save", "", "multipart/form-data; boundary=b", with_file, 403, "json"},
      {"multipart without a boundary", "POST", "/api/settings/save", "", "multipart/form-data", fields_only, 403,
       "json"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // A row without a token of its own is sent with the right one, so rows about routes and bodies
    // need not repeat it. The row named "no token" is the exception and goes out without the
    // header.
    std::string token = c.token.empty() && c.name != "no token" ? std::string(kToken) : c.token;
    if (!token.empty()) headers.push_back("X-CV-Demo-Token: " + token);
    if (!c.type.empty()) headers.push_back("Content-Type: " + c.type);
    auto res = client_.Do(c.method, server_->url(c.path), c.body, headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // The words text and json stand for a refusal in that format; any other answer is the exact
    // body the route must return. For the 65536-byte form that is its pattern and all 65531
    // letters, which proves the replaced body complete.
    if (c.answer == "text") {
      EXPECT_EQ(res.body, "Not available in the demo.\n") << c.name;
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    } else if (c.answer == "json") {
      EXPECT_EQ(res.body, R"({"data":null,"error":{"code":"demo_not_available","message":"Not available in the demo."}})"
                          "\n")
          << c.name;
    } else {
      EXPECT_EQ(res.body, c.answer) << c.name;
    }
    if (c.status != 200) {
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

// Repeats the table's denied write under /api/, which gets JSON there, with the HX-Request header
// added. It thus pins the order of the checks in writeDemoRefusal: htmx first, path second.
TEST_F(DemoGateTest, AnHtmxRefusalIsAFragmentEvenUnderAPI) {
  auto res = client_.Do("POST", server_->url("/api/settings/notices"), "",
                        {"X-CV-Demo-Token: " + std::string(kToken), "HX-Request: true"});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, "<p class=\"muted\" role=\"alert\" data-demo-refusal>Not available in the demo.</p>");
}

// The first row's body looks like a file part, but its type ends the check with false. The fourth
// names no file and is still true, because the closing delimiter is missing and the scan cannot
// finish.
TEST(HasMultipartFile, ReadsThePartsOnlyOfMultipartBodies) {
  struct Case {
    std::string type, body;
    bool file;
  } cases[] = {
      {"application/json", "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n", false},
      {" Multipart/Form-Data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nx\r\n--b--\r\n", true},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n", false},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1", true},
      {"multipart/form-data; boundary=", "", true},
      {"multipart/form-data; boundary=b; boundary=c", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasMultipartFile(c.type, c.body), c.file) << c.type << " " << c.body;
}

}  // namespace
}  // namespace cv::pages
