/*
 * Drives the stock screen's page, table, receipt, low-stock and picker routes over HTTP as a
 * manager or cashier, and calls stockLevelsForDisplay directly to check the forecast's numbers.
 * Tests write items, stock and sales straight into the fixture's database with SQL, send a
 * request, then compare both the answer and the rows left behind. The forecast and paging tests
 * pin the clock to kNowText, because sales are dated backwards from that instant. Cases in a table
 * share one database and run in order, so an expected balance includes the movements of the cases
 * before it.
 */
#include "internal/pages/stockscreens/inventory_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "internal/stock/stock_repo.h"

#include "internal/clock/clock.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::stockscreens {
namespace {

using testing::Fields;

// Sold() counts its hours back from this instant. A test that expects a forecast must pin the
// clock to the same text, or its sales drift out of the 28-day window as real time passes.
constexpr std::string_view kNowText = "2026-03-14T12:00:00Z";

// Adds the inventory routes, SQL shortcuts and a sales writer to the shared pages fixture. The
// helpers return marker values when a read fails, so a broken query shows up as a failed
// comparison in the test that made it.
class InventoryPageTest : public testing::PagesTest {
 protected:
  // The settings store is put into deps_ before the routes are registered with it, and the routes
  // are registered before serving starts. Items already in the database are deactivated last, so
  // that exact row counts and lists depend only on what a test inserts afterwards.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerInventoryPage(router_, deps_);
    registerInventoryAPI(router_, deps_, sale_services_);
    Serve();
    Exec("UPDATE items SET is_active = 0");
  }
  // A failed assertion here leaves only this helper, not the test that called it. The test runs
  // on, so the first reported SQL failure explains the ones that follow it.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  // The same id is bound to both the item and the variant column, so one helper serves both kinds
  // of stock. No row at the location sums to 0, while a failed query gives -999, which no case
  // expects; a small negative would not do as a marker because stock itself can go below zero.
  double Qty(std::string_view item, std::string_view location = "loc_main") {
    return fx_->db()
        .QueryRow(ctx_, "SELECT COALESCE(SUM(quantity), 0) FROM inventory WHERE (item_id = ? OR variant_id = ?) "
                        "AND location_id = ?",
                  item, item, location)
        .Get<double>()
        .value_or(-999);
  }
  // Compared before and after a request: a recorded receipt must add exactly one row and a refusal
  // none.
  int64_t Movements() {
    return fx_->db().QueryRow(ctx_, "SELECT count(*) FROM stock_movements").Get<int64_t>().value_or(-1);
  }
  // One completed sale of one line, hours before kNowText; a variant line names no item.
  void Sold(std::string_view item, std::string_view variant, double qty, int hours_ago) {
    // Static, so the number keeps rising over all calls in the process and each sale gets its own
    // id and receipt number, whatever items it sells.
    static int n = 0;
    const std::string id = fmt::format("s{}", ++n);
    const Time at = ParseRFC3339(kNowText)->time - std::chrono::hours(hours_ago);
    // The money columns are constants because the forecast tests vary only what was sold, how much
    // and when.
    Exec(fmt::format("INSERT INTO sales (id, receipt_no, subtotal, total, created_at) VALUES ('{0}', 'R-{0}', 100, "
                     "100, '{1}')",
                     id, FormatRFC3339UTC(at)));
    // An empty item or variant becomes an unquoted SQL NULL, not an empty string, so the line
    // really names no item or no variant. Quotes are added only around a given id.
    Exec(fmt::format("INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, quantity, "
                     "unit_price, tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
                     "VALUES ('{0}-l', '{0}', 1, {1}, {2}, 'x', {3}, 100, 0, 0, 100, 100)",
                     id, item.empty() ? "NULL" : fmt::format("'{}'", item),
                     variant.empty() ? "NULL" : fmt::format("'{}'", variant), qty));
  }
  // Calls the display function without going through the router, so no login is involved. The
  // default ask means no search, no category and the first page, with the running-out count
  // included.
  stockDisplay Display() {
    auto req = http::Request::New("GET", "/inventory");
    EXPECT_TRUE(req);
    return stockLevelsForDisplay(**req, deps_);
  }
  // The headers are taken by value, so adding the session cookie and content type leaves the
  // caller's list alone. Callers add an Accept header themselves when they want the answer as
  // JSON.
  http::testing::CurlResult PostJSON(const std::string& path, const std::string& body, const std::string& token,
                                     std::vector<std::string> headers = {}) {
    headers.push_back(Cookie(token));
    headers.push_back("Content-Type: application/json");
    return client_.Do("POST", URL(path), body, headers);
  }
};

