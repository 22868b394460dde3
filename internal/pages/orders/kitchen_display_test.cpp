// The kitchen display of one station on the real server over a real,
// migrated database: which stations have a screen, and which orders it shows.

#include <gtest/gtest.h>

#include <regex>

#include "internal/clock/clock.h"

#include "internal/kitchen/station_repo.h"
#include "internal/pages/orders/kitchen_display.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv::pages::orders {
namespace {

// Each case starts with two enabled stations and routes that cross: food goes to the grill and
// drinks to the bar, but the shake's own item route sends it to the bar. A burger therefore tests
// the category route, a shake the item route over it, and a burger with a cola an order that both
// stations share.
class KitchenDisplayTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    registerKitchenDisplay(router_, deps_);
    Serve();
    Exec("INSERT INTO categories (id, name) VALUES ('c-food', 'Food'), ('c-drink', 'Drinks')");
    Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('i-burger', 'Burger', 900, 'c-food'), "
         "('i-shake', 'Shake', 400, 'c-food'), ('i-cola', 'Cola', 250, 'c-drink')");
    grill_ = Station("Grill", "display", "", true);
    // The type "both" has to count as showing on a display, and the ampersand in the name lets a
    // case see whether the page escapes it.
    bar_ = Station("Bar & Co", "both", "10.0.0.9:9100", true);
    ::cv::kitchen::StationRepo repo;
    ASSERT_TRUE(repo.SetCategoryStationRoutes(ctx_, fx_->db(), "c-food", std::vector<std::string>{grill_}));
    ASSERT_TRUE(repo.SetCategoryStationRoutes(ctx_, fx_->db(), "c-drink", std::vector<std::string>{bar_}));
    // A shake is made at the bar though it is food.
    ASSERT_TRUE(repo.SetItemStationRoutes(ctx_, fx_->db(), "i-shake", std::vector<std::string>{bar_}));
  }
  // ASSERT_TRUE returns from this helper only, so a failed statement marks the case as failed
  // while the case itself runs on.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Returns the id of the new station. It uses EXPECT_TRUE because the ASSERT macros need a
  // function that returns void.
  std::string Station(std::string_view name, std::string_view type, std::string_view address, bool enabled) {
    ::cv::kitchen::StationRepo repo;
    auto id = repo.CreateKitchenStation(ctx_, fx_->db(), name, type, address);
    EXPECT_TRUE(id) << id.error();
    // A station counts as enabled once created, so only the disabled kind needs a second write.
    if (!enabled) {
      EXPECT_TRUE(repo.SetKitchenStationEnabled(ctx_, fx_->db(), *id, false));
    }
    return *id;
  }
  // Stores one sale with a line per item id. Sale("s1", "R-1", time, {"i-burger", "i-cola"})
  // writes the lines s1-l0 and s1-l1 at positions 1 and 2; a case that changes a line later finds
  // it by that id.
  void Sale(const std::string& id, const std::string& receipt, const std::string& created,
            std::vector<std::string> items) {
    auto p = sales::salestest::Sale(id, receipt, 500);
    p.CreatedAt = created;
    sales::SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, fx_->db(), p));
    std::vector<sales::SaleLineRow> lines;
    for (size_t i = 0; i < items.size(); ++i) {
      lines.push_back(sales::salestest::Line(id + "-l" + std::to_string(i), id, static_cast<int64_t>(i + 1), items[i]));
      // Cuts the two characters "i-", so an item id must have at least two; substr throws on a
      // shorter one.
      lines.back().Name = items[i].substr(2);  // "burger" for i-burger
    }
    ASSERT_TRUE(repo.InsertSaleLinesBatch(ctx_, fx_->db(), lines));
  }
  // The receipts the station's list shows, in its order.
  std::string Shown(const std::string& station) {
    auto res = Get("/ui/kitchen-display/" + station, cashier_token_);
    EXPECT_EQ(res.status, 200) << res.body;
    std::string out;
    const std::string mark = "data-receipt=\"";
    // Walks the body from one mark to the next and takes the text up to the closing quote. Rows
    // for R-3 and then R-1 give "R-3 R-1", so one comparison checks both the selection and the
    // order.
    for (size_t at = res.body.find(mark); at != std::string::npos; at = res.body.find(mark, at + 1)) {
      size_t start = at + mark.size();
      out += (out.empty() ? "" : " ") + res.body.substr(start, res.body.find('"', start) - start);
    }
    return out;
  }
  // The ids the store gave the two stations, which the cases put into the request paths.
  std::string grill_, bar_;
  // The afternoon of the orders: none of them has lapsed.
  clock::ScopedPin now_{ParseRFC3339("2026-03-14T13:00:00Z")->time};
};

