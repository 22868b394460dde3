/*
 * Runs the stock repositories against a small seeded database and compares what they answer with
 * figures worked out by hand. The fixture seeds items, variants, locations and inventory before
 * each test, and Sold adds sales where a test needs sell rates. Level and low-stock rows are
 * flattened to text by Row and Rows, so one comparison covers content and order together. The
 * figures build on one another: sales over a window become daily rates, a rate and a quantity
 * become days left, and days left decide what counts as running out. Paged reads are held against
 * the unpaged lists, and the query plans of the logged statements are checked too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <limits>

#include "internal/db/statement_log.h"
#include "internal/dbtest/query_plans.h"
#include "internal/stock/stock_counts.h"

#include "internal/dbtest/store_test.h"
#include "internal/stock/locations_repo.h"
#include "internal/stock/stock_repo.h"
#include "tests/support/times.h"

namespace cv::stock {
namespace {

using testsupport::At;

// "name/variant @location_id 'location_name' qty".
std::string Row(const LowStockItem& v) {
  // fmt prints a double in its shortest form, so a quantity of 2.0 reads "2" and 4.5 reads "4.5".
  // An item row has no "/variant" part, which is how the expected texts tell the two kinds of row
  // apart.
  std::string s = v.Name;
  if (!v.VariantName.empty()) s += "/" + v.VariantName;
  return s + fmt::format(" @{} '{}' {}", v.LocationID, v.LocationName, v.CurrentQty);
}

// Keeps the order of the list, so comparing the result also checks the sorting.
std::vector<std::string> Rows(const std::vector<LowStockItem>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(Row(v));
  return out;
}

// A shop with one case of each kind: apples stocked in two places, Bread and Zinc never stocked,
// Candles untracked, and Dress with an active stocked variant (dr), an active unstocked one (db)
// and an inactive one (dg). Tests quote these quantities and names in their expected rows, so a
// change to the seed shifts results in several of them.
class StockFigures : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    // Must come first: the statements below update and refer to rows that are already there, and
    // an UPDATE that matches no row changes nothing without an error.
    StoreTest::SetUp();
    // The order matters: items go in before their variants, and both before the inventory rows
    // that name them.
    for (const char* sql : {
             "UPDATE items SET is_active = 0 WHERE id = 'item-1'",
             "UPDATE stock_locations SET name = 'Old WH~loc_wh' WHERE id = 'loc_wh'",
             "INSERT INTO stock_locations (id, name) VALUES ('loc_x', 'Side~loc_main')",
             "INSERT INTO items (id, name, sku, base_price, reorder_level, lead_time_days, category_id) VALUES "
             "('a', 'apples', 'A-1', 100, 5, 3, NULL), ('b', 'Bread', NULL, 100, 2, 0, NULL)",
             "INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('c', 'Candles', 100, 1)",
             "INSERT INTO items (id, name, base_price) VALUES ('d', 'Dress', 100), ('z', 'Zinc', 100)",
             "INSERT INTO item_variants (id, item_id, name, sku, price) VALUES ('dr', 'd', 'Red', 'D-R', 100), "
             "('db', 'd', 'blue', NULL, 100)",
             "INSERT INTO item_variants (id, item_id, name, price, is_active) VALUES ('dg', 'd', 'Green', 100, 0)",
             "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ia1', 'a', 'loc_main', 4.5), "
             "('ia2', 'a', 'loc_wh', 2), ('ic', 'c', 'loc_main', 9), ('i1', 'item-1', 'loc_main', 1)",
             "INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('idr', 'dr', 'loc_back', 3), "
             "('idg', 'dg', 'loc_main', 1)",
         }) {
      Exec(sql);
    }
  }

  // One sale of one line; a variant line names no item.
  void Sold(const std::string& id, std::string_view created_at, std::string_view item, std::string_view variant,
            double qty, std::string_view type = "sale", std::string_view status = "completed") {
    // The receipt number and the line's id are both built from id, so each sale in a test needs an
    // id of its own. Amounts are a fixed 100 because the tests look only at quantities.
    Exec(
        fmt::format("INSERT INTO sales (id, receipt_no, status, sale_type, subtotal, total, created_at) "
                    "VALUES ('{0}', 'R-{0}', '{1}', '{2}', 100, 100, '{3}')",
                    id, status, type, created_at));
    // An empty item or variant is written as NULL, not as an empty string, so a variant line
    // leaves its item to be found through the variant.
    Exec(
        fmt::format("INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, quantity, "
                    "unit_price, tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
                    "VALUES ('{0}-l', '{0}', 1, {1}, {2}, 'x', {3}, 100, 0, 0, 100, 100)",
                    id, item.empty() ? "NULL" : fmt::format("'{}'", item),
                    variant.empty() ? "NULL" : fmt::format("'{}'", variant), qty));
  }

  StockRepo repo_;
};

// 'Old WH~loc_wh' loses its ending because that is the id of its own row. 'Side~loc_main' belongs
// to loc_x, so its ending counts as part of the name.
TEST_F(StockFigures, LocationsShowTheirOwnRetiredSuffixOnly) {
  auto got = LocationsRepo().ListStockLocations(ctx_, DB());
  ASSERT_TRUE(got) << got.error();
  std::vector<StockLocation> want = {
      {"loc_back", "Back Store"}, {"loc_main", "Main Store"}, {"loc_wh", "Old WH"}, {"loc_x", "Side~loc_main"}};
  EXPECT_EQ(*got, want) << "ordered by the stored name; another row's id stays in the name";
}

TEST_F(StockFigures, LevelsThenWhatWasNeverStocked) {
  auto levels = repo_.ListStockLevels(ctx_, DB());
  ASSERT_TRUE(levels) << levels.error();
  // Item rows in plain text order (capitals first), then variant rows; the
  // untracked, the inactive item and the inactive variant are left out.
  EXPECT_EQ(Rows(*levels), (std::vector<std::string>{"apples @loc_main 'Main Store' 4.5", "apples @loc_wh 'Old WH' 2",
                                                     "Dress/Red @loc_back 'Back Store' 3"}));
  EXPECT_EQ((*levels)[0].LeadTimeDays, 3);
  EXPECT_EQ((*levels)[0].SKU, "A-1");
  // Index 2 is the first variant row, after the two apples rows.
  EXPECT_EQ((*levels)[2].SKU, "D-R") << "a variant row carries the variant's SKU";

  // No active "Main" and no "loc_main": the unstocked rows have no location.
  Exec("UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_main'");
  // Switching loc_main off does not hide what is stocked there: apples keep their 4.5 row. It only
  // stops the location from serving as the place shown for unstocked rows.
  auto none = repo_.ListStockLevelsIncludingUnstocked(ctx_, DB());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(Rows(*none),
            (std::vector<std::string>{"apples @loc_main 'Main Store' 4.5", "apples @loc_wh 'Old WH' 2", "Bread @ '' 0",
                                      "Dress/blue @ '' 0", "Dress/Red @loc_back 'Back Store' 3", "Zinc @ '' 0"}))
      << "sorted ignoring case; Dress has active variants so it gives no item row";

  // An active location named "Main" now takes the unstocked rows, whatever its id.
  Exec("INSERT INTO stock_locations (id, name) VALUES ('loc_2', 'Main')");
  auto main = repo_.ListStockLevelsIncludingUnstocked(ctx_, DB());
  ASSERT_TRUE(main) << main.error();
  // Bread is at index 2 because apples fill two rows before it.
  EXPECT_EQ(Row((*main)[2]), "Bread @loc_2 'Main' 0");
  EXPECT_EQ((*main)[2].ReorderLevel, 2);
}

TEST_F(StockFigures, SellRatesOverAWindow) {
  // Exactly 28 days, which makes the expected rates exact in binary: (14 - 7) / 28 = 0.25 and 28 /
  // 28 = 1. That is why they can be compared with plain equality.
  const Time start = At("2026-03-01T00:00:00Z"), end = At("2026-03-29T00:00:00Z");
  Sold("s1", "2026-03-01T00:00:00Z", "a", "", 14);  // the first second counts
  // The offset makes this 10:00 UTC, well inside the window. A return takes its quantity off the
  // sold total.
  Sold("s2", "2026-03-10T12:00:00+02:00", "a", "", 7, "return");
  // Written with a space instead of a T. Compared as text, the space sorts before the T and the
  // sale would slip in ahead of the end, so the times have to be compared as times.
  Sold("s3", "2026-03-29 00:00:00", "a", "", 100);  // the end does not
  Sold("s4", "2026-03-05T10:00:00Z", "a", "", 50, "sale", "voided");
  // Has no item id; it reaches item d in the first result below only through its variant.
  Sold("s5", "2026-03-05T10:00:00Z", "", "dr", 28);
  Sold("s6", "2026-03-06T10:00:00Z", "b", "", 1, "return");  // net below zero: absent

  auto items = repo_.ItemDailySellRates(ctx_, DB(), start, end);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(*items, (SellRates{{"a", 0.25}, {"d", 1.0}}))
      << "14 sold, 7 returned over 28 days; variants for their item";
  // Leaves out variant lines, so d is absent here although it has a rate above.
  auto direct = repo_.ItemDirectDailySellRates(ctx_, DB(), start, end);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, (SellRates{{"a", 0.25}}));
  auto variants = repo_.VariantDailySellRates(ctx_, DB(), start, end);
  ASSERT_TRUE(variants) << variants.error();
  EXPECT_EQ(*variants, (SellRates{{"dr", 1.0}}));
  auto both = repo_.DirectAndVariantDailySellRates(ctx_, DB(), start, end);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->first, *direct);
  EXPECT_EQ(both->second, *variants);

  // A reversed window and one of zero length answer an empty map, not an error; dividing by a
  // length of zero would give no usable rate.
  for (auto [s, e] : {std::pair{end, start}, std::pair{start, start}}) {
    auto empty = repo_.ItemDailySellRates(ctx_, DB(), s, e);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty()) << "a window whose end is not after its start";
  }
}

TEST_F(StockFigures, RunningOutRule) {
  // Stands for stock that never runs out at the given rate, and is also the answer for 0 / 0 and
  // for a quotient too large for a double, such as 1e30 / 1e-300.
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  struct Case {
    double qty;
    int64_t lead;
    double rate;
    int64_t days_left;
    bool running_out;
  } cases[] = {
      {10, 0, 2, 5, true},                                     // a week's warning covers 5 days
      {10, 3, 2, 5, false},                                    // 3 days' lead time does not
      {-1, 0, 0.5, -2, true},                                  // gone, and it sells
      {-1, 0, 0, std::numeric_limits<int64_t>::min(), false},  // gone, but nothing sells
      {0, 0, 0, kNever, false},                                // 0 / 0
      {5, 0, 0, kNever, false},
      {1e30, 0, 1e-300, kNever, false},
  };
  // Days left and the verdict are checked apart because a low number alone is not enough: -1 at
  // rate 0 gives the smallest int64 yet is not running out, since that also takes a rate above
  // zero.
  for (const auto& c : cases) {
    LowStockItem v{.CurrentQty = c.qty, .LeadTimeDays = c.lead};
    EXPECT_EQ(v.DaysLeftAt(c.rate), c.days_left) << c.qty << " at " << c.rate;
    EXPECT_EQ(v.IsRunningOut(c.rate), c.running_out) << c.qty << " at " << c.rate << ", lead " << c.lead;
  }
  // A lead time of 0 falls back to a week's warning; a set lead time replaces the week even when
  // it is shorter.
  EXPECT_EQ((LowStockItem{.LeadTimeDays = 0}).EffectiveWarnDays(), 7);
  EXPECT_EQ((LowStockItem{.LeadTimeDays = 4}).EffectiveWarnDays(), 4);

  SellRates items{{"a", 1}}, variants{{"dr", 2}};
  EXPECT_EQ((LowStockItem{.ItemID = "a"}).SellRate(items, variants), 1);
  EXPECT_EQ((LowStockItem{.ItemID = "d", .VariantID = "dr"}).SellRate(items, variants), 2);
  // db has no rate of its own, so the answer is 0 and not the 1 that item a sells.
  EXPECT_EQ((LowStockItem{.ItemID = "a", .VariantID = "db"}).SellRate(items, variants), 0)
      << "a variant row never takes its item's rate";
}

TEST_F(StockFigures, RunningOutCountOverTheLast28Days) {
  const Time end = At("2026-03-29T00:00:01Z");
  EXPECT_EQ(repo_.RunningOutCount(ctx_, DB(), end, false).value(), 0) << "nothing sold";
  // apples: 4.5 at loc_main and 2 at loc_wh, 28 sold directly in the window
  // (1 a day, lead 3): loc_wh has 2 days left and runs out, loc_main 4 does not.
  Sold("s1", "2026-03-02T00:00:00Z", "a", "", 28);
  // Dress Red: 3 at the back, 28 sold as the variant: 3 days, within a week.
  Sold("s2", "2026-03-03T00:00:00Z", "", "dr", 28);
  // Long ago: outside the window.
  Sold("s3", "2026-02-20T00:00:00Z", "a", "", 1000);
  // The item's whole rate is set against each location's quantity separately. Had the February
  // sale counted, apples would sell 1028 / 28, about 36.7 a day, and loc_main would run out as
  // well, making 3.
  EXPECT_EQ(repo_.RunningOutCount(ctx_, DB(), end, false).value(), 2);
  // Same sales and stock as the line before; the last argument alone turns the count to 0.
  EXPECT_EQ(repo_.RunningOutCount(ctx_, DB(), end, true).value(), 0) << "a shop that does not track stock";
}

// The stock screen's pages: a page of tracked items at a time, and their
// levels, stock-take rows and low-stock rows, pages that join up into the
// whole lists, under every filter, each items page read along the index.
TEST_F(StockFigures, PagesJoinUpIntoTheWholeLists) {
  Exec("INSERT INTO categories (id, name) VALUES ('k', 'Kitchen')");
  Exec("INSERT INTO items (id, name, sku, base_price, reorder_level, category_id) VALUES "
       "('e', 'eggs', 'EG', 100, 9, 'k'), ('f', 'Flour', 'FL-2', 100, 9, NULL), ('g', 'garlic', NULL, 100, 1, 'k')");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ie', 'e', 'loc_back', 3)");
  auto whole = repo_.ListStockLevelsIncludingUnstocked(ctx_, DB());
  ASSERT_TRUE(whole) << whole.error();
  auto sheet = StockCountRepo().ListStockTakeRows(ctx_, DB(), "loc_main");
  ASSERT_TRUE(sheet) << sheet.error();
  // Size 1 puts a page break between any two items, while 50 holds them all in one page.
  for (int64_t size : {1, 2, 50}) {
    SCOPED_TRACE(size);
    std::vector<std::string> levels, rows;
    db::StatementLog log;
    // The loop has no bound of its own and ends when a page reports HasMore as false.
    for (TrackedItemsQuery q{.Limit = size};; q.Offset += size) {
      auto page = repo_.ListTrackedItemsPage(ctx_, DB(), q);
      ASSERT_TRUE(page) << page.error();
      std::vector<std::string> ids;
      for (const auto& it : page->Items) ids.push_back(it.ID);
      // The ids go in as the page ordered them, and the joined rows must match the whole list, so
      // the order within and across pages is checked too. One id can give several rows: apples has
      // two locations and Dress two active variants.
      auto got = repo_.StockLevelsOf(ctx_, DB(), ids);
      ASSERT_TRUE(got) << got.error();
      for (const auto& v : *got) levels.push_back(Row(v));
      auto take = StockCountRepo().StockTakeRowsOf(ctx_, DB(), "loc_main", ids);
      ASSERT_TRUE(take) << take.error();
      for (const auto& r : *take) rows.push_back(r.ItemID + "/" + r.VariantID);
      if (!page->HasMore) break;
    }
    EXPECT_EQ(levels, Rows(*whole)) << "the stock table's rows, in its order";
    std::vector<std::string> want;
    for (const auto& r : *sheet) want.push_back(r.ItemID + "/" + r.VariantID);
    EXPECT_EQ(rows, want) << "the stock-take sheet's rows, in its order";
    // A page reads its own rows: the items page walks its index unsorted,
    // the rest go by the page's ids, never through every active item.
    for (const auto& text : log.Texts()) {
      auto plan = dbtest::QueryPlan(ctx_, DB(), text);
      ASSERT_TRUE(plan) << plan.error();
      const std::string lines = fmt::format("{}", fmt::join(*plan, "\n"));
      // The space after the name keeps a longer index name with the same beginning from matching.
      EXPECT_EQ(lines.find("idx_items_active "), std::string::npos) << text << "\n" << lines;
      EXPECT_EQ(lines.find("SCAN i\n"), std::string::npos) << text << "\n" << lines;
      EXPECT_EQ(lines.find("SCAN v"), std::string::npos) << text << "\n" << lines;
      // SQLite reports a sort as a temporary B-tree. Only the statement that names this index is
      // held to having none.
      if (text.find("idx_items_stock_name") != std::string::npos) {
        EXPECT_EQ(lines.find("TEMP B-TREE"), std::string::npos) << "nothing sorted: " << lines;
      }
    }
  }
  // Untracked Candles and the inactive item-1 are missing from the first case. Searches match
  // inside a name as well as at its start: "g" finds eggs and garlic.
  struct Case {
    std::string what;
    TrackedItemsQuery query;
    std::vector<std::string> ids;
  } cases[] = {
      {"every tracked item by name, case aside", {}, {"a", "b", "d", "e", "f", "g", "z"}},
      {"a name, folded", {.Search = "FLOUR"}, {"f"}},
      {"a SKU", {.Search = "fl-"}, {"f"}},
      {"an active variant's name", {.Search = "blue"}, {"d"}},
      {"an active variant's SKU", {.Search = "d-r"}, {"d"}},
      {"not a retired variant's", {.Search = "green"}, {}},
      {"a category", {.CategoryIDs = std::vector<std::string>{"k"}}, {"e", "g"}},
      {"both", {.Search = "g", .CategoryIDs = std::vector<std::string>{"k"}}, {"e", "g"}},
  };
  for (const auto& tc : cases) {
    TrackedItemsQuery q = tc.query;
    // More than the seven items there are, so one page holds the whole answer.
    q.Limit = 20;
    auto page = repo_.ListTrackedItemsPage(ctx_, DB(), q);
    ASSERT_TRUE(page) << page.error();
    std::vector<std::string> got;
    for (const auto& it : page->Items) got.push_back(it.ID);
    EXPECT_EQ(got, tc.ids) << tc.what;
  }
  auto first = repo_.ListTrackedItemsPage(ctx_, DB(), {.Search = "apples", .Limit = 5});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Items, (std::vector<TrackedItem>{{"a", "apples", "A-1"}}));
  EXPECT_FALSE(first->HasMore);

  // A count names its rows: a variant by itself, an item by its id.
  const std::vector<std::string> items{"a"}, variants{"dr"};
  // Apples have no stock at loc_back but still get a row, because the count named them. Red's row
  // comes second and carries its item's id d, though d was not asked for.
  auto named = StockCountRepo().StockTakeRowsOf(ctx_, DB(), "loc_back", items, variants);
  ASSERT_TRUE(named) << named.error();
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ((*named)[1], (StockTakeRow{"d", "dr", "Dress", "Red", "D-R", "", 3, false}));

  // The flag decides whether a location lists goods stocked only elsewhere. At loc_main with
  // false, eggs appear although they lie only at loc_back; at loc_back with true, apples are left
  // out.
  for (const auto& [location, negative] : {std::pair{"", false}, {"loc_main", false}, {"loc_back", true}}) {
    SCOPED_TRACE(location);
    auto all = repo_.LowStockItemsFor(ctx_, DB(), location, negative);
    ASSERT_TRUE(all) << all.error();
    // With pages of two rows, more than two are needed for paging to happen at all.
    ASSERT_GT(all->size(), 2u);
    std::vector<std::string> paged;
    db::StatementLog log;
    for (int64_t at = 0;; at += 2) {
      auto page = repo_.LowStockPageFor(ctx_, DB(), location, negative, at, 2);
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->Total, static_cast<int64_t>(all->size()));
      for (const auto& v : page->Rows) paged.push_back(Row(v));
      // Stopping at an empty page, not a short one, means Total is also checked for an offset past
      // the end, where it must still be the full count.
      if (page->Rows.empty()) break;
    }
    EXPECT_EQ(paged, Rows(*all));
    // Only items with a reorder level are read, along their index.
    for (const auto& text : log.Texts()) {
      // Passes over the location's name lookup and the tally query, which do not touch the items
      // table.
      if (text.find("reorder_level") == std::string::npos) continue;
      auto plan = dbtest::QueryPlan(ctx_, DB(), text);
      ASSERT_TRUE(plan) << plan.error();
      // The added newline closes the last plan line, so the search below finds a bare table scan
      // wherever it stands, but not "SCAN i USING INDEX", which walks an index.
      const std::string lines = fmt::format("{}", fmt::join(*plan, "\n")) + "\n";
      EXPECT_EQ(lines.find("SCAN i\n"), std::string::npos) << text << "\n" << lines;
    }
  }
}

TEST_F(StockFigures, RunningOutAmongWhatSellsCountsTheWholeTable) {
  auto whole = repo_.ListStockLevelsIncludingUnstocked(ctx_, DB());
  ASSERT_TRUE(whole);
  struct Case {
    SellRates items, variants;
  } cases[] = {
      {{}, {}},
      {{{"a", 1}}, {}},            // loc_wh's 2 apples last 2 days, loc_main's 4.5 last 4
      {{{"b", 0.1}}, {}},          // never stocked: gone, and it sells
      {{}, {{"dr", 4}, {"db", 1}}},  // Red's 3 last a day; blue was never stocked
      {{{"a", 0.01}, {"z", 3}, {"d", 5}}, {{"dr", 0.01}}},  // an item sold beside its variants has no row of its own
  };
  // The expected count applies the rule row by row to the full table, and the repository must
  // reach the same number from the rates alone. In the last case only Zinc counts: 0 in stock at 3
  // a day, while 2 apples at 0.01 a day last 200 days.
  for (const auto& c : cases) {
    int64_t want = 0;
    for (const auto& v : *whole) want += v.IsRunningOut(v.SellRate(c.items, c.variants)) ? 1 : 0;
    // A failed call becomes -1, which no count can equal, so it shows up as a mismatch.
    EXPECT_EQ(repo_.RunningOutAmong(ctx_, DB(), c.items, c.variants).value_or(-1), want)
        << fmt::format("{} {}", c.items.size(), c.variants.size());
  }
}

// A weighed item sold and refunded in full in parts has sold nothing: no
// rate, so its empty shelf is not "predicted to run out" (the sum of the
// doubles left 1.1e-16 sold).
TEST_F(StockFigures, AWeighedSaleRefundedInPartsSellsNothing) {
  const Time end = At("2026-03-29T00:00:01Z");
  Exec("INSERT INTO items (id, name, base_price, is_weighed) VALUES ('w', 'Walnuts', 100, 1)");
  // The quantity of 0 is what makes the leftover matter: with any rate above zero, however tiny, 0
  // in stock means 0 days left and the item would be counted.
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('iw', 'w', 'loc_main', 0)");
  Sold("w1", "2026-03-10T00:00:00Z", "w", "", 1.235);
  Sold("w2", "2026-03-11T00:00:00Z", "w", "", 0.5, "return");
  Sold("w3", "2026-03-12T00:00:00Z", "w", "", 0.735, "return");
  // The same 28 days that RunningOutCount looks back over from this end, so the rates and the
  // count below judge the same sales.
  const Time start = end - std::chrono::hours(28 * 24);
  auto rates = repo_.ItemDailySellRates(ctx_, DB(), start, end);
  ASSERT_TRUE(rates) << rates.error();
  // The key must be absent, not present with 0. The at call runs only when the check fails, which
  // is when the key exists.
  EXPECT_FALSE(rates->contains("w")) << rates->at("w");
  auto both = repo_.DirectAndVariantDailySellRates(ctx_, DB(), start, end);
  ASSERT_TRUE(both) << both.error();
  EXPECT_FALSE(both->first.contains("w")) << both->first.at("w");
  EXPECT_EQ(repo_.RunningOutCount(ctx_, DB(), end, false).value(), 0);
}

}  // namespace
}  // namespace cv::stock