TEST_F(InventoryPageTest, ForecastFromTheLastFourWeeksOfSales) {
  // Fixes the forecast's window at the 28 days before kNowText. The sale 29 days back then lies
  // just outside it on any day the test is run.
  clock::ScopedPin pin(ParseRFC3339(kNowText)->time);
  Exec("INSERT INTO items (id, name, base_price, reorder_level, lead_time_days) VALUES "
       "('low', 'Low', 100, 5, 0), ('tea', 'Tea', 100, 0, 0), ('gone', 'Gone', 100, 0, 0), "
       "('idle', 'Idle', 100, 0, 0), ('slow', 'Slow', 100, 0, 3), ('old', 'Old', 100, 0, 0), "
       "('neg', 'Neg', 100, 0, 0), ('shirt', 'Shirt', 100, 0, 0)");
  // This item has a variant, and the expected rows hold only "Shirt — L": an item with variants is
  // listed by them, with no row for the item itself.
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('shirt-l', 'shirt', 'L', 100)");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'low', 'loc_main', 2), "
       "('i2', 'tea', 'loc_main', 10), ('i3', 'gone', 'loc_main', 0), ('i4', 'idle', 'loc_main', 0), "
       "('i5', 'slow', 'loc_main', 10), ('i6', 'old', 'loc_main', 1), ('i7', 'neg', 'loc_main', -2)");
  Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('i8', 'shirt-l', 'loc_main', 3)");
  Sold("tea", "", 56, 24);       // 2 a day over 28 days
  Sold("gone", "", 28, 100);     // 1 a day
  Sold("slow", "", 28, 200);     // 1 a day, 10 days of stock against a 3-day lead time
  Sold("old", "", 500, 29 * 24);  // before the window
  Sold("neg", "", 14, 5);        // half a day
  Sold("", "shirt-l", 14, 5);    // the variant's own rate, not its item's
  Sold("shirt", "", 280, 5);

  // The four computed fields of a stockRow, in the order the table below fills them in.
  struct Want {
    bool low;
    int64_t days_left;
    bool runs_out;
    int64_t order_qty;
  };
  // Tea sells 56 / 28 = 2 a day, so 10 last 5 days, and 14 days of sales less the 10 in stock
  // gives an order of 18. The figures fit a lead time of 7 days where the item has 0, plus the
  // extra week. Negative stock raises the order: Neg needs 0.5 * 14 + 2 = 9. Shirt L needs 7 - 3 =
  // 4. Idle is at zero too, but without sales it neither runs out nor asks for an order.
  const std::map<std::string, Want> want{
      {"Low", {true, -1, false, 0}},      {"Tea", {false, 5, true, 18}},    {"Gone", {false, 0, true, 14}},
      {"Idle", {false, -1, false, 0}},    {"Slow", {false, 10, false, 0}},  {"Old", {false, -1, false, 0}},
      {"Neg", {false, 0, true, 9}},       {"Shirt — L", {false, 6, true, 4}},
  };
  auto d = Display();
  ASSERT_EQ(d.Rows.size(), want.size());
  int64_t running_out = 0;
  for (const auto& row : d.Rows) {
    // Builds the key of the expected table: a variant's row carries the item's name and the
    // variant's name apart, and both are needed to tell it from its item.
    std::string name = row.Level.VariantID.empty() ? row.Level.Name : row.Level.Name + " — " + row.Level.VariantName;
    SCOPED_TRACE(name);
    ASSERT_TRUE(want.contains(name));
    const Want& w = want.at(name);
    EXPECT_EQ(row.Low, w.low);
    EXPECT_EQ(row.DaysLeft, w.days_left);
    EXPECT_EQ(row.RunsOut, w.runs_out);
    EXPECT_EQ(row.OrderQty, w.order_qty);
    // Counted from the rows to check the heading's total against them. This works because the
    // eight rows fit on one page; on a longer table the total also covers rows that are not in
    // d.Rows.
    running_out += row.RunsOut;
  }
  EXPECT_EQ(d.RunningOut, running_out);
  // Tea, Gone, Neg and Shirt L. The fixed number catches a fault that would change the rows and
  // the total alike.
  EXPECT_EQ(d.RunningOut, 4);

  // A shop that sells without tracking stock gets no forecast at all.
  deps_.UpdateState([](RuntimeState& s) { s.AllowNegativeInventory = true; });
  // The same stock and sales as before, so the missing forecast can come only from the changed
  // setting, which takes effect on the next call.
  auto untracked = Display();
  EXPECT_EQ(untracked.RunningOut, 0);
  for (const auto& row : untracked.Rows) {
    EXPECT_EQ(row.DaysLeft, -1) << row.Level.Name;
    EXPECT_EQ(row.OrderQty, 0) << row.Level.Name;
  }
}

TEST_F(InventoryPageTest, TableAndPageShowTheForecast) {
  clock::ScopedPin pin(ParseRFC3339(kNowText)->time);
  // One item that meets each mark at once: 10 in stock is below the reorder level of 20, and at 2
  // sold a day it lasts 5 days. The markup in its name is there for the escaping check.
  Exec("INSERT INTO items (id, name, sku, base_price, reorder_level) VALUES ('tea', '<b>Tea</b>', 'T-1', 100, 20)");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'tea', 'loc_main', 10)");
  Sold("tea", "", 56, 24);
  auto table = Get("/ui/inventory/stock-table", manager_token_, {"HX-Request: true"});
  ASSERT_EQ(table.status, 200) << table.body;
  EXPECT_NE(table.body.find("stock-low"), std::string::npos);
  EXPECT_NE(table.body.find("days-warn"), std::string::npos);
  // The hint and the number are searched for as one string, since "18" alone could occur elsewhere
  // in the markup. It is the same sum as in the forecast test: 2 * 14 - 10.
  EXPECT_NE(table.body.find(l10n::T("en", "inventory.order_hint").str() + " 18"), std::string::npos) << table.body;
  // Exactly one row runs out, so the heading must use its singular wording.
  EXPECT_NE(table.body.find(l10n::T("en", "inventory.running_out_one").str()), std::string::npos);
  EXPECT_EQ(table.body.find("<b>Tea</b>"), std::string::npos) << "names are escaped";

  auto page = Get("/inventory", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("id=\"stock-table-card\""), std::string::npos);
  EXPECT_NE(page.body.find("T-1"), std::string::npos);
  EXPECT_NE(page.body.find("data-stock-take-start"), std::string::npos);

  // Both the full page and the table fragment are asked, because each is a route of its own and
  // needs its own permission check.
  for (const char* path : {"/inventory", "/ui/inventory/stock-table"}) {
    EXPECT_EQ(Get(path, cashier_token_).status, 403) << path;
  }
  // A following till offers no stock-take and says why.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080/"));
  // The setting was changed while the server was running, so the page has to look it up for each
  // request and not once at registration.
  auto replica = Get("/inventory", manager_token_);
  EXPECT_EQ(replica.body.find("data-stock-take-start"), std::string::npos);
  EXPECT_NE(replica.body.find(l10n::T("en", "inventory.stocktake.replica_hint").str()), std::string::npos);
  // The stored address ends in a slash. The link must join it to the path with a single one, which
  // this search would miss if the slash were doubled.
  EXPECT_NE(replica.body.find("https://main.local:8080/inventory"), std::string::npos);
}

