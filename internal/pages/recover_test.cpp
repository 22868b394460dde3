// Panic recovery and the health probe on the real server.
#include "internal/pages/recover.h"

#include "internal/dbtest/log_capture.h"
#include "internal/pages/health.h"
#include "internal/pages/pages_fixture_test.h"
#include "platform/http/json.h"

namespace cv::pages {
namespace {

// The page calls a function the templates do not know, so rendering it fails. std::less<> lets
// find take a string_view without building a std::string.
const std::map<std::string, std::string, std::less<>> kBrokenPages = {
    {"ui/pages/test_broken.html", R"({{define "content"}}{{no_such_function}}{{end}})"},
};

class RecoverTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Paths outside kBrokenPages get nullopt, so the overlay supplies no text for them.
    render::SetTemplateOverlayForTest([](std::string_view path) -> std::optional<std::string> {
      auto it = kBrokenPages.find(path);
      if (it == kBrokenPages.end()) return std::nullopt;
      return it->second;
    });
    registerHealth(router_);
    auto route = [this](const char* pattern, http::Handler h) {
      // These are signed-in routes, which is why the requests below carry the cashier's cookie.
      router_.Handle(pattern, std::move(h), auth::kSignedInRoute);
    };
    // This message, path included, belongs in the log alone: the bodies expected below hold just
    // the shop's own text.
    auto boom = [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("disk on fire at /var/x"); };
    route("/api/boom", boom);
    route("/boom", boom);
    route("/broken", [](http::ResponseWriter& w, http::Request& r) {
      render::Render("ui/pages/test_broken.html", tmpl::Value(tmpl::Map{}))(w, r);
    });
    route("/half", [](http::ResponseWriter& w, http::Request&) {
      // A failed write shows in what the test's client reads.
      (void)w.Write("the first half of a page");
      (void)w.Flush();
      // A write and a flush have gone through the wrapper by now, so wroteHeader() is true and the
      // connection is dropped instead of answered with 500.
      throw std::runtime_error("failed half-way");
    });
    // An event stream flushes its header before the first event.
    route("/stream", [](http::ResponseWriter& w, http::Request&) {
      w.header().Set("Content-Type", "text/event-stream");
      // A failed write shows in what the test's client reads.
      (void)w.Flush();
      // No body byte was written here: the flush alone has to count as the start of the answer.
      throw std::runtime_error("stream failed");
    });
    route("/abort", [](http::ResponseWriter&, http::Request&) { throw http::AbortHandler{}; });
    // A failed write shows in what the test's client reads.
    route("/fine", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("fine"); });
    Serve();
  }
  void TearDown() override {
    // The overlay is set through a free function, not held by the fixture, so it is cleared here
    // to keep it from later tests.
    render::SetTemplateOverlayForTest(nullptr);
    PagesTest::TearDown();
  }
};

TEST_F(RecoverTest, AFaultBeforeTheAnswerIsACleanServerError) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"/api/boom", "application/json",
       R"({"data":null,"error":{"code":"internal_error","message":"Something went wrong. Please try again."}})"
       "\n"},
      {"/boom", "text/plain; charset=utf-8", "Something went wrong. Please try again.\n"},
      {"/boom?lang=tr", "text/plain; charset=utf-8", "Bir sorun oluştu. Lütfen tekrar deneyin.\n"},
      // A page whose templates do not parse.
      {"/broken", "text/plain; charset=utf-8", "Something went wrong. Please try again.\n"},
  };
  http::testing::CurlClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // A new capture for each case, so the count of one below covers just this request.
    dbtest::LogCapture log;
    auto res = c.Do("GET", URL(k.path), {}, {Cookie(cashier_token_)});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.Header("Content-Type"), k.content_type);
    EXPECT_EQ(res.body, k.body);
    auto lines = log.Matching("panic recovered: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos);
    // The exception text has no newline or tab of its own, so this match has to come from the
    // trace logged after it.
    EXPECT_NE(lines[0].find("\n\t"), std::string::npos) << "with a stack trace";
  }
  EXPECT_EQ(c.Do("GET", URL("/fine"), {}, {Cookie(cashier_token_)}).body, "fine") << "the server keeps serving";
}

TEST_F(RecoverTest, AFaultAfterTheAnswerStartedDropsTheConnection) {
  dbtest::LogCapture log;
  http::testing::CurlClient c;
  auto half = c.Do("GET", URL("/half"), {}, {Cookie(cashier_token_)});
  // A dropped connection shows as a curl error, so the transfer code is checked and not the
  // status.
  EXPECT_NE(half.code, CURLE_OK) << "the answer is cut off, not finished";
  EXPECT_EQ(half.body.find("Something went wrong"), std::string::npos) << "no error text inside the page";
  // The capture spans all three requests of this test, so the match names the message thrown by
  // /half.
  EXPECT_EQ(log.Matching("panic recovered: failed half-way").size(), 1u);
  auto stream = c.Do("GET", URL("/stream"), {}, {Cookie(cashier_token_)});
  EXPECT_NE(stream.code, CURLE_OK);
  EXPECT_EQ(stream.body, "") << "no error text in the stream";

  auto aborted = c.Do("GET", URL("/abort"), {}, {Cookie(cashier_token_)});
  EXPECT_NE(aborted.code, CURLE_OK);
  // Two in total, one from /half and one from /stream: the middleware rethrows the abort of /abort
  // before it reaches the logging.
  EXPECT_EQ(log.Matching("panic recovered").size(), 2u) << "a handler's own abort is no fault";
}

TEST_F(RecoverTest, HealthProbe) {
  http::testing::CurlClient c;
  // No cookie is sent with any of these requests: the probe has to answer without a sign-in.
  auto get = c.Do("GET", URL("/healthz"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "ok");
  EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(c.Do("HEAD", URL("/healthz")).status, 200);
  EXPECT_EQ(c.Do("POST", URL("/healthz")).status, 200) << "every method";
}

}  // namespace
}  // namespace cv::pages
