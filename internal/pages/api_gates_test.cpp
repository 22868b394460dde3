// The gates of the pairing and first-run routes, and the limiter behind them.
#include "internal/pages/api_gates.h"

#include "internal/clock/clock.h"
#include "internal/pages/authz.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/pair_rate_limiter.h"

namespace cv::pages {
namespace {

using namespace std::chrono_literals;

class GatesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    auto gated = [this](std::string pattern, apiGate gate, const auth::RoutePolicy& policy) {
      router_.Handle(pattern, [gate](http::ResponseWriter& w, http::Request& r) {
        // A failed write shows in what the test's client reads.
        if (gate(w, r)) (void)w.Write("proceeds");
      }, policy);
    };
    gated("POST /api/sync/pair-start", managerGate(deps_), auth::kSignedInRoute);
    // A first-run route is exempt from sign-in, as the setup wizard's are.
    gated("POST /api/setup/pair-start", rateLimited(newPairRateLimiter(), firstBootGate(deps_)), auth::kPublicRoute);
    router_.Handle("GET /back-office", [this](http::ResponseWriter& w, http::Request& r) {
      // A failed write shows in what the test's client reads.
      if (requirePage(deps_, w, r, "settings")) (void)w.Write("back office");
    }, auth::kSignedInRoute);
    Serve();
  }
  http::testing::CurlClient c_;
};

TEST_F(GatesTest, ManagerGateAndTheForbiddenPage) {
  auto cashier = c_.Do("POST", URL("/api/sync/pair-start"), "x", {Cookie(cashier_token_)});
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, "Manager or admin required\n");
  EXPECT_EQ(c_.Do("POST", URL("/api/sync/pair-start"), "x", {Cookie(manager_token_)}).body, "proceeds");

  auto page = c_.Do("GET", URL("/back-office"), {}, {Cookie(cashier_token_)});
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("Manager or admin required"), std::string::npos) << "the error page";
  EXPECT_NE(page.body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_EQ(c_.Do("GET", URL("/back-office"), {}, {Cookie(admin_token_)}).body, "back office");
}

TEST_F(GatesTest, FirstRunRoutesAreRateLimitedAndCloseOnceTheTillIsSetUp) {
  // Every account here has a PIN: the till is set up.
  auto done = c_.Do("POST", URL("/api/setup/pair-start"), "x");
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.Header("Location"), "/login");

  auto fresh = dbtest::FreshDB::MustMake();
  deps_.AuthSvc = auth::NewService(fresh->db());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c_.Do("POST", URL("/api/setup/pair-start"), "x").body, "proceeds") << i;
  auto sixth = c_.Do("POST", URL("/api/setup/pair-start"), "x");
  EXPECT_EQ(sixth.status, 429) << "five attempts a minute from one address, the first one included";
  EXPECT_EQ(sixth.body, "{\"data\":null,\"error\":\"too many requests\"}\n");
  EXPECT_EQ(sixth.Header("Content-Type"), "application/json");
  deps_.AuthSvc.reset();
}

TEST(PairRateLimiter, ASlidingWindowPerSource) {
  Time now = clock::Now();
  pairRateLimiter limiter(60s, 5, [&] { return now; });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.allow("192.168.1.20")) << i;
    now += 10s;
  }
  EXPECT_FALSE(limiter.allow("192.168.1.20"));
  EXPECT_TRUE(limiter.allow("192.168.1.21")) << "another source has its own window";
  now += 11s;  // the first attempt is 61 s old now
  EXPECT_TRUE(limiter.allow("192.168.1.20"));
  EXPECT_FALSE(limiter.allow("192.168.1.20")) << "refusals are not recorded, so one slot freed one attempt";

  // A flood from many addresses makes the limiter drop what expired, never
  // what is still live.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow("192.168.1.30"));
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(limiter.allow("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  }
  EXPECT_FALSE(limiter.allow("192.168.1.30"));
}

TEST(SourceOf, TheHostOfTheDirectPeer) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20:5555", "192.168.1.20"}, {"[fe80::1]:80", "fe80::1"}, {"unix-socket", "unix-socket"}};
  for (const auto& [addr, source] : cases) {
    http::Request::Parts parts{.method = "GET", .target = "/", .remote_addr = addr};
    parts.header.Set("Host", "till");
    parts.header.Set("X-Forwarded-For", "10.0.0.1");
    auto r = http::Request::FromParts(std::move(parts), nullptr, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(sourceOf(**r), source);
  }
}

}  // namespace
}  // namespace cv::pages