TEST_F(InventoryPageTest, ReceiptsTakeOnlyPlainQuantities) {
  // The bound itself is still allowed; the cases below try one more than it, and a value one past
  // the signed 64-bit range, and expect the same message for both.
  const std::string kCostBound = "cost_price must be a whole number of minor units from 0 to 100000000000";
  // Loose tea, sold by weight: its stock moves in parts of a kilogram.
  Exec("INSERT INTO items (id, name, base_price, is_weighed) VALUES ('tea', 'Tea', 100, 1), ('shirt', 'Shirt', 100, 0)");
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('shirt-l', 'shirt', 'L', 100)");
  // The order of the cases matters, since the balance carries over: 10, then 12.5 after 2.5 more,
  // then 9 after -3.5. Each refusal must leave 9 standing until the last case brings it to 10. An
  // empty message marks a case that should record a movement.
  struct Case {
    std::string name;
    Fields form;
    long status;
    std::string message;  // the error's text; empty for a movement
    double tea_after;
    std::string done = "";  // what the dialog says of a movement
  } cases[] = {
      {"received", {{"quantity", "10"}}, 200, "", 10, "Tea: 10 received. Now 10 at Main Store."},
      {"comma decimal", {{"quantity", "2,5"}}, 200, "", 12.5, "Tea: 2.5 received. Now 12.5 at Main Store."},
      {"correction down", {{"type", "adjust"}, {"quantity", "-3.5"}}, 200, "", 9,
       "Tea: corrected by -3.5. Now 9 at Main Store."},
      {"letters", {{"quantity", "abc"}}, 400, "quantity must be non-zero", 9},
      {"missing", {{"quantity", ""}}, 400, "quantity must be non-zero", 9},
      {"zero", {{"quantity", "0.00"}}, 400, "quantity must be non-zero", 9},
      {"infinity", {{"quantity", "inf"}}, 400, "quantity must be a plain decimal number", 9},
      {"not a number", {{"quantity", "nan"}}, 400, "quantity must be a plain decimal number", 9},
      {"exponent", {{"quantity", "1e2"}}, 400, "quantity must be a plain decimal number", 9},
      {"hex", {{"quantity", "0x10"}}, 400, "quantity must be a plain decimal number", 9},
      {"two separators", {{"quantity", "1.000,5"}}, 400, "quantity must be a plain decimal number", 9},
      // Stock moves in thousandths: a part of one is no quantity.
      {"less than a thousandth", {{"quantity", "0.0005"}}, 400, "quantity has more than 3 decimals", 9},
      {"a part of a thousandth more", {{"quantity", "1.0004"}}, 400, "quantity has more than 3 decimals", 9},
      {"unknown type", {{"type", "gift"}, {"quantity", "1"}}, 400, "type must be 'receive' or 'adjust'", 9},
      {"no location", {{"location_id", ""}, {"quantity", "1"}}, 400, "location_id required", 9},
      {"no item", {{"item_id", ""}, {"quantity", "1"}}, 400, "item_id or variant_id required", 9},
      {"item and variant", {{"variant_id", "shirt-l"}, {"quantity", "1"}}, 500,
       "cannot specify both itemID and variantID", 9},
      {"negative cost", {{"quantity", "1"}, {"cost_price", "-5"}}, 400, kCostBound, 9},
      // A cost that cannot be read, or lies beyond the bound, is no cost of nothing.
      {"a cost that cannot be read", {{"quantity", "1"}, {"cost_price", "2.50"}}, 400, kCostBound, 9},
      {"a cost beyond the bound", {{"quantity", "1"}, {"cost_price", "100000000001"}}, 400, kCostBound, 9},
      {"a cost beyond the money type", {{"quantity", "1"}, {"cost_price", "9223372036854775808"}}, 400, kCostBound,
       9},
      {"with a cost", {{"quantity", "1"}, {"cost_price", "250"}}, 200, "", 10, "Tea: 1 received. Now 10 at Main Store."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A complete, valid form except for its quantity, so that each case states only what it
    // changes and a refusal can be put down to that change.
    Fields form{{"type", "receive"}, {"item_id", "tea"}, {"location_id", "loc_main"}, {"reason", "delivery"}};
    // A field already in the form is replaced in place, and one that is not, such as quantity or
    // cost_price, is appended. Setting a field to an empty text keeps it in the form with no
    // value, which is how the missing-location and missing-item cases are made.
    for (const auto& [k, v] : tc.form) {
      auto it = std::find_if(form.begin(), form.end(), [&](const auto& f) { return f.first == k; });
      if (it != form.end()) {
        it->second = v;
      } else {
        form.emplace_back(k, v);
      }
    }
    const int64_t before = Movements();
    auto res = PostForm("/api/inventory/receipt", manager_token_, form);
    EXPECT_EQ(res.status, tc.status) << res.body;
    if (tc.message.empty()) {
      // The event name other parts of the page can listen for to refresh after stock has moved; it
      // is checked on successful receipts.
      EXPECT_EQ(res.Header("HX-Trigger"), "stock-updated");
      EXPECT_EQ(res.body, "<div class='success'>" + tc.done + "</div>");
      EXPECT_EQ(Movements(), before + 1);
    } else {
      EXPECT_EQ(res.body, errorHTML(tc.message));
      EXPECT_EQ(Movements(), before) << "a refusal records nothing";
    }
    // Checked after refusals as well, so a request that answers with an error but still changes
    // the stock is caught.
    EXPECT_DOUBLE_EQ(Qty("tea"), tc.tea_after);
  }
  // Only the last case records a receipt of exactly 1, as the other receipts of 1 are refused, so
  // the query finds a single row. It shows that the cost reaches the movement.
  EXPECT_EQ(Text("SELECT CAST(cost_price AS TEXT) FROM stock_movements WHERE quantity = 1 AND type = 'receive'"), "250");
  // One audit entry for each of the four recorded movements (10, 2.5, -3.5 and 1) and none for the
  // refusals.
  EXPECT_EQ(Text("SELECT CAST(count(*) AS TEXT) FROM audit_log WHERE entity_type = 'inventory'"), "4");
}

// A receipt or correction moves what a shop moves at once: whole units of
// an item sold by the unit, weights to the gram, at most a million either
// way, so the balance stays the sum of its movements to the thousandth. A
// minus typed under "Goods received" takes stock away: it is recorded and
// said as the correction it is.
TEST_F(InventoryPageTest, AReceiptMovesWholeUnitsOrWeightsWithinAMillion) {
  Exec("INSERT INTO items (id, name, base_price, is_weighed) VALUES ('cola', 'Cola 330ml', 100, 0), "
       "('nuts', 'Walnuts', 100, 1)");
  // These opening balances are written without movements. At the end cola's movements therefore
  // sum to 6 - 1 + 1000000 = 1000005, while its balance is 24 more, 1000029.
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'cola', 'loc_main', 24), "
       "('i2', 'nuts', 'loc_main', 2)");
  // These two fixed English texts are what a JSON caller gets. For the same mistakes the form
  // answers with a sentence in the screen's language, naming the item and the typed number.
  const std::string kWhole = "quantity must be a whole number for an item not sold by weight";
  const std::string kBound = "quantity must be from -1000000 to 1000000";
  // The json flag picks both how the request is sent and how its answer is read. As in the receipt
  // test above, balances carry over from case to case, separately for cola and nuts.
  struct Case {
    std::string name, item, type, qty;
    bool json;
    int status;
    std::string said;  // the refusal's text, or what the dialog says of the movement
    double after;
    std::string moved_as = "";  // the movement's type, for a movement
  } cases[] = {
      {"half a can", "cola", "receive", "1.5", false, 400,
       "Cola 330ml is counted in whole units: type a whole number such as 2, not 1.5.", 24},
      {"half a can taken away", "cola", "adjust", "-1.5", false, 400,
       "Cola 330ml is counted in whole units: type a whole number such as 2, not -1.5.", 24},
      {"half a can from a program", "cola", "receive", "1.5", true, 400, kWhole, 24},
      {"a can in Arabic", "cola", "receive", "1.5", false, 400,
       "يُعدّ \u2068Cola 330ml\u2069 بوحدات كاملة: اكتب عددًا كاملًا مثل ٢، لا \u2068١٫٥\u2069.", 24},
      {"a hundred thousand million cans", "cola", "receive", "99999999999", false, 400,
       "A receipt or correction moves at most 1,000,000 at once.", 24},
      {"a million and one cans", "cola", "receive", "1000001", true, 400, kBound, 24},
      {"a million and one taken away", "cola", "adjust", "-1000001", true, 400, kBound, 24},
      {"a hundred thousand million grams", "nuts", "receive", "99999999999", false, 400,
       "A receipt or correction moves at most 1,000,000 at once.", 2},
      {"six cans", "cola", "receive", "6", false, 200, "Cola 330ml: 6 received. Now 30 at Main Store.", 30, "receive"},
      {"a can taken away under goods received", "cola", "receive", "-1", false, 200,
       "Cola 330ml: corrected by -1. Now 29 at Main Store.", 29, "adjust"},
      {"walnuts by weight", "nuts", "receive", "1.5", false, 200, "Walnuts: 1.5 received. Now 3.5 at Main Store.", 3.5,
       "receive"},
      {"a million cans", "cola", "receive", "1000000", true, 200, "", 1000029, "receive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Movements();
    http::testing::CurlResult res;
    if (c.json) {
      // The quantity is put into the body without quotes, so it arrives as a JSON number; a quoted
      // one is refused as invalid JSON.
      res = PostJSON("/api/inventory/receipt",
                     R"({"item_id":")" + c.item + R"(","location_id":"loc_main","type":")" + c.type +
                         R"(","quantity":)" + c.qty + "}",
                     manager_token_, {"Accept: application/json"});
    } else {
      // The language is chosen by the end of the case's name, so renaming the Arabic case would
      // send it in the default language and fail its expected text.
      const std::string lang = c.name.ends_with("in Arabic") ? "?lang=ar" : "";
      res = PostForm("/api/inventory/receipt" + lang, manager_token_,
                     {{"type", c.type}, {"item_id", c.item}, {"location_id", "loc_main"}, {"quantity", c.qty}});
    }
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      if (c.json) {
        // Parsing without exceptions turns a body that is not JSON into a discarded value. The
        // object check comes first, so such a body fails the expectation with its text printed and
        // is not indexed.
        auto j = nlohmann::json::parse(res.body, nullptr, false);
        EXPECT_TRUE(j.is_object() && j["error"] == c.said) << res.body;
      } else {
        EXPECT_EQ(res.body, errorHTML(c.said));
      }
      EXPECT_EQ(Movements(), before) << "a refusal records nothing";
    } else {
      // The JSON answer carries no sentence for the dialog, so the case sent that way leaves its
      // text empty and is checked by its movement and balance alone.
      if (!c.json) {
        EXPECT_EQ(res.body, "<div class='success'>" + c.said + "</div>");
      }
      EXPECT_EQ(Movements(), before + 1);
      // The newest movement is the one this request made, as the count has just risen by one. The
      // type is read from the table because a receipt of -1 must be stored as "adjust", not as the
      // type that was sent.
      EXPECT_EQ(Text("SELECT type FROM stock_movements ORDER BY rowid DESC LIMIT 1"), c.moved_as);
    }
    EXPECT_DOUBLE_EQ(Qty(c.item), c.after);
  }
  // The balance is the sum of its movements, to the thousandth.
  EXPECT_EQ(Text("SELECT CAST(SUM(quantity) AS TEXT) FROM stock_movements WHERE item_id = 'cola'"), "1000005.0");
}

