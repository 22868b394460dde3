/*
 * Tests the report-only policy at three levels: the cleaning functions alone, the in-memory store,
 * and the routes and middleware over HTTP. The route fixture registers the endpoints around a
 * store that it also holds itself. A test can therefore post a report as a browser would, read the
 * result back with a manager's token, or fill the store directly.
 */
#include "internal/pages/csp_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pages/authz.h"
#include "internal/pages/pages_fixture_test.h"

namespace cv::pages {
namespace {

TEST(CSPSanitize, CleansEveryStoredField) {
  // The limit of 256 counts characters, not bytes: D8 B9 is one character in two bytes, so 255
  // letters still fit after it and the result is 257 bytes long. A run of invalid bytes, here FF
  // FE FD, becomes a single U+FFFD, while a U+FFFD already in the text is kept.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\tb\nc\rd", "abcd"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "xyz"},
      {"bad\xFF\xFE\xFDrun", "bad\xEF\xBF\xBDrun"},
      {"kept \xEF\xBF\xBD as is", "kept \xEF\xBF\xBD as is"},
      {std::string(300, 'q'), std::string(256, 'q')},
      {"\xD8\xB9" + std::string(300, 'q'), "\xD8\xB9" + std::string(255, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(cspSanitize(c.in), c.out) << c.in;
}

TEST(CSPDocumentPath, AbsoluteURIsBecomeTheirPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://till.local:8443/settings/data?x=1#top", "/settings/data"},
      {"http://127.0.0.1:8080", "/"},
      {"/items?page=2", "/items"},
      {"about:blank", "/"},
      {"relative/page#frag", "relative/page"},
  };
  for (const auto& c : cases) EXPECT_EQ(cspDocumentPath(c.in), c.out) << c.in;
}

TEST(CSPSanitize, DirectiveLineAndCuts) {
  // With EffectiveDirective empty, the first word of ViolatedDirective stands in for it, leading
  // spaces skipped. The blocked and source addresses lose query and fragment but keep their host,
  // unlike the document, which is cut to its path. A negative line number reads as 0.
  rawCSPViolation raw{.DocumentURI = "http://h/p?q",
                      .EffectiveDirective = "",
                      .ViolatedDirective = "  script-src-elem 'self' 'report-sample'",
                      .BlockedURI = "https://cdn.example/x.js?v=1#f",
                      .SourceFile = "http://h/public/app.js?v=9",
                      .Sample = "alert(1)\n",
                      .LineNumber = "-5"};
  auto [v, sample] = raw.sanitize();
  EXPECT_EQ(v.EffectiveDirective, "script-src-elem");
  EXPECT_EQ(v.BlockedURI, "https://cdn.example/x.js");
  EXPECT_EQ(v.DocumentPath, "/p");
  EXPECT_EQ(v.SourceFile, "http://h/public/app.js");
  EXPECT_EQ(v.Line, 0);
  EXPECT_EQ(sample, "alert(1)");
  raw.LineNumber = "12";
  EXPECT_EQ(raw.sanitize().first.Line, 12);
}

TEST(CSPReportStore, CountsKnownViolationsAndDropsNewOnesWhenFull) {
  cspReportStore store(2);
  // The initialisers follow the order of declaration: directive, blocked address, document path,
  // source file, line. Sorting uses key(), which puts the document path before the blocked
  // address.
  cspViolation a{"script-src", "inline", "/", "", 1}, b{"img-src", "data", "/", "", 0}, c{"font-src", "x", "/", "", 0};
  EXPECT_TRUE(store.add("first", a).stored);
  EXPECT_FALSE(store.add("second", a).stored);
  EXPECT_TRUE(store.add("", b).stored);
  // The store takes two distinct violations, and the repeat of a used no room, so c is the third
  // key and is turned away. Only the first refusal sets first_drop; the next add of c is refused
  // without it.
  auto drop = store.add("", c);
  EXPECT_FALSE(drop.stored);
  EXPECT_TRUE(drop.first_drop);
  EXPECT_FALSE(store.add("", c).first_drop);
  (void)store.add("third", a);  // still counted when full
  auto snap = store.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].V.EffectiveDirective, "img-src");  // sorted by directive
  // The three adds of a ("first", "second", "third") make the count 3, the last one although the
  // store was full. The sample stays the one that came with the first add.
  EXPECT_EQ(snap[1].Count, 3);
  EXPECT_EQ(snap[1].Sample, "first");
}

class CSPRouteTest : public testing::PagesTest {
 protected:
  // The base fixture is set up first because the lines after it use its router_ and deps_; the
  // routes and the sink are in place before Serve().
  void SetUp() override {
    PagesTest::SetUp();
    store_ = std::make_shared<cspReportStore>(1000);
    // Reading the store asks for "settings". The lambda keeps a pointer to the fixture, so it may
    // only be called while the fixture lives.
    registerCSPReport(router_, store_, [this](http::Request& r) { return canPerform(deps_, r, "settings"); });
    deps_.AuthSvc->EnableCSPReportSink();
    Serve();
  }
  http::testing::CurlResult Report(const std::string& type, const std::string& body) {
    std::vector<std::string> headers;
    if (!type.empty()) headers.push_back("Content-Type: " + type);
    return client_.Do("POST", URL("/csp-report"), body, headers);
  }
  nlohmann::json Stored() {
    auto res = Get("/csp-report", manager_token_);
    EXPECT_EQ(res.status, 200);
    return nlohmann::json::parse(res.body)["data"];
  }
  std::shared_ptr<cspReportStore> store_;
};

// Builds the older report form: one object under "csp-report" with hyphenated keys. Calls that
// differ only in the sample give the same violation key. The line is passed as text but sent as a
// number, so it must be numeric or std::stoi throws.
std::string legacy(std::string blocked, std::string sample = "s", std::string line = "3") {
  return nlohmann::json{{"csp-report",
                         {{"document-uri", "http://h/settings?tab=1"},
                          {"effective-directive", "script-src"},
                          {"blocked-uri", blocked},
                          {"source-file", "http://h/public/app.js"},
                          {"line-number", std::stoi(line)},
                          {"script-sample", sample}}}}
      .dump();
}

TEST_F(CSPRouteTest, RefusalsNameTheirCause) {
  // The first two cases fail on the media type although the body is well formed; the others fail
  // on the body. A lone object is refused under "application/reports+json", which takes an array.
  // In the last case the first report is good and the second has no directive, so the whole batch
  // is refused and the first is not kept either.
  struct Case {
    std::string type, body;
    long status;
    std::string code;
  } cases[] = {
      {"application/json", legacy("inline"), 415, "unsupported_media_type"},
      {"", legacy("inline"), 415, "unsupported_media_type"},
      {"application/csp-report", " \n ", 400, "bad_request"},
      {"application/csp-report", "{not json", 400, "bad_request"},
      {"application/csp-report", R"({"other":{}})", 400, "bad_request"},
      {"application/reports+json", R"({"type":"csp-violation"})", 400, "bad_request"},
      {"application/reports+json",
       R"([{"type":"csp-violation","url":"/a","body":{"effectiveDirective":"img-src"}},)"
       R"({"type":"csp-violation","url":"/b","body":{}}])",
       400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto res = Report(c.type, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(res.body, nullptr, false)["error"]["code"], c.code) << c.body;
  }
  EXPECT_EQ(Stored(), nlohmann::json::array());  // a refused body leaves nothing
}

TEST_F(CSPRouteTest, ReportsAreStoredOnceWithACount) {
  // The media type is matched without its parameters and in either case. Each blocked address has
  // a different query, but cleaning cuts it off, so both posts count towards one entry.
  for (const std::string type : {"application/csp-report; charset=utf-8", "APPLICATION/CSP-REPORT"}) {
    EXPECT_EQ(Report(type, legacy("https://x.example/a.js?q=" + type)).status, 204) << type;
  }
  EXPECT_EQ(Report("application/csp-report", legacy("https://x.example/a.js", "other sample")).status, 204);
  // The newer form is an array with camel-case keys. A report of another type is passed over
  // rather than refused, and an empty array is answered with 204 too.
  auto mixed = R"([{"type":"deprecation","body":{}},
    {"type":"csp-violation","url":"http://h/items","body":{"effectiveDirective":"img-src","blockedURL":"data","lineNumber":0}}])";
  EXPECT_EQ(Report("application/reports+json", mixed).status, 204);
  EXPECT_EQ(Report("application/reports+json", "[]").status, 204);

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored[0]["effective_directive"], "img-src");
  EXPECT_EQ(stored[0]["document_path"], "/items");
  EXPECT_EQ(stored[1]["blocked_uri"], "https://x.example/a.js");
  EXPECT_EQ(stored[1]["document_path"], "/settings");
  EXPECT_EQ(stored[1]["count"], 3);
  EXPECT_EQ(stored[1]["sample"], "s");

  auto refused = Get("/csp-report", cashier_token_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"data":null,"error":{"code":"forbidden","message":"manager or admin required"}})" "\n");
}

