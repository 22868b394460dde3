/*
 * Seeds a database with one sale and one stock balance, then asks the core views for their rows by
 * name and compares the JSON text. Each query takes the whole path a caller would: Run looks the
 * view up, parses the JSON arguments and runs it over the row source under test. The clock is
 * pinned for the fixture's life, because the views that count in business days depend on the
 * present moment as well as on the stored rows.
 */
#include "internal/analytics/core_view_sources.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/coreviews/core_views.h"
#include "internal/reports/reports_fixture_test.h"

namespace cv::analytics {
namespace {

using reports::reportstest::At;

class CoreViewSources : public reports::reportstest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    Exec("INSERT INTO settings (key, value) VALUES ('reports.business_day_start', '04:00')");
    Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'cake', 'loc_main', 3)");
    // 03:30 local on the 14th: the 13th's business day, and yesterday's.
    WriteSale(Sale("S1", "R-1", "2026-03-13T23:30:00Z", 600, 100),
              {Line("S1", 1, "coffee", "Flat White", 2, 2000, 100, 500, 600)}, {Pay("S1", 1, "cash", 1000, 400)});
  }

  // An unknown view name is recorded as a test failure and gives an empty text, so the comparison
  // in the calling test fails too.
  std::string Run(std::string_view name, std::string_view args = "") {
    const coreviews::CoreView* view = coreviews::LookupCoreView(name);
    EXPECT_NE(view, nullptr) << name;
    if (!view) return "";
    auto parsed = view->ParseArgs(args);
    EXPECT_TRUE(parsed) << parsed.error();
    auto out = coreviews::RunCoreView(ctx_, DB(), sources_, *view, *parsed, 1 << 20);
    EXPECT_TRUE(out) << name << ": " << out.error();
    return out.value_or("");
  }

  // Noon is past the 04:00 start, so the present business day is the 14th and days_ago 1 means the
  // 13th.
  clock::ScopedPin pin_{At("2026-03-14T08:00:00Z")};  // noon in Dubai
  coreviews::CoreViewSources sources_{.rows = NewCoreViewRowSource()};
};

TEST_F(CoreViewSources, TheViewsAnswerFromTheirStores) {
  EXPECT_EQ(Run("sales.by_day.v1"), R"([{"day":"2026-03-13","count":1,"total":600,"tax_total":100}])")
      << "the business day's start read from the settings";
  EXPECT_EQ(Run("items.top.v1", R"({"limit": 5})"), R"([{"name":"Flat White","qty":2.0,"revenue":600}])");
  // The amount is net of change: 1000 tendered less 400 given back is 600.
  EXPECT_EQ(Run("payments.breakdown.v1"), R"([{"method":"cash","count":1,"amount":600}])");
  EXPECT_EQ(
      Run("stock.levels.v1"),
      R"([{"category_id":"cat-food","current_qty":3.0,"item_id":"cake","lead_time_days":0,"location_id":"loc_main",)"
      R"("location_name":"Main Store","name":"Cake","reorder_level":0,"sku":""}])");
  EXPECT_EQ(Run("sales.receipts.v1"), "[]") << "today's business day has no sale yet";
  const std::string yesterday = Run("sales.receipts.v1", R"({"days_ago": 1})");
  EXPECT_TRUE(
      yesterday.starts_with(R"([{"id":"S1","receipt_no":"R-1","sale_type":"sale","business_date":"2026-03-13",)"))
      << yesterday;
  EXPECT_NE(yesterday.find(R"("payments":[{"method_id":"cash","amount_minor":600,"tip_minor":0}])"), std::string::npos)
      << yesterday;
  // The day has a single receipt, so skipping one leaves an empty array and not an error.
  EXPECT_EQ(Run("sales.receipts.v1", R"({"days_ago": 1, "offset": 1})"), "[]");
}

TEST_F(CoreViewSources, TheCatalogueViewsAnswerTheirFixedKeys) {
  const std::string items = Run("catalog.items.v1", R"({"limit": 1})");
  EXPECT_TRUE(items.starts_with(R"([{"id":")")) << items;
  for (std::string_view key : {R"("sku":)", R"("category_id":)", R"("category":)", R"("price_minor":)", R"("unit":)",
                               R"("weighed":)", R"("active":)"}) {
    EXPECT_NE(items.find(key), std::string::npos) << key << " in " << items;
  }
  const std::string gaps = Run("catalog.gaps.v1", R"({"missing": 1, "limit": 1})");
  EXPECT_NE(gaps.find(R"("has_barcode":false,"has_image":false)"), std::string::npos) << gaps;
  EXPECT_EQ(Run("catalog.photos.v1"), "[]") << "no picture files under an empty data folder";
}

}  // namespace
}  // namespace cv::analytics