// The dialog names what it moved in the screen's language, never the
// movement's id: a variant by its item and variant names, the level in the
// digits of the screen, at the location the stock went to.
TEST_F(InventoryPageTest, AReceiptSaysWhatMovedAndTheLevelItLeft) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('shirt', 'Shirt', 100)");
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('shirt-l', 'shirt', 'L', 100)");
  // Names only the variant, because giving an item as well is refused. The order of the fields
  // matters here: the test later changes the type at index 0 and the quantity at index 3.
  Fields form{{"type", "receive"}, {"variant_id", "shirt-l"}, {"location_id", "loc_back"}, {"quantity", "12"}};
  auto first = PostForm("/api/inventory/receipt", manager_token_, form);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "<div class='success'>Shirt L: 12 received. Now 12 at Back Store.</div>");
  // Takes 2 from the 12 just received, which leaves the 10 that the Arabic answer has to show.
  form[0].second = "adjust";
  form[3].second = "-2";
  auto arabic = PostForm("/api/inventory/receipt?lang=ar", manager_token_, form);
  ASSERT_EQ(arabic.status, 200) << arabic.body;
  // The name must stand between the Unicode isolate marks U+2068 and U+2069, which keep Latin text
  // from disturbing the order of the right-to-left sentence around it.
  EXPECT_NE(arabic.body.find("\u2068Shirt L\u2069"), std::string::npos) << arabic.body;
  EXPECT_NE(arabic.body.find("\u2068\u0661\u0660\u2069"), std::string::npos) << "ten, in Arabic digits: " << arabic.body;
  // Looks up the id of the movement just made and expects it nowhere in the answer, since it means
  // nothing to the person at the dialog.
  EXPECT_EQ(arabic.body.find(Text("SELECT id FROM stock_movements ORDER BY rowid DESC LIMIT 1")), std::string::npos);
}

