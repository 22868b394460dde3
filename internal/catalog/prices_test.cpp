/*
 * Checks which price counts as in force, and how price changes are written to the history. The
 * rule tests insert history rows directly and compare the answers of the separate readers, for
 * items and for variants, so that the SQL and the grouped C++ reading cannot drift apart. The
 * write tests go through the repository's append and set calls, then look at the rows left open,
 * the ends given to earlier rows and the price that results. Failures are provoked by renaming the
 * history table or refusing inserts, to show that a change is kept whole or not at all.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/code_resolution.h"
#include "internal/clock/clock.h"

namespace cv::catalog {
namespace {

using namespace std::chrono_literals;

// Adds helpers for writing and counting history rows. Row inserts directly, without ending earlier
// rows, so a test can build overlapping periods and times that cannot be read.
class CatalogPrices : public CatalogTest {
 protected:
  // A time relative to the real present (SQL compares against the
  // database's own clock) in the given offset.
  static std::string At(std::chrono::seconds from_now, int offset_seconds = 0) {
    // The offset changes only how the moment is written, not the moment itself. At 12:00 UTC, one
    // hour ago at minus five hours is written as 06:00, which as text sorts before the 10:00 of
    // two hours ago although it is later.
    return FormatRFC3339(ToTime(std::chrono::system_clock::now()) + from_now, offset_seconds);
  }
  // A history row of an item, or of a variant with column "variant_id".
  void Row(const std::string& owner, int64_t price, const std::string& starts,
           std::optional<std::string> ends = std::nullopt, std::string_view column = "item_id") {
    // The column name is formatted into the statement because a name cannot be bound; the values
    // are bound.
    Exec(fmt::format("INSERT INTO price_history (id, {}, price, starts_at, ends_at) "
                     "VALUES (lower(hex(randomblob(8))), ?, ?, ?, ?)",
                     column),
         owner, price, starts, ends);
  }
  // Counts rows without an end, including those that have not started yet, so a scheduled price
  // adds one.
  int64_t OpenRows(const std::string& owner) {
    return Int("SELECT COUNT(*) FROM price_history WHERE (item_id = ?1 OR variant_id = ?1) AND ends_at IS NULL", owner);
  }
};

// Puts each set of rows on an item and again on a variant, and asks the readers of both for the
// same answer.
TEST_F(CatalogPrices, PriceInForceRule) {
  struct R {
    int64_t price;
    std::string starts;
    std::optional<std::string> ends;
  };
  // Items and variants are created at 100, so a want of 100 means that no history row is in force.
  // Insert order matters where starts are equal. In the last case 12:00+02:00 and 10:00Z are the
  // same moment, so 200 wins as the later insert of the two, and 300, inserted last, loses because
  // it starts an hour earlier.
  struct Case {
    const char* what;
    std::vector<R> rows;  // inserted in this order
    int64_t want;
  } cases[] = {
      {"no history: the configured price", {}, 100},
      {"only a row that starts tomorrow", {{500, At(24h)}}, 100},
      {"the latest start wins", {{200, At(-24h)}, {300, At(-1h)}}, 300},
      {"the latest start wins in any insert order", {{300, At(-1h)}, {200, At(-24h)}}, 300},
      {"equal starts: the one inserted last", {{200, At(-1h)}, {250, At(-1h)}}, 250},
      {"an ended row is not in force", {{200, At(-2h), At(-1h)}}, 100},
      {"a row ending later is in force", {{200, At(-2h), At(1h)}}, 200},
      {"times compare as times, not as texts", {{300, At(-1h, -5 * 3600)}, {200, At(-2h)}}, 300},
      {"a future row leaves the current one in force", {{200, At(-1h)}, {500, At(24h)}}, 200},
      {"a start that reads as no time never holds", {{500, "soon"}}, 100},
      {"an end that reads as no time ends its row", {{200, At(-1h), "never"}}, 100},
      {"the latest start ended: the open one before it", {{200, At(-3h)}, {300, At(-2h), At(-1h)}}, 200},
      {"the latest start ended, one starting later still to come",
       {{200, At(-3h)}, {300, At(-2h), At(-1h)}, {400, At(1h)}},
       200},
      {"starts equal to the second: the one inserted last, whatever the fraction",
       {{200, "2020-03-01T10:00:00.900Z"}, {250, "2020-03-01T10:00:00.100Z"}},
       250},
      {"the same moment in two offsets: the one inserted last",
       {{250, "2020-03-01T12:00:00+02:00"}, {200, "2020-03-01T10:00:00Z"}, {300, "2020-03-01T09:00:00Z"}},
       200},
  };
  CodeResolutionRepo codes(DB());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ItemInput item = Item(c.what, 100);
    // The running number gives each case its own code, as the items of all cases stay in the one
    // database and the scan below looks an item up by code.
    item.SKU = "PIF-" + std::to_string(++n);
    std::string id = MustCreate(item);
    for (const auto& r : c.rows) Row(id, r.price, r.starts, r.ends);
    EXPECT_EQ(repo_.GetItemLabel(ctx_, DB(), id).value()->PriceMinor, c.want);
    EXPECT_EQ(repo_.ItemCurrentPrices(ctx_, DB(), std::vector<std::string>{id}).value()[id], c.want);
    auto resolved = resolveCurrentPriceExec(ctx_, DB(), id, "");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, c.want);
    EXPECT_EQ(repo_.ResolveCurrentPrice(ctx_, DB(), id, "").value(), c.want) << "the books read the same rule";
    // The whole catalogue's screens read every price in force at once; an
    // item it leaves out sells at its base price.
    auto grouped = repo_.ItemPricesInForce(ctx_, DB());
    ASSERT_TRUE(grouped) << grouped.error();
    auto g = grouped->find(id);
    // The grouped read has no entry for an item without a row in force, so the base price of 100
    // stands in here, as a caller would do it.
    EXPECT_EQ(g == grouped->end() ? int64_t{100} : g->second, c.want) << "the grouped read";
    auto scanned = codes.ResolveShortcutLine(ctx_, DB(), item.SKU);
    ASSERT_TRUE(scanned) << "the scan of its code";
    EXPECT_EQ(scanned->Price, c.want) << "the scan of its code";

    // A variant's rows, read by its own readers.
    std::string shirt = MustCreate(Item(std::string(c.what) + " (variants)", 100));
    std::string v = MustVariant(shirt, "L", 100, "PIFV-" + std::to_string(n));
    for (const auto& r : c.rows) Row(v, r.price, r.starts, r.ends, "variant_id");
    EXPECT_EQ(repo_.GetVariantLabel(ctx_, DB(), v).value()->PriceMinor, c.want) << "the variant's label";
    EXPECT_EQ(repo_.ResolveCurrentPrice(ctx_, DB(), "", v).value(), c.want) << "the books, a variant";
    auto for_sale = repo_.ItemVariantsForSale(ctx_, DB(), shirt);
    // Exactly one variant must be listed before front() is read.
    ASSERT_TRUE(for_sale && for_sale->size() == 1);
    EXPECT_EQ(for_sale->front().PriceMinor, c.want) << "the variants for sale";
    auto variant_scan = codes.ResolveShortcutLine(ctx_, DB(), "PIFV-" + std::to_string(n));
    ASSERT_TRUE(variant_scan) << "the scan of the variant's code";
    EXPECT_EQ(variant_scan->Price, c.want) << "the scan of the variant's code";
  }
}

// Covers ResolveCurrentPrice alone: which ids it accepts, its error texts, and the difference
// between a stored price and a history row once something is retired.
TEST_F(CatalogPrices, TheBooksPriceInForce) {
  std::string item = MustCreate(Item("Shirt", 1000));
  std::string v = MustVariant(item, "L", 1100);
  struct Case {
    const char* what;
    std::string item, variant;
    std::string want;  // a price, or the error
  } cases[] = {
      {"a variant without history: its own price", "", v, "1100"},
      {"neither id", "", "", "resolve price requires exactly one of itemID or variantID"},
      {"both ids", item, v, "resolve price requires exactly one of itemID or variantID"},
      {"an unknown item", "ghost", "", "item not found or inactive: ghost"},
      {"an unknown variant", "", "ghost", "variant not found or inactive: ghost"},
  };
  // Folds a price or an error message into one string, so a case can name either as its expected
  // result.
  auto resolve = [&](const std::string& i, const std::string& vv) {
    auto r = repo_.ResolveCurrentPrice(ctx_, DB(), i, vv);
    return r ? std::to_string(*r) : r.error().message();
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.item, c.variant), c.want) << c.what;

  // Retired: the stored price no longer stands in, a history row in force does.
  Exec("UPDATE items SET is_active = 0 WHERE id = ?", item);
  EXPECT_EQ(resolve(item, ""), "item not found or inactive: " + item);
  Row(item, 900, At(-1h));
  // The item is still retired; the new history row alone brings its price back.
  EXPECT_EQ(resolve(item, ""), "900");
  Exec("UPDATE item_variants SET is_active = 0 WHERE id = ?", v);
  EXPECT_EQ(resolve("", v), "variant not found or inactive: " + v);

  // The exact boundaries: a row starting now is in force, one ending now is not.
  std::string cola = MustCreate(Item("Cola", 100));
  // Both times come from 'now' within one statement, so the first row ends at the very second the
  // second one starts. The answer is 130 whether the read falls in that second or a later one.
  Exec(
      "INSERT INTO price_history (id, item_id, price, starts_at, ends_at) VALUES "
      "('p1', ?1, 120, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hour'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now')), "
      "('p2', ?1, 130, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), NULL)",
      cola);
  EXPECT_EQ(resolve(cola, ""), "130");

  // With the table gone the look-up fails, and that failure must come back as an error instead of
  // being hidden by Cola's stored price of 100.
  Exec("ALTER TABLE price_history RENAME TO price_history_gone");
  EXPECT_TRUE(resolve(cola, "").starts_with("lookup price_history: ")) << "the stored price is not consulted";
}

// Follows one item through a chain of appends, each building on the rows left by those before it,
// so their order matters.
TEST_F(CatalogPrices, AppendedChangesHandOverWithoutAGap) {
  std::string id = MustCreate(Item("Cola", 100));
  auto now = ToTime(std::chrono::system_clock::now());
  EXPECT_EQ(repo_.AppendPriceHistoryItem(ctx_, DB(), "", 1, now).error().message(), "itemID required");
  EXPECT_EQ(repo_.AppendPriceHistoryVariant(ctx_, DB(), "", 1, now).error().message(), "variantID required");

  // Tomorrow's price is scheduled; today's change ends nothing of it.
  ASSERT_TRUE(repo_.AppendPriceHistoryItem(ctx_, DB(), id, 500, now + 24h));
  ASSERT_TRUE(repo_.AppendPriceHistoryItem(ctx_, DB(), id, 200, now - 1h));
  EXPECT_EQ(repo_.ResolveCurrentPrice(ctx_, DB(), id, "").value(), 200);
  // Yesterday's state had no row to end: the open ones are the 200 just added and the 500 that
  // starts tomorrow.
  EXPECT_EQ(OpenRows(id), 2);

  // A start before the row in force leaves that row open and in force.
  ASSERT_TRUE(repo_.AppendPriceHistoryItem(ctx_, DB(), id, 150, now - 2h));
  // The 150 row is open as well, but it starts two hours ago against one hour for the 200, and the
  // latest start wins.
  EXPECT_EQ(repo_.ResolveCurrentPrice(ctx_, DB(), id, "").value(), 200);

  // Twice at the same start: the first is ended at once, the second is in force.
  ASSERT_TRUE(repo_.AppendPriceHistoryItem(ctx_, DB(), id, 210, now - 30min));
  // The 210 row starts at the same moment, which the close includes, so it gets an end equal to
  // its start and never holds.
  ASSERT_TRUE(repo_.AppendPriceHistoryItem(ctx_, DB(), id, 220, now - 30min));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history WHERE item_id = ? AND price = 210 AND ends_at = starts_at", id), 1);
  EXPECT_EQ(repo_.ResolveCurrentPrice(ctx_, DB(), id, "").value(), 220);
  // The four appends after it all start before tomorrow, so none of them may have ended the
  // scheduled price.
  EXPECT_EQ(Text("SELECT COALESCE(ends_at, 'open') FROM price_history WHERE item_id = ? AND price = 500", id), "open");

  std::string v = MustVariant(id, "Big", 300);
  ASSERT_TRUE(repo_.AppendPriceHistoryVariant(ctx_, DB(), v, 333, now - 1min));
  EXPECT_EQ(repo_.ResolveCurrentPrice(ctx_, DB(), "", v).value(), 333);
  EXPECT_EQ(repo_.ResolveCurrentPrice(ctx_, DB(), id, "").value(), 220)
      << "an item's and a variant's history never mix";

  // The append first ends the 220 row and then fails on its insert. If the close were kept, no row
  // would be in force and the price would drop to the stored 100.
  RefuseInserts("price_history");
  EXPECT_FALSE(repo_.AppendPriceHistoryItem(ctx_, DB(), id, 999, now));
  EXPECT_EQ(repo_.ResolveCurrentPrice(ctx_, DB(), id, "").value(), 220) << "the close is rolled back with the insert";
}

TEST_F(CatalogPrices, SetItemPriceKeepsHistory) {
  std::string id = MustCreate(Item("Cola", 150));
  // No history exists yet, so the previous price is the stored 150 and the change counts as none.
  ASSERT_TRUE(repo_.SetItemPrice(ctx_, DB(), id, 150));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history"), 0) << "an unchanged price writes no row";
  ASSERT_TRUE(repo_.SetItemPrice(ctx_, DB(), id, 180));
  EXPECT_EQ(Int("SELECT base_price FROM items WHERE id = ?", id), 180);
  EXPECT_EQ(Int("SELECT price FROM price_history WHERE item_id = ? AND ends_at IS NULL", id), 180);

  Exec("UPDATE items SET is_active = 0 WHERE id = ?", id);
  ASSERT_TRUE(repo_.SetItemPrice(ctx_, DB(), id, 200)) << "a retired item's price changes too";
  // The 180 row was ended by the change to 200, which leaves one open row.
  EXPECT_EQ(OpenRows(id), 1);
  EXPECT_EQ(repo_.ItemCurrentPrices(ctx_, DB(), std::vector<std::string>{id}).value()[id], 200);
}

TEST_F(CatalogPrices, TwoChangesInOneSecond) {
  // With the clock pinned both changes get exactly the same start, so the equal-start case does
  // not depend on how fast the test runs. The change to 120 ends the 110 row at its own start, and
  // only the 120 row stays open.
  clock::ScopedPin pin(ParseRFC3339("2026-03-14T10:00:00Z")->time);
  std::string id = MustCreate(Item("Cola", 100));
  ASSERT_TRUE(repo_.SetItemPrice(ctx_, DB(), id, 110));
  ASSERT_TRUE(repo_.SetItemPrice(ctx_, DB(), id, 120));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history WHERE item_id = ? AND price = 110 AND ends_at = starts_at", id), 1)
      << "ended at the second it started";
  EXPECT_EQ(OpenRows(id), 1);
  EXPECT_EQ(repo_.GetItemLabel(ctx_, DB(), id).value()->PriceMinor, 120);
}

// SetItemPrice takes 100 as the previous price, since the 500 has not started, and appends 300
// from now on without ending the scheduled row.
TEST_F(CatalogPrices, AChangeTodayLeavesTomorrowsPriceOpen) {
  std::string id = MustCreate(Item("Cola", 100));
  Row(id, 500, At(24h));
  ASSERT_TRUE(repo_.SetItemPrice(ctx_, DB(), id, 300));
  EXPECT_EQ(Text("SELECT COALESCE(ends_at, 'open') FROM price_history WHERE item_id = ? AND price = 500", id), "open");
  EXPECT_EQ(repo_.GetItemLabel(ctx_, DB(), id).value()->PriceMinor, 300);
}

TEST_F(CatalogPrices, SetItemPriceOnVariantsAndMissingRows) {
  std::string item = MustCreate(Item("Shirt", 1000));
  std::string v = MustVariant(item, "L", 1000);
  // No item has this id, so the call goes on to the variants, and the history row is filed under
  // variant_id.
  ASSERT_TRUE(repo_.SetItemPrice(ctx_, DB(), v, 1200));
  EXPECT_EQ(Int("SELECT price FROM item_variants WHERE id = ?", v), 1200);
  EXPECT_EQ(Int("SELECT price FROM price_history WHERE variant_id = ? AND ends_at IS NULL", v), 1200);
  EXPECT_EQ(repo_.ItemVariantsForSale(ctx_, DB(), item).value().at(0).PriceMinor, 1200);

  Exec("UPDATE item_variants SET is_active = 0 WHERE id = ?", v);
  // A retired variant and an id that exists nowhere must fail with the same error.
  for (const std::string& id : {v, std::string("nothing")}) {
    auto st = repo_.SetItemPrice(ctx_, DB(), id, 1);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(Is(st.error(), ErrItemNotFound)) << st.error();
  }
  EXPECT_EQ(Int("SELECT price FROM item_variants WHERE id = ?", v), 1200);
  // The one row is from the change to 1200; the two refused calls added none.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history"), 1);
  EXPECT_EQ(repo_.SetItemPrice(ctx_, DB(), "", 1).error().message(), "id required");
}

TEST_F(CatalogPrices, PricesOutsideTheRangeAreRefused) {
  std::string id = MustCreate(Item("Cola", 100));
  // The two values just outside the accepted range. The checks below take its ends, 0 and
  // 999,999,999, so both are included.
  for (int64_t bad : {int64_t{-1}, int64_t{1'000'000'000}}) {
    auto st = repo_.SetItemPrice(ctx_, DB(), id, bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrPriceOutOfRange));
  }
  EXPECT_TRUE(repo_.SetItemPrice(ctx_, DB(), id, 999'999'999));
  EXPECT_TRUE(repo_.SetItemPrice(ctx_, DB(), id, 0));
}

TEST_F(CatalogPrices, AnUnreadablePreviousPriceFailsTheChange) {
  std::string id = MustCreate(Item("Cola", 100));
  Exec("ALTER TABLE price_history RENAME TO price_history_gone");
  auto st = repo_.SetItemPrice(ctx_, DB(), id, 300);
  ASSERT_FALSE(st);
  // The message lists the wrappers from the outside in: SetItemPrice's own prefix, then the one
  // resolveCurrentPriceExec adds.
  EXPECT_TRUE(st.error().message().starts_with("set item price: lookup price_history: ")) << st.error();
  // The old price is read before the UPDATE, so the failure comes before the stored price is
  // touched.
  EXPECT_EQ(Int("SELECT base_price FROM items WHERE id = ?", id), 100) << "no price without its history";
}

TEST_F(CatalogPrices, ItemCurrentPricesOfManyIds) {
  EXPECT_TRUE(repo_.ItemCurrentPrices(ctx_, DB(), {}).value().empty());
  std::string a = MustCreate(Item("A", 10));
  std::string b = MustCreate(Item("B", 20));
  Row(b, 25, At(-1h));
  std::vector<std::string> ids;
  // More ids than SQLite by default allows as bound values in one statement, which forces the read
  // to split them. The two real ids are added last, so they are found only if the final chunk is
  // read too.
  for (int i = 0; i < 40000; ++i) ids.push_back(fmt::format("missing-{}", i));
  ids.push_back(a);
  ids.push_back(b);
  auto got = repo_.ItemCurrentPrices(ctx_, DB(), ids);
  ASSERT_TRUE(got) << got.error();
  // The missing ids leave no entries. A has no history and keeps its stored 10, while B's row of
  // 25 takes the place of its stored 20.
  EXPECT_EQ(*got, (std::map<std::string, int64_t>{{a, 10}, {b, 25}}));
}

}  // namespace
}  // namespace cv::catalog