TEST_F(CSPRouteTest, AFullStoreStillAnswersAndCounts) {
  // The blocked addresses "0" to "999" make 1000 distinct keys, exactly the store's capacity. The
  // assertion stops the test if one of them was not stored as new.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(store_->add("", {"script-src", std::to_string(i), "/", "", 0}).stored);
  EXPECT_EQ(Report("application/csp-report", legacy("new-one")).status, 204);
  EXPECT_EQ(Report("application/csp-report", legacy("new-two")).status, 204);
  // The stored reports are read back next.
  (void)store_->add("", {"script-src", "0", "/", "", 0});
  auto stored = Stored();
  EXPECT_EQ(stored.size(), 1000u);
  for (const auto& e : stored) EXPECT_NE(e["blocked_uri"], "new-one");
}

TEST(CSPMiddleware, EveryAnswerCarriesThePolicy) {
  // The inner handler refuses and sets no header, so the policy found below can only come from the
  // middleware, and it is there on a 403 too.
  auto h = cspReportOnlyMiddleware([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(403); });
  http::testing::TestServer server(std::move(h));
  http::testing::CurlClient client;
  auto res = client.Do("GET", server.url("/anything"), "", {});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.Header("Content-Security-Policy-Report-Only"),
            "default-src 'self'; script-src 'self' 'report-sample' 'wasm-unsafe-eval'; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'self'; report-uri /csp-report");
  // The enforcing header must stay absent, or browsers would start to block instead of only
  // reporting.
  EXPECT_EQ(res.Header("Content-Security-Policy"), "");
}

}  // namespace
}  // namespace cv::pages