TEST_F(InventoryPageTest, JSONReceiptsAnswerInTheEnvelope) {
  Exec("INSERT INTO items (id, name, base_price, is_weighed) VALUES ('tea', 'Tea', 100, 1)");
  const std::string accept = "Accept: application/json";
  auto ok = PostJSON("/api/inventory/receipt",
                     R"({"item_id":"tea","location_id":"loc_main","type":"receive","quantity":4.5,"cost_price":120})",
                     manager_token_, {accept});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto doc = nlohmann::json::parse(ok.body);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["data"]["success"], true);
  // This is the only movement the test has made so far, so the query needs no ordering to find it.
  EXPECT_EQ(doc["data"]["movement_id"], Text("SELECT id FROM stock_movements"));
  EXPECT_FALSE(doc["data"].contains("message"));
  EXPECT_DOUBLE_EQ(Qty("tea"), 4.5);

  // The bodies are raw text because the spelling of a number matters. 1e2 is valid JSON for 100
  // and is still refused for its form, while 1E400 is too large for a double and counts as invalid
  // JSON. A quantity in quotes is refused too, unlike in a form, where all values are text.
  struct Case {
    std::string name, body;
    std::string error;
  } cases[] = {
      {"exponent", R"({"item_id":"tea","location_id":"loc_main","type":"receive","quantity":1e2})",
       "quantity must be a plain decimal number"},
      {"beyond any number", R"({"item_id":"tea","location_id":"loc_main","type":"receive","quantity":1E400})",
       "invalid JSON"},
      {"quantity as text", R"({"item_id":"tea","location_id":"loc_main","type":"receive","quantity":"5"})",
       "invalid JSON"},
      {"fractional cost", R"({"item_id":"tea","location_id":"loc_main","type":"receive","quantity":1,"cost_price":1.5})",
       "cost_price must be a whole number of minor units from 0 to 100000000000"},
      {"a cost beyond 64 bits",
       R"({"item_id":"tea","location_id":"loc_main","type":"receive","quantity":1,"cost_price":9300000000000000000})",
       "cost_price must be a whole number of minor units from 0 to 100000000000"},
      {"less than a thousandth", R"({"item_id":"tea","location_id":"loc_main","type":"receive","quantity":0.0005})",
       "quantity has more than 3 decimals"},
      {"broken", R"({"item_id":"tea",)", "invalid JSON"},
      {"not an object", R"([1,2])", "invalid JSON"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = PostJSON("/api/inventory/receipt", tc.body, manager_token_, {accept});
    EXPECT_EQ(res.status, 400);
    auto err = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_TRUE(err["data"].is_null());
    EXPECT_EQ(err["error"], tc.error) << res.body;
  }
  // One check after the loop is enough: if any of the refused bodies had moved stock, the balance
  // would no longer be the 4.5 of the first receipt.
  EXPECT_DOUBLE_EQ(Qty("tea"), 4.5);

  // The body lacks a location, type and quantity, yet the answer is 403 and not 400, so the
  // permission is checked before the body. That refusal is plain text with a line break, even for
  // a caller that accepts JSON.
  auto cashier = PostJSON("/api/inventory/receipt", R"({"item_id":"tea"})", cashier_token_, {accept});
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, l10n::T("en", "common.error.manager_or_admin_required").str() + "\n");

  // On a following till the main till's next stock bundle would undo the receipt.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080"));
  // A valid receipt, so the 409 can come only from the setting. Here the error is an object with a
  // code and a message, where the refusals above have a plain string; a client has to handle both.
  auto replica = PostJSON("/api/inventory/receipt",
                          R"({"item_id":"tea","location_id":"loc_main","type":"receive","quantity":1})",
                          manager_token_, {accept});
  EXPECT_EQ(replica.status, 409);
  auto rdoc = nlohmann::json::parse(replica.body, nullptr, false);
  EXPECT_EQ(rdoc["error"]["code"], "replica_use_main");
  EXPECT_EQ(rdoc["error"]["message"], l10n::T("en", "inventory.receipt.error.replica_use_main").str());
  auto form = PostForm("/api/inventory/receipt", manager_token_,
                       {{"type", "receive"}, {"item_id", "tea"}, {"location_id", "loc_main"}, {"quantity", "1"}});
  EXPECT_EQ(form.status, 409);
  EXPECT_NE(form.body.find(l10n::T("en", "inventory.receipt.error.replica_use_main").str()), std::string::npos)
      << form.body;
  EXPECT_DOUBLE_EQ(Qty("tea"), 4.5);
}

