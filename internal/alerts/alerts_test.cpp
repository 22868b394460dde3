/*
 * Tests the sales comparison on a table of invented day totals, and the sending, the digest and a
 * whole pass against an HTTP server on loopback. FakeFigures supplies the shop's numbers, and the
 * AlertsCloud fixture installs an identity that points at the server. Tests change the figures,
 * the reply status or the identity between calls, and the next call sees the change.
 */
#include "internal/alerts/alerts.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "internal/cloudid/cloudid.h"
#include "internal/cloudid/fake_source_test.h"
#include "tests/support/loopback_http.h"

namespace cv::alerts {
namespace {

// Day totals by days back; a missing day fails to read.
class FakeFigures final : public Figures {
 public:
  Result<bool> StockUntracked(const Context&) override { return untracked; }
  // Asked about untracked stock it answers 0 whatever running_out holds, so a digest that passes
  // the flag on falls silent.
  Result<int64_t> RunningOutCount(const Context&, Time, bool u) override {
    asked_untracked = u;
    return u ? 0 : running_out;
  }
  // The failure for a missing day lets a test case play an unreadable day simply by leaving it out
  // of the map.
  Result<Day> DayTotal(const Context&, int days_back, Time) override {
    auto it = days.find(days_back);
    if (it == days.end()) return Fail(Error("day total: no such day"));
    return it->second;
  }
  bool untracked = false;
  bool asked_untracked = false;
  int64_t running_out = 0;
  std::map<int, Day> days;
};

TEST(Alerts, UnusualSales) {
  using D = Figures::Day;
  struct Case {
    const char* name;
    std::map<int, D> days;
    bool unusual;
    int64_t pct;
  } cases[] = {
      {"exactly 1.8 times the usual level is normal", {{1, {180, 9}}, {8, {100, 5}}, {15, {100, 5}}, {22, {100, 5}}, {29, {100, 5}}}, false, 0},
      {"a little above is unusual", {{1, {181, 9}}, {8, {100, 5}}, {15, {100, 5}}, {22, {100, 5}}, {29, {100, 5}}}, true, 181},
      {"exactly 0.4 is normal", {{1, {40, 1}}, {8, {100, 5}}, {15, {100, 5}}, {22, {100, 5}}}, false, 0},
      {"below 0.4 is unusual", {{1, {39, 1}}, {8, {100, 5}}, {15, {100, 5}}, {22, {100, 5}}}, true, 39},
      {"no sales yesterday after normal weeks", {{1, {0, 0}}, {8, {100, 5}}, {15, {100, 5}}, {22, {100, 5}}}, true, 0},
      {"two weeks of history never fire", {{1, {9000, 9}}, {8, {100, 5}}, {15, {100, 5}}, {22, {0, 0}}}, false, 0},
      {"a failed read leaves that week out", {{1, {9000, 9}}, {8, {100, 5}}, {15, {100, 5}}}, false, 0},
      {"yesterday unreadable is never unusual", {{8, {100, 5}}, {15, {100, 5}}, {22, {100, 5}}}, false, 0},
      {"history adding up to nothing", {{1, {50, 1}}, {8, {0, 2}}, {15, {0, 2}}, {22, {0, 2}}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFigures f;
    f.days = c.days;
    // The fake ignores the time, so any value does.
    Unusual u = CheckUnusualSales(Context(), f, Time{});
    EXPECT_EQ(u.unusual, c.unusual);
    // The percentage and total are compared only for unusual days; the pct of the other cases is a
    // filler.
    if (c.unusual) {
      EXPECT_EQ(u.ratio_pct, c.pct);
      EXPECT_EQ(u.total, c.days.at(1).total);
    }
  }
}

class AlertsCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source it replaces is not wanted back.
    (void)cloudid::testing::UseIdentity([this] {
      // The trailing slash is deliberate: it makes the request path depend on NotifyURL trimming
      // it.
      return cloudid::Identity{.EndpointURL = cloud_.URL() + "/", .StoreID = "store-7", .MerchantToken = "tok-123"};
    });
    // Options shares this object with the fixture, so later changes through figures_ reach the
    // code under test.
    opts_.figures = figures_;
    opts_.locale = [] { return std::string("tr"); };
  }
  // The source it replaces is not wanted back.
  void TearDown() override { (void)cloudid::UseSource(nullptr); }

  // Declared before cloud_, whose handler reads it at each request, so it is set before the server
  // exists and outlives it.
  int status_ = 200;
  testsupport::LoopbackHTTP cloud_{[this](const std::string&) { return testsupport::LoopbackHTTP::Reply{status_, "{}"}; }};
  std::shared_ptr<FakeFigures> figures_ = std::make_shared<FakeFigures>();
  Options opts_;
  Context ctx_;
};

TEST_F(AlertsCloud, AnAlertAsTheCloudReceivesIt) {
  ASSERT_TRUE(Send(ctx_, opts_, "unusual_sales", {{"ratio_pct", 181}, {"total", 181}}));
  std::string head = cloud_.last_head();
  EXPECT_TRUE(head.starts_with("POST /v1/stores/notify HTTP/1.1")) << head;  // the endpoint's "/" is not doubled
  EXPECT_NE(head.find("Authorization: Bearer tok-123"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  // The whole text is compared, so this also fixes the order of the keys.
  EXPECT_EQ(cloud_.last_body(),
            R"({"locale":"tr","payload":{"ratio_pct":181,"total":181},"store_id":"store-7","type":"unusual_sales"})");

  // 201 is a success in HTTP, yet Send must report it as a failure.
  status_ = 201;
  auto st = Send(ctx_, opts_, "unusual_sales", {{"ratio_pct", 0}, {"total", 0}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "notify returned 201");
}

TEST_F(AlertsCloud, TheDigest) {
  figures_->running_out = 0;
  ASSERT_TRUE(RunDigest(ctx_, opts_));
  EXPECT_EQ(cloud_.requests(), 0);  // nothing running out, nothing sent
  figures_->running_out = 4;
  ASSERT_TRUE(RunDigest(ctx_, opts_));
  EXPECT_EQ(cloud_.requests(), 1);
  EXPECT_NE(cloud_.last_body().find(R"("payload":{"running_out":4})"), std::string::npos);
  EXPECT_NE(cloud_.last_body().find(R"("type":"low_stock_digest")"), std::string::npos);
  // running_out is still 4, but the fake now answers 0, so the request count has to stay at 1.
  figures_->untracked = true;
  ASSERT_TRUE(RunDigest(ctx_, opts_));
  EXPECT_TRUE(figures_->asked_untracked);
  EXPECT_EQ(cloud_.requests(), 1);
}

// The first identity lacks only the token. The figures would set off both alerts, so zero requests
// shows that enrolment alone holds them back; adding a token makes the same pass send two.
TEST_F(AlertsCloud, NothingLeavesATillThatIsNotEnrolled) {
  // The source it replaces is not wanted back.
  (void)cloudid::testing::UseIdentity(
      [this] { return cloudid::Identity{.EndpointURL = cloud_.URL(), .StoreID = "store-7"}; });
  figures_->running_out = 4;
  figures_->days = {{1, {0, 0}}, {8, {100, 5}}, {15, {100, 5}}, {22, {100, 5}}};
  RunPass(ctx_, opts_, Time{});
  EXPECT_EQ(cloud_.requests(), 0);
  // The source it replaces is not wanted back.
  (void)cloudid::testing::UseIdentity(
      [this] { return cloudid::Identity{.EndpointURL = cloud_.URL(), .StoreID = "store-7", .MerchantToken = "t"}; });
  RunPass(ctx_, opts_, Time{});
  EXPECT_EQ(cloud_.requests(), 2);
  // The digest goes out first, so the last body is the sales alert: 0 against a usual 100 gives 0
  // percent.
  EXPECT_NE(cloud_.last_body().find(R"("payload":{"ratio_pct":0,"total":0})"), std::string::npos) << cloud_.last_body();
}

}  // namespace
}  // namespace cv::alerts