// A station that only prints, a disabled one and an unknown id must be answered alike, on the page
// as well as on the fragment, with 404 and the same message.
TEST_F(KitchenDisplayTest, OnlyAnEnabledStationThatShowsOnADisplayHasOne) {
  std::string printer = Station("Fryer", "printer", "10.0.0.5:9100", true);
  std::string off = Station("Old pass", "display", "", false);
  const std::string missing = l10n::T("en", "kitchendisplay.error.not_found").str();
  for (const std::string& id : {printer, off, std::string("no-such-station")}) {
    SCOPED_TRACE(id);
    auto page = Get("/kitchen-display/" + id, cashier_token_);
    EXPECT_EQ(page.status, 404);
    EXPECT_NE(page.body.find(missing.substr(0, missing.find("'"))), std::string::npos) << "up to its apostrophe";
    auto list = Get("/ui/kitchen-display/" + id, cashier_token_);
    EXPECT_EQ(list.status, 404);
    // The fragment's error is the bare message with a line feed, so it can be compared whole,
    // unlike the page above.
    EXPECT_EQ(list.body, missing + "\n");
  }
  auto page = Get("/kitchen-display/" + bar_, cashier_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Bar &amp; Co"), std::string::npos);
  EXPECT_NE(page.body.find("hx-get=\"/ui/kitchen-display/" + bar_ + "\""), std::string::npos);
  EXPECT_NE(page.body.find("/help/kitchen-stations"), std::string::npos);
}

// Follows four orders through both stations: which station lists them, which lines it shows and
// when they leave its list.
TEST_F(KitchenDisplayTest, AStationSeesTheOpenOrdersWithALineForIt) {
  Sale("s1", "R-1", "2026-03-14T12:00:00Z", {"i-burger", "i-cola"});  // both stations
  Sale("s2", "R-2", "2026-03-14T12:05:00Z", {"i-shake"});             // its own route: the bar only
  Sale("s3", "R-3", "2026-03-14T12:10:00Z", {"i-burger"});
  Sale("s4", "R-4", "2026-03-14T12:15:00Z", {"i-cola"});
  // R-1 has a line for each station and so stands on both lists. R-2 holds only a shake and stays
  // off the grill's list although its category is routed there. The newest order comes first.
  EXPECT_EQ(Shown(grill_), "R-3 R-1");
  EXPECT_EQ(Shown(bar_), "R-4 R-2 R-1");

  // Each row says what the station makes of the order, as its ticket does.
  Exec("UPDATE sale_lines SET quantity = 2 WHERE id = 's1-l0'");
  Exec("INSERT INTO sale_line_modifiers (id, sale_line_id, group_name_snapshot, option_name_snapshot, "
       "price_delta_minor) VALUES ('m1', 's1-l0', 'Cook', 'Medium rare', 0)");
  // Reads the lines one station shows for one receipt as text, "quantity name" with " +modifier"
  // for each modifier, and "; " between lines.
  auto lines = [&](const std::string& station, const std::string& receipt) {
    std::string body = Get("/ui/kitchen-display/" + station, cashier_token_).body;
    size_t row = body.find("data-receipt=\"" + receipt + "\"");
    EXPECT_NE(row, std::string::npos) << body;
    // The cut ends at the first closing cell after the receipt's mark, so lines of the next order
    // cannot slip in.
    std::string cell = body.substr(row, body.find("</td>", row) - row);
    std::string out;
    std::regex line(R"(<bdi class="order-line-qty">([^<]*)</bdi> <span class="order-line-name" dir="auto">([^<]*)</span>((?:<span class="order-line-modifier" dir="auto">[^<]*</span>)*))");
    for (std::sregex_iterator it(cell.begin(), cell.end(), line), end; it != end; ++it) {
      // The third group holds the whole run of modifier spans; each becomes its text after " +",
      // as in "2 burger +Medium rare".
      std::string mods = std::regex_replace((*it)[3].str(), std::regex("<[^>]*>([^<]*)</span>"), " +$1");
      out += (out.empty() ? "" : "; ") + (*it)[1].str() + " " + (*it)[2].str() + mods;
    }
    return out;
  };
  // The same receipt reads differently at each station, since a line routed elsewhere is left out.
  EXPECT_EQ(lines(grill_, "R-1"), "2 burger +Medium rare");
  EXPECT_EQ(lines(bar_, "R-1"), "1 cola");
  EXPECT_EQ(lines(bar_, "R-2"), "1 shake");

  // Both end statuses take an order off. R-1 leaves both lists, and R-4 leaves the bar's, the only
  // one it was on.
  Exec("UPDATE sales SET order_status = 'collected' WHERE receipt_no = 'R-1'");
  Exec("UPDATE sales SET order_status = 'cancelled' WHERE receipt_no = 'R-4'");
  EXPECT_EQ(Shown(grill_), "R-3");
  EXPECT_EQ(Shown(bar_), "R-2");

  // The list refreshes itself from the station's own address, and a resend
  // from it prints only this station's ticket.
  auto list = Get("/ui/kitchen-display/" + bar_, cashier_token_);
  EXPECT_NE(list.body.find("hx-get=\"/ui/kitchen-display/" + bar_ + "\""), std::string::npos) << list.body;
  Exec("UPDATE sales SET kitchen_print_failed_at = '2026-03-14T12:06:00Z' WHERE receipt_no = 'R-2'");
  list = Get("/ui/kitchen-display/" + bar_, cashier_token_);
  // The character class that excludes quotes keeps the match inside one attribute, so the station
  // id has to be in the values of the resend button itself.
  EXPECT_TRUE(std::regex_search(list.body, std::regex("hx-post=\"/api/print/kitchen\" hx-vals=\"[^\"]*station_id[^\"]*" + bar_)))
      << list.body;

  Exec("UPDATE sales SET order_status = 'collected'");
  EXPECT_NE(Get("/ui/kitchen-display/" + bar_, cashier_token_).body.find(l10n::T("en", "kitchendisplay.empty").str()),
            std::string::npos);
}

// The order is still open when the station is switched off, so the 404 can only come from the
// station's state, which a list request must check anew.
TEST_F(KitchenDisplayTest, DeactivatingTheStationEndsItsScreen) {
  Sale("s1", "R-1", "2026-03-14T12:00:00Z", {"i-burger"});
  EXPECT_EQ(Shown(grill_), "R-1");
  ASSERT_TRUE(::cv::kitchen::StationRepo().SetKitchenStationEnabled(ctx_, fx_->db(), grill_, false));
  EXPECT_EQ(Get("/ui/kitchen-display/" + grill_, cashier_token_).status, 404);
}

}  // namespace
}  // namespace cv::pages::orders