TEST_F(InventoryPageTest, LowStockListsWhatIsBelowItsReorderLevel) {
  // All three have a reorder level of 5 and differ in where they are stocked. At the main location
  // tea has 2 and is low, oil has 7 and is not, and jam has its 9 elsewhere, so it counts as 0
  // there and is listed.
  Exec("INSERT INTO items (id, name, sku, base_price, reorder_level) VALUES ('tea', 'Tea & <Co>', 'T-1', 100, 5), "
       "('jam', 'Jam', 'J-1', 100, 5), ('oil', 'Oil', 'O-1', 100, 5)");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'tea', 'loc_main', 2), "
       "('i2', 'jam', 'loc_back', 9), ('i3', 'oil', 'loc_main', 7)");
  auto json = Get("/api/inventory/low-stock?location_id=loc_main", manager_token_, {"Accept: application/json"});
  ASSERT_EQ(json.status, 200) << json.body;
  auto doc = nlohmann::json::parse(json.body);
  EXPECT_EQ(doc["data"]["count"], 2);
  // Collected in a set because this test is about which items are listed, not about their order.
  std::set<std::string> names;
  for (const auto& it : doc["data"]["items"]) names.insert(it["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Tea & <Co>", "Jam"}));

  // The same address without the Accept header gives the HTML fragment. It must flag jam as not
  // stocked at the location asked for, so its zero is not taken for a shelf that has run empty.
  auto html = Get("/api/inventory/low-stock?location_id=loc_main", manager_token_);
  ASSERT_EQ(html.status, 200);
  EXPECT_NE(html.body.find("data-name='Tea &amp; &lt;Co&gt;'"), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("<td class='num low-stock'>2</td><td class='num'>5</td>"), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("<span class='low-stock-sku muted'><bdi dir='ltr'>T-1</bdi></span>"), std::string::npos);
  EXPECT_NE(html.body.find("(" + l10n::T("en", "inventory.not_stocked_here").str() + ")"), std::string::npos);
  // The fragment carries a script that writes the count into the badge, so the badge changes along
  // with the list.
  EXPECT_NE(html.body.find("textContent = '2'"), std::string::npos);

  Exec("DELETE FROM inventory");
  // With no stock at all, each item stands at 0, so only a reorder level of 0 keeps it off the
  // list: the level has to be positive for an item to be low.
  Exec("UPDATE items SET reorder_level = 0");
  auto none = Get("/api/inventory/low-stock", manager_token_);
  // The empty answer still sets the badge to 0; otherwise the count of an earlier list would stay
  // on the screen.
  EXPECT_EQ(none.body, "<p>No low stock items</p><script>document.getElementById('low-stock-badge').textContent = "
                       "'0';</script>");
  auto none_json = Get("/api/inventory/low-stock", manager_token_, {"Accept: application/json"});
  // An empty list comes back as null and not as an empty array, which a client must allow for
  // before looping over it.
  EXPECT_TRUE(nlohmann::json::parse(none_json.body)["data"]["items"].is_null());
  EXPECT_EQ(Get("/api/inventory/low-stock", cashier_token_).status, 403);
}

// "item/variant@location" of each row an answer holds, in its order.
std::vector<std::string> RowKeys(const std::string& body, const std::string& row_class) {
  std::vector<std::string> out;
  // Depends on the order of the row's attributes: item, then location, then variant. The location
  // is optional, so a row without one still matches and gives an empty text after the "@".
  // Changing the attribute order in the markup makes rows vanish from the result without an error
  // here.
  const std::regex row("<tr class=\"" + row_class + "[^\"]*\" data-testid=\"[a-z-]+\" (?:data-key=\"[^\"]*\" )?"
                       "data-item=\"([^\"]*)\"[^>]*?(?:data-location=\"([^\"]*)\"[^>]*)?data-variant=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it) {
    // The variant is the third group but comes second in the key, to match the keys the tests
    // build from the repository's list.
    out.push_back((*it)[1].str() + "/" + (*it)[3].str() + "@" + (*it)[2].str());
  }
  return out;
}

// The address the list's load-more control asks, "" without one.
std::string MoreURL(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("class=\"btn list-more\" hx-get=\"([^\"]+)\""))) return "";
  std::string url = m[1].str();
  // The address is cut out of an HTML attribute, where "&" is written as an entity, and has to be
  // decoded before it can be requested. Each replacement removes one entity, so the loop ends when
  // none is left.
  for (size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
  return url;
}

// A shop of hundreds of tracked items: the stock screen draws its first
// page of items and a control asking for the next; followed to the end the
// pages hold every stock level once, in the table's order. The search (an
// item's or a variant's name or SKU) and the category ask the till, which
// looks through every item; the heading counts what runs out in the whole
// table; the receive dialog's picker asks the till for the typed text, so
// the page carries no list of the items.
TEST_F(InventoryPageTest, AShopOfHundredsOfItemsIsListedAPageAtATime) {
  clock::ScopedPin pin(ParseRFC3339(kNowText)->time);
  Exec("INSERT INTO categories (id, name) VALUES ('k', 'Kitchen'), ('kk', 'Knives')");
  Exec("UPDATE categories SET parent_id = 'k' WHERE id = 'kk'");
  // 61 shares no factor with 150, so i * 61 % 150 gives each number from 0 to 149 once and the
  // names are unique: item 1 is "pan 061", item 2 "Pan 122", item 3 "pan 033". Sorting by id or by
  // letter case would therefore give a visibly different order.
  for (int i = 0; i < 150; ++i) {
    // Names out of id order, in either case; every tenth a knife; every
    // seventh with two sizes, every fifth stocked at two places.
    Exec(fmt::format("INSERT INTO items (id, name, sku, base_price, category_id) VALUES ('it{0:03}', '{1} {2:03}', "
                     "'SKU{0:03}', 100, {3})",
                     i, i % 2 ? "pan" : "Pan", (i * 61) % 150, i % 10 == 0 ? "'kk'" : "NULL"));
    // The sizes take precedence: an item divisible by both 7 and 5, such as 35, gets variants and
    // no stock. That makes 22 items with two sizes and 25 with two places, so no item has more
    // than two rows.
    if (i % 7 == 0) {
      Exec(fmt::format("INSERT INTO item_variants (id, item_id, name, price) VALUES ('v{0}s', 'it{0:03}', 'Small', "
                       "100), ('v{0}l', 'it{0:03}', 'Large', 100)",
                       i));
    } else if (i % 5 == 0) {
      Exec(fmt::format("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('a{0}', 'it{0:03}', "
                       "'loc_main', 4), ('b{0}', 'it{0:03}', 'loc_back', 1)",
                       i));
    }
  }
  Exec("INSERT INTO items (id, name, sku, base_price) VALUES ('zz', 'Zester', 'Z-9', 100)");
  Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('svc', 'Sharpening', 100, 1)");
  Sold("zz", "", 56, 24);  // the last item by name runs out: it was never stocked

  // The repository's complete list is the reference for both the rows and their order; the pages
  // put together must equal it.
  auto whole = stock::StockRepo().ListStockLevelsIncludingUnstocked(ctx_, fx_->db());
  ASSERT_TRUE(whole);
  std::vector<std::string> want;
  for (const auto& v : *whole) want.push_back(v.ItemID + "/" + v.VariantID + "@" + v.LocationID);
  ASSERT_GT(want.size(), 150u);

  // Fetches the first address, then follows the load-more control until there is none, and returns
  // the keys of all rows in the order they came. With page set it also checks what belongs to an
  // unfiltered first answer, such as the heading's count.
  auto walk = [&](const std::string& first, bool page) {
    auto res = Get(first, manager_token_, {"HX-Request: true"});
    EXPECT_EQ(res.status, 200) << first;
    std::vector<std::string> keys = RowKeys(res.body, "stock-row");
    // A page holds 40 items, and an item here has at most two rows, so 80 is the most it can show.
    EXPECT_LE(keys.size(), 80u) << first << ": a page, not the whole table";
    if (page) {
      EXPECT_EQ(res.body.find("inventory-items-data"), std::string::npos) << "no list of every item for the picker";
      // The one item that runs out is Zester, which sorts last and is not on the first page, so a
      // count made from the page's own rows would miss it.
      EXPECT_NE(res.body.find(l10n::T("en", "inventory.running_out_one").str()), std::string::npos)
          << "the heading counts the whole table";
    }
    for (std::string url = MoreURL(res.body); !url.empty();) {
      auto next = Get(url, manager_token_, {"HX-Request: true"});
      EXPECT_EQ(next.status, 200) << url;
      EXPECT_TRUE(next.body.starts_with("\n<tr class=\"stock-row") || next.body.starts_with("<tr class=\"stock-row"))
          << "rows alone, to stand in the control's place: " << next.body.substr(0, 80);
      auto more = RowKeys(next.body, "stock-row");
      EXPECT_FALSE(more.empty()) << url;
      // Stops here if a page has no rows but still offers another one, which could otherwise keep
      // the loop going without end.
      if (more.empty()) break;
      keys.insert(keys.end(), more.begin(), more.end());
      url = MoreURL(next.body);
    }
    return keys;
  };
  // Comparing the whole lists in order catches a row that is skipped, repeated or moved where one
  // page meets the next.
  EXPECT_EQ(walk("/inventory", true), want);
  EXPECT_EQ(walk("/ui/inventory/stock-table", true), want);

  // Filters the reference list by a condition to give the rows a search should find, still in the
  // table's order.
  auto only = [&](auto keep) {
    std::vector<std::string> out;
    for (const auto& v : *whole) {
      if (keep(v)) out.push_back(v.ItemID + "/" + v.VariantID + "@" + v.LocationID);
    }
    return out;
  };
  // The search is typed in lower case while the stored SKU is "Z-9", so SKUs are matched without
  // regard to case as well.
  EXPECT_EQ(walk("/ui/inventory/stock-table?q=z-9", false), only([](const auto& v) { return v.ItemID == "zz"; }))
      << "a SKU far past the first page";
  // The plus sign stands for a space, so this asks for "PAN 1" and finds the numbers 100 to 149.
  // Those 50 items are more than the 40 of one page, so the search text has to be carried along in
  // the load-more address.
  EXPECT_EQ(walk("/ui/inventory/stock-table?q=PAN+1", false),
            only([](const auto& v) { return v.Name.starts_with("pan 1") || v.Name.starts_with("Pan 1"); }))
      << "a name, case aside, its answer paged in turn";
  // The item's "Small" row is expected along with "Large", as a match on one variant brings in all
  // rows of its item. The "it" prefix is tested before the number is read, because for "zz" there
  // would be no digits left and std::stoi would throw.
  EXPECT_EQ(walk("/ui/inventory/stock-table?q=large", false),
            only([](const auto& v) { return v.ItemID.starts_with("it") && std::stoi(v.ItemID.substr(2)) % 7 == 0; }))
      << "a variant's name finds its item's rows";
  // No item is filed under "k" itself, only under its child "kk", so any row found here comes
  // through the subtree.
  EXPECT_EQ(walk("/ui/inventory/stock-table?category=k", false),
            only([](const auto& v) { return v.CategoryID == "kk"; }))
      << "a category holds its subcategories";
  auto none = Get("/ui/inventory/stock-table?q=nothing", manager_token_);
  EXPECT_NE(none.body.find("stock-no-matches"), std::string::npos);
  EXPECT_EQ(none.body.find("stock-empty"), std::string::npos) << "a search that finds nothing is not an empty shop";
  // A negative start is refused outright and not treated as the first page.
  EXPECT_EQ(Get("/ui/inventory/stock-table?offset=-3", manager_token_).status, 400);

  auto picker = Get("/api/inventory/items?q=pan", manager_token_);
  ASSERT_EQ(picker.status, 200) << picker.body;
  auto offered = nlohmann::json::parse(picker.body)["data"]["items"];
  EXPECT_EQ(offered.size(), 20u) << "a few to pick from, not every match";
  // Item 0 has the number 0 and an even index, which makes it "Pan 000", the first match by name.
  EXPECT_EQ(offered[0]["name"], "Pan 000");
  auto zester = nlohmann::json::parse(Get("/api/inventory/items?q=zest", manager_token_).body)["data"]["items"];
  // Compared as a whole, so the answer must hold exactly these three fields and a field added to
  // the picker would fail here.
  EXPECT_EQ(zester, nlohmann::json::parse(R"([{"id":"zz","name":"Zester","sku":"Z-9"}])"));
  EXPECT_TRUE(nlohmann::json::parse(Get("/api/inventory/items?q=sharp", manager_token_).body)["data"]["items"].empty())
      << "an item whose stock is not tracked takes no receipt";
  EXPECT_EQ(Get("/api/inventory/items?q=pan", cashier_token_).status, 403);
}

// The low-stock card draws a page of the list and a control for the next;
// its badge counts the whole list.
TEST_F(InventoryPageTest, ALongLowStockListComesAPageAtATime) {
  // None of these items has an inventory row, so each counts as 0 against a reorder level of 5 and
  // all 120 are low.
  for (int i = 0; i < 120; ++i) {
    Exec(fmt::format(
        "INSERT INTO items (id, name, base_price, reorder_level) VALUES ('it{0:03}', 'Pan {0:03}', 100, 5)", i));
  }
  // The full list for no particular location, taken from the repository, gives the rows and the
  // order that the pages must add up to.
  auto all = stock::StockRepo().LowStockItemsFor(ctx_, fx_->db(), "", false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 120u);
  std::vector<std::string> want, got;
  for (const auto& v : *all) want.push_back(v.ItemID + "/" + v.VariantID + "@" + v.LocationID);
  auto first = Get("/api/inventory/low-stock", manager_token_);
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("data-total='120'"), std::string::npos);
  // The badge has to show 120 although the first answer holds only the first page of rows.
  EXPECT_NE(first.body.find("textContent = '120'"), std::string::npos);
  std::string body = first.body;
  // Has no condition of its own and ends when a page offers no further address. The 120 rows come
  // as 50, 50 and 20, so that happens on the third page.
  for (int pages = 1;; ++pages) {
    std::smatch m;
    // This list writes its attributes in single quotes, so the pattern for the stock table would
    // not match it. It too relies on the order item, location, variant.
    static const std::regex row("data-item='([^']*)'[^>]*data-location='([^']*)'[^>]*data-variant='([^']*)'");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it) {
      got.push_back((*it)[1].str() + "/" + (*it)[3].str() + "@" + (*it)[2].str());
    }
    if (!std::regex_search(body, m, std::regex("hx-get='([^']+)'"))) {
      EXPECT_EQ(pages, 3) << "pages of 50";
      break;
    }
    std::string url = m[1].str();
    for (size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
    body = Get(url, manager_token_).body;
    // Later pages must begin directly with a row, since they are put into the existing table in
    // place of the control that asked for them.
    EXPECT_TRUE(body.starts_with("<tr class='stock-row'")) << body.substr(0, 80);
  }
  // Equal length, content and order together show that no row was lost or repeated between pages.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cv::pages::stockscreens
