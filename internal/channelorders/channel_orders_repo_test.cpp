// The channel order store on a real migrated database: revisions applied in
// sequence with the rows and the exact stock movements they leave, what is
// refused before anything is written, the status rules, and the reads.

#include "internal/channelorders/channel_orders_repo.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/channelorders/channel_order_actions_repo.h"
#include "internal/channelorders/channel_orders_internal.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"

namespace cv::channelorders {
namespace {

// Drives whole order revisions through Apply against a seeded catalogue and then compares three
// things: what Apply answered, what the order and line rows hold, and what the stock ledger
// recorded. Small builders make the lines and wrap them in a revision; they reuse one connection
// and external order id, so successive revisions land on the same order unless a test changes the
// id. The fixture seeds the stock levels that the expected locations depend on and reads the
// tables back in insertion order. Time comes from a pinned clock that starts at this instant, so
// stored timestamps can be compared as exact text.
const Time kOrdersNow = ParseRFC3339("2026-05-04T09:30:00Z")->time;

// The line carries a SKU and no cloud ids, so it can be matched by SKU only. At 1250 minor units
// each, a quantity of 2 is worth 2500.
ChannelOrderLineInput Line(std::string id, std::string sku, int64_t qty) {
  ChannelOrderLineInput l;
  l.LineID = std::move(id);
  l.SKU = std::move(sku);
  // Reads l.LineID, not id, because id was moved from two lines above.
  l.Name = "line " + l.LineID;
  l.Qty = qty;
  l.UnitPrice = 1250;
  return l;
}

// The SKU is left empty, so a match can come only from the variant id. That is also why the
// expected moves for these lines carry an empty SKU.
ChannelOrderLineInput Variant(std::string id, std::string variant_id, int64_t qty) {
  ChannelOrderLineInput l = Line(std::move(id), "", qty);
  l.CloudVariantID = std::move(variant_id);
  return l;
}

// As with Variant, the empty SKU leaves only the item id to match on.
ChannelOrderLineInput ItemID(std::string id, std::string item_id, int64_t qty) {
  ChannelOrderLineInput l = Line(std::move(id), "", qty);
  l.CloudItemID = std::move(item_id);
  return l;
}

// Both counts are running totals for the line, not amounts added by this revision: sending the
// same 2 refunded and 1 restocked again in a later revision moves nothing more. Apply accepts them
// only when restocked <= refunded <= Qty.
ChannelOrderLineInput Refund(ChannelOrderLineInput l, int64_t refunded, int64_t restocked) {
  l.RefundedQuantity = refunded;
  l.RestockedQuantity = restocked;
  return l;
}

// Revision 2 gets directive "dir-2" and version "v2", while the connection and external order id
// stay fixed, which makes it a follow-up to revision 1 and not a new order. The total is a fixed
// 2500 whatever the lines add up to. "loc_main" is the fallback location, used when a line has
// none stored and no active location stocks its item, and order number 1001 reappears in the audit
// reason of the movements.
ChannelOrderInput Rev(int64_t revision, std::vector<ChannelOrderLineInput> lines, std::string status = "new") {
  ChannelOrderInput in;
  in.DirectiveID = fmt::format("dir-{}", revision);
  in.ConnectionID = "conn-1";
  in.PluginKey = "webshop";
  in.ExternalOrderID = "ext-1";
  in.ExternalVersion = fmt::format("v{}", revision);
  in.Revision = revision;
  in.OrderNumber = "1001";
  in.PlacedAt = "2026-05-04T08:00:00Z";
  in.Currency = "EUR";
  in.Status = std::move(status);
  in.Total = 2500;
  in.LocationID = "loc_main";
  in.ActorID = "u1";
  in.Lines = std::move(lines);
  return in;
}

// A movement as the ledger holds it.
struct Movement {
  // A movement of a variant has an empty item_id here, because the ledger names the variant alone;
  // a stored order line names both the item and the variant.
  std::string type, item_id, variant_id, location_id;
  int64_t quantity = 0;
  bool operator==(const Movement&) const = default;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print a readable
// movement when a comparison fails.
void PrintTo(const Movement& m, std::ostream* os) {
  *os << m.type << " " << m.item_id << "/" << m.variant_id << "@" << m.location_id << " " << m.quantity;
}

// A line as stored.
struct StoredLine {
  // location_id stays empty for a line that never needed a stock location, such as an unmatched or
  // untracked one.
  std::string line_id, item_id, variant_id, location_id;
  // These are the units already accounted for, against which the next revision's quantities are
  // compared. With qty_applied 2, a revision asking for 5 sells only 3.
  int64_t qty_applied = 0, restocked_applied = 0;
  bool unmatched = false;
  bool operator==(const StoredLine&) const = default;
};
void PrintTo(const StoredLine& l, std::ostream* os) {
  *os << l.line_id << ": " << l.item_id << "/" << l.variant_id << "@" << l.location_id << " applied "
      << l.qty_applied << " restocked " << l.restocked_applied << (l.unmatched ? " unmatched" : "");
}

// A small catalogue: a T-shirt with two active variants and a retired one,
// a mug without variants, a gift card whose stock is not tracked and a
// retired item. The mug is stocked at two locations, the small T-shirt at
// the warehouse only.
class ChannelOrders : public dbtest::StoreTest {
 protected:
  // Runs once per test through GoogleTest, and again by hand for each case of the sequence test
  // after the database has been swapped. The inserts use fixed ids, so they expect a database that
  // does not hold these rows yet.
  void SetUp() override {
    StoreTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('u1', 'ana', 'Ana', 'cashier')");
    Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('tee', 'TEE', 'T-shirt', 1500), "
         "('mug', 'MUG', 'Mug', 800), ('old', 'OLD', 'Old poster', 300)");
    // Untracked stock means that a line for this item is matched and counted but produces no
    // movement.
    Exec("INSERT INTO items (id, sku, name, base_price, stock_untracked) VALUES ('gift', 'GIFT', 'Gift card', 0, 1)");
    Exec("UPDATE items SET is_active = 0 WHERE id = 'old'");
    // tee-x is inactive, so neither its id nor its SKU may match a line. The two active variants
    // are what keep a line naming only the T-shirt itself unmatched.
    Exec("INSERT INTO item_variants (id, item_id, sku, name, price, is_active) VALUES "
         "('tee-s', 'tee', 'TEE-S', 'S', 1500, 1), ('tee-m', 'tee', 'TEE-M', 'M', 1500, 1), "
         "('tee-x', 'tee', 'TEE-X', 'XL', 1500, 0)");
    // The numbers decide the expected locations: the mug sells from loc_back because 5 is more
    // than the 2 at loc_main, and tee-s sells from loc_wh. tee-m, old and gift have no row here,
    // so they fall back to the revision's location. A row names either an item or a variant, with
    // NULL for the other.
    Exec("INSERT INTO inventory (id, item_id, variant_id, location_id, quantity) VALUES "
         "('inv-1', 'mug', NULL, 'loc_main', 2), ('inv-2', 'mug', NULL, 'loc_back', 5), "
         "('inv-3', NULL, 'tee-s', 'loc_wh', 3)");
  }

  // Returns the movements in the order they were written, which lets a test check that the sale
  // part of a line is moved before its restock.
  std::vector<Movement> Ledger() {
    std::vector<Movement> out;
    auto rows = DB().Query(ctx_,
                           "SELECT type, COALESCE(item_id, ''), COALESCE(variant_id, ''), location_id, quantity "
                           "FROM stock_movements ORDER BY rowid");
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      Movement m;
      double qty = 0;
      EXPECT_TRUE(rows->Scan(m.type, m.item_id, m.variant_id, m.location_id, qty));
      // The ledger keeps quantities as REAL, so the value is scanned as a double first. The cast
      // is exact for the whole quantities used here and would cut off any fraction.
      m.quantity = static_cast<int64_t>(qty);
      out.push_back(m);
    }
    return out;
  }

  // Ordering by rowid gives the order in which lines were first recorded; updating a line in a
  // later revision does not change its place.
  std::vector<StoredLine> Lines() {
    std::vector<StoredLine> out;
    auto rows = DB().Query(ctx_,
                           "SELECT line_id, COALESCE(item_id, ''), COALESCE(variant_id, ''), "
                           "COALESCE(location_id, ''), qty_applied, restocked_applied, unmatched "
                           "FROM channel_order_lines ORDER BY rowid");
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      StoredLine l;
      EXPECT_TRUE(rows->Scan(l.line_id, l.item_id, l.variant_id, l.location_id, l.qty_applied, l.restocked_applied,
                             l.unmatched));
      out.push_back(l);
    }
    return out;
  }

  // Pass an empty item for a variant's balance and an empty variant for an item's, since the
  // unused column is NULL and is compared as ''.
  double OnHand(std::string_view location, std::string_view item, std::string_view variant) {
    auto r = DB().QueryRow(ctx_,
                           "SELECT quantity FROM inventory WHERE location_id = ? AND COALESCE(item_id, '') = ? "
                           "AND COALESCE(variant_id, '') = ?",
                           location, item, variant)
                 .Get<double>();
    EXPECT_TRUE(r) << r.error();
    // A missing row has already failed the expectation above. The -1 only lets the helper return;
    // it is also a balance that one test really expects, so the value alone does not tell the two
    // apart.
    return r.value_or(-1);
  }

  // Pinned for the lifetime of the fixture object. Tests call Advance on it to make a later write
  // show up in updated_at.
  clock::ScopedPin pin_{kOrdersNow};
  ChannelOrdersRepo repo_;
};

// One delivery: optional SQL run before it (the shop changing something in
// between), then what Apply answers.
struct Step {
  // The remaining fields after before_sql are the exact answer expected from this one delivery,
  // while the state left in the tables is checked once per case, after the last delivery.
  ChannelOrderInput in;
  std::string before_sql;
  bool duplicate = false;
  std::vector<std::string> unmatched;
  std::vector<ChannelStockMove> moves;
};

// lines, ledger, status, rank and revision describe the tables after the last step. The ledger
// accumulates over the steps: quantities of 2, 5 and then 1 leave movements of -2, -3 and +4,
// which sum to -1, the single unit still sold.
struct SequenceCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<StoredLine> lines;
  std::vector<Movement> ledger;
  std::string status;
  int64_t rank = 0;
  int64_t revision = 0;
};

// Return is derived from the sign, so a delta of 4 is a return and -3 is not. A lowered quantity
// therefore counts as a return just as a restock does.
ChannelStockMove Move(std::string item, std::string variant, std::string sku, std::string loc, int64_t delta) {
  return ChannelStockMove{std::move(item), std::move(variant), std::move(sku), std::move(loc), delta, delta > 0};
}

// The rule behind the cases is that a unit moves once, however many revisions repeat it. A
// quantity lowered from 4 to 3 with 1 unit restocked gives two separate returns of 1, first for
// the sale and then for the restock, and they are not merged into one of 2. For the untracked gift
// card the 2 units count as applied without moving, so when tracking is switched on and the
// quantity becomes 5, only 3 move.
TEST_F(ChannelOrders, RevisionSequencesLeaveTheirRowsAndMoveEachUnitOnce) {
  const std::vector<SequenceCase> cases = {
      {"a new order matched by variant id sells at the location holding most of the variant",
       {{Rev(1, {Variant("A", "tee-s", 2)}), "", false, {}, {Move("tee", "tee-s", "", "loc_wh", -2)}}},
       {{"A", "tee", "tee-s", "loc_wh", 2, 0, false}},
       {{"channel_sale", "", "tee-s", "loc_wh", -2}},
       "new", 0, 1},
      {"a variant stocked nowhere sells at the revision's location",
       {{Rev(1, {Variant("A", "tee-m", 1)}), "", false, {}, {Move("tee", "tee-m", "", "loc_main", -1)}}},
       {{"A", "tee", "tee-m", "loc_main", 1, 0, false}},
       {{"channel_sale", "", "tee-m", "loc_main", -1}},
       "new", 0, 1},
      {"the same revision delivered twice is a duplicate",
       {{Rev(1, {Line("A", "MUG", 2)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -2)}},
        {Rev(1, {Line("A", "MUG", 9)}, "shipped"), "", true, {}, {}}},
       {{"A", "mug", "", "loc_back", 2, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -2}},
       "new", 0, 1},
      {"a lower revision after a higher one is a duplicate",
       {{Rev(2, {Line("A", "MUG", 2)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -2)}},
        {Rev(1, {Line("A", "MUG", 5)}), "", true, {}, {}}},
       {{"A", "mug", "", "loc_back", 2, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -2}},
       "new", 0, 2},
      {"a quantity raised sells the difference and one lowered returns it",
       {{Rev(1, {Line("A", "MUG", 2)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -2)}},
        {Rev(2, {Line("A", "MUG", 5)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -3)}},
        {Rev(3, {Line("A", "MUG", 1)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", 4)}},
        {Rev(4, {Line("A", "MUG", 1)}), "", false, {}, {}}},
       {{"A", "mug", "", "loc_back", 1, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -2},
        {"channel_sale", "mug", "", "loc_back", -3},
        {"channel_return", "mug", "", "loc_back", 4}},
       "new", 0, 4},
      {"a refund with restock returns the restocked units once",
       {{Rev(1, {Line("A", "MUG", 3)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -3)}},
        {Rev(2, {Refund(Line("A", "MUG", 3), 2, 1)}, "partially_refunded"), "", false, {},
         {Move("mug", "", "MUG", "loc_back", 1)}},
        {Rev(3, {Refund(Line("A", "MUG", 3), 2, 1)}, "partially_refunded"), "", false, {}, {}}},
       {{"A", "mug", "", "loc_back", 3, 1, false}},
       {{"channel_sale", "mug", "", "loc_back", -3}, {"channel_return", "mug", "", "loc_back", 1}},
       "partially_refunded", 0, 3},
      {"a refund without restock moves nothing",
       {{Rev(1, {Line("A", "MUG", 3)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -3)}},
        {Rev(2, {Refund(Line("A", "MUG", 3), 2, 0)}, "refunded"), "", false, {}, {}}},
       {{"A", "mug", "", "loc_back", 3, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -3}},
       "refunded", 0, 2},
      {"a sale lowered and restocked in one revision moves the sale first, then the restock",
       {{Rev(1, {Line("A", "MUG", 4)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -4)}},
        {Rev(2, {Refund(Line("A", "MUG", 3), 1, 1)}), "", false, {},
         {Move("mug", "", "MUG", "loc_back", 1), Move("mug", "", "MUG", "loc_back", 1)}}},
       {{"A", "mug", "", "loc_back", 3, 1, false}},
       {{"channel_sale", "mug", "", "loc_back", -4},
        {"channel_return", "mug", "", "loc_back", 1},
        {"channel_return", "mug", "", "loc_back", 1}},
       "new", 0, 2},
      {"a cancel after shipping keeps the shipped rank and stays final",
       {{Rev(1, {Line("A", "MUG", 1)}, "shipped"), "", false, {}, {Move("mug", "", "MUG", "loc_back", -1)}},
        {Rev(2, {Line("A", "MUG", 1)}, "cancelled"), "", false, {}, {}},
        {Rev(3, {Line("A", "MUG", 1)}, "accepted"), "", false, {}, {}}},
       {{"A", "mug", "", "loc_back", 1, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -1}},
       "cancelled", 4, 3},
      {"fulfilment never moves back",
       {{Rev(1, {Line("A", "MUG", 1)}, "packed"), "", false, {}, {Move("mug", "", "MUG", "loc_back", -1)}},
        {Rev(2, {Line("A", "MUG", 1)}, "accepted"), "", false, {}, {}}},
       {{"A", "mug", "", "loc_back", 1, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -1}},
       "packed", 3, 2},
      {"an item with active variants stays unmatched until a revision names the variant, which moves everything",
       {{Rev(1, {ItemID("A", "tee", 2)}), "", false, {"A"}, {}},
        {Rev(2, {Line("A", "TEE", 3)}), "", false, {"A"}, {}},
        {Rev(3, {Variant("A", "tee-m", 3)}), "", false, {}, {Move("tee", "tee-m", "", "loc_main", -3)}}},
       {{"A", "tee", "tee-m", "loc_main", 3, 0, false}},
       {{"channel_sale", "", "tee-m", "loc_main", -3}},
       "new", 0, 3},
      {"SKUs stand in for unknown ids: an active variant's, then an item's, a retired item's too",
       {{Rev(1,
             {[] {
                // The variant id is unknown to the till, so the match falls through to the SKU of
                // the active variant tee-m. Lines D and E show the limit: a retired variant
                // matches neither by SKU nor by id.
                auto l = Line("A", "TEE-M", 1);
                l.CloudVariantID = "elsewhere-1";
                return l;
              }(),
              [] {
                // Here the unknown id is an item's, and the item SKU decides. Line C matches the
                // same way although its item is retired, unlike a retired variant.
                auto l = Line("B", "MUG", 1);
                l.CloudItemID = "elsewhere-2";
                return l;
              }(),
              Line("C", "OLD", 1), Line("D", "TEE-X", 1), Variant("E", "tee-x", 1)}),
         "", false, {"D", "E"},
         {Move("tee", "tee-m", "TEE-M", "loc_main", -1), Move("mug", "", "MUG", "loc_back", -1),
          Move("old", "", "OLD", "loc_main", -1)}}},
       {{"A", "tee", "tee-m", "loc_main", 1, 0, false},
        {"B", "mug", "", "loc_back", 1, 0, false},
        {"C", "old", "", "loc_main", 1, 0, false},
        {"D", "", "", "", 0, 0, true},
        {"E", "", "", "", 0, 0, true}},
       {{"channel_sale", "", "tee-m", "loc_main", -1},
        {"channel_sale", "mug", "", "loc_back", -1},
        {"channel_sale", "old", "", "loc_main", -1}},
       "new", 0, 1},
      {"an unmatched line found later moves its whole quantity then",
       {{Rev(1, {Line("A", "NEW", 2)}), "", false, {"A"}, {}},
        {Rev(2, {Line("A", "NEW", 3)}), "INSERT INTO items (id, sku, name, base_price) VALUES ('new', 'NEW', 'New', 1)",
         false, {}, {Move("new", "", "NEW", "loc_main", -3)}}},
       {{"A", "new", "", "loc_main", 3, 0, false}},
       {{"channel_sale", "new", "", "loc_main", -3}},
       "new", 0, 2},
      {"an untracked item is matched and counted but moves nothing, then only later changes move",
       {{Rev(1, {Line("A", "GIFT", 2)}), "", false, {}, {}},
        {Rev(2, {Line("A", "GIFT", 5)}), "UPDATE items SET stock_untracked = 0 WHERE id = 'gift'", false, {},
         {Move("gift", "", "GIFT", "loc_main", -3)}}},
       {{"A", "gift", "", "loc_main", 5, 0, false}},
       {{"channel_sale", "gift", "", "loc_main", -3}},
       "new", 0, 2},
      {"a line's location stays, and returns go back to it after it is retired",
       {{Rev(1, {Line("A", "MUG", 3)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -3)}},
        {Rev(2, {Line("A", "MUG", 1)}),
         "UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_back'", false, {},
         {Move("mug", "", "MUG", "loc_back", 2)}}},
       {{"A", "mug", "", "loc_back", 1, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -3}, {"channel_return", "mug", "", "loc_back", 2}},
       "new", 0, 2},
      {"a line keeps the item its stock moved for when its SKU moves to another item",
       {{Rev(1, {Line("A", "MUG", 2)}), "", false, {}, {Move("mug", "", "MUG", "loc_back", -2)}},
        {Rev(2, {Line("A", "MUG", 1)}),
         "UPDATE items SET sku = 'MUG' || '-old' WHERE id = 'mug'", false, {}, {Move("mug", "", "MUG", "loc_back", 1)}}},
       {{"A", "mug", "", "loc_back", 1, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -2}, {"channel_return", "mug", "", "loc_back", 1}},
       "new", 0, 2},
      {"a line missing from a newer revision keeps its row and moves nothing",
       {{Rev(1, {Line("A", "MUG", 1), Line("B", "GIFT", 1)}), "", false, {},
         {Move("mug", "", "MUG", "loc_back", -1)}},
        {Rev(2, {Line("B", "GIFT", 1)}), "", false, {}, {}}},
       {{"A", "mug", "", "loc_back", 1, 0, false}, {"B", "gift", "", "", 1, 0, false}},
       {{"channel_sale", "mug", "", "loc_back", -1}},
       "new", 0, 2},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own database. The cases share one external order id, so on a common
    // database the first revision of the second case would be taken for a duplicate of an order
    // left by the first.
    auto fx = dbtest::FreshDB::MustMake();
    std::swap(fx_, fx);
    // The swapped-in database has no catalogue yet, so it is seeded again before the first
    // delivery.
    SetUp();
    std::string order_id;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(fmt::format("delivery {}", i + 1));
      // Must run before Apply, because the step describes a change the shop made between two
      // deliveries, such as retiring a location or renaming a SKU.
      if (!s.before_sql.empty()) Exec(s.before_sql);
      auto r = repo_.Apply(ctx_, DB(), s.in);
      // A failed assertion here ends the whole test, so the cases after it do not run.
      ASSERT_TRUE(r) << r.error();
      // The first delivery fixes the id, and later ones, duplicates included, must answer with the
      // same one.
      if (i == 0) order_id = r->OrderID;
      EXPECT_EQ(r->OrderID, order_id);
      EXPECT_EQ(r->Duplicate, s.duplicate);
      // A line that still has no match is reported again by each applied revision, whereas a
      // duplicate reports none.
      EXPECT_EQ(r->Unmatched, s.unmatched);
      EXPECT_EQ(r->Moves, s.moves);
    }
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(Ledger(), c.ledger);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_orders"), 1);
    EXPECT_EQ(Text("SELECT status FROM channel_orders"), c.status);
    // The rank outlives the status that set it: an order shipped and then cancelled still has rank
    // 4.
    EXPECT_EQ(Count("SELECT fulfilment_rank FROM channel_orders"), c.rank);
    EXPECT_EQ(Count("SELECT revision FROM channel_orders"), c.revision);
    // Every movement carries the stock writer's audit row and the order's
    // reason; the order itself writes none.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'inventory' "
                    "AND json_extract(data_json, '$.reason') = 'channel order 1001'"),
              static_cast<int64_t>(c.ledger.size()));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type <> 'inventory'"), 0);
  }
}

TEST_F(ChannelOrders, ADuplicateWritesNothingAtAll) {
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), Rev(3, {Line("A", "MUG", 2)})));
  const std::string before = Text("SELECT revision || status || updated_at || last_directive_id FROM channel_orders");
  // Moves the clock so that rewriting the row, even with equal values, would change updated_at and
  // be caught by the text comparison below.
  pin_.Advance(std::chrono::hours(1));
  // Repeats revision 3 but differs in quantity, lines, status and directive, which shows that the
  // revision number alone decides what a duplicate is.
  auto again = Rev(3, {Line("A", "MUG", 7), Line("B", "GIFT", 1)}, "shipped");
  again.DirectiveID = "dir-other";
  auto r = repo_.Apply(ctx_, DB(), again);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->Duplicate);
  EXPECT_TRUE(r->Moves.empty());
  EXPECT_EQ(Text("SELECT revision || status || updated_at || last_directive_id FROM channel_orders"), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_order_lines"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 1);
  // 5 in stock less the 2 of the first delivery; the 7 of the repeat must not count.
  EXPECT_EQ(OnHand("loc_back", "mug", ""), 3);
}

TEST_F(ChannelOrders, ARevisionThatChangesNoLineWritesOnlyTheOrderRow) {
  // One line of each kind: an item, a variant, an untracked item and an unmatched line. Each must
  // be recognised as unchanged in its own way, since only some of them have a location or have
  // moved stock.
  const auto lines = std::vector<ChannelOrderLineInput>{Line("A", "MUG", 2), Variant("B", "tee-s", 1),
                                                        Line("C", "GIFT", 1), Line("D", "NONE", 1)};
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), Rev(1, lines)));
  Exec("CREATE TABLE line_writes (n INTEGER)");
  // The trigger fires on updates only and is created after the first Apply, so the count covers
  // just what later revisions rewrite in existing lines.
  Exec("CREATE TRIGGER count_line_writes AFTER UPDATE ON channel_order_lines "
       "BEGIN INSERT INTO line_writes VALUES (1); END");
  auto r = repo_.Apply(ctx_, DB(), Rev(2, lines, "accepted"));
  ASSERT_TRUE(r) << r.error();
  // The line is still reported although its row was not written again.
  EXPECT_EQ(r->Unmatched, std::vector<std::string>{"D"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM line_writes"), 0);
  EXPECT_EQ(Text("SELECT status || revision FROM channel_orders"), "accepted2");
  // Copies the lines and changes one name, so exactly one update is expected, and it must be the
  // one for line C.
  auto changed = lines;
  changed[2].Name = "Gift card 2";
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), Rev(3, changed)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM line_writes"), 1);
  EXPECT_EQ(Text("SELECT name FROM channel_order_lines WHERE line_id = 'C'"), "Gift card 2");
}

TEST_F(ChannelOrders, TheOrderRowKeepsItsFirstValuesAndTakesTheNewestRevision) {
  // The empty status is deliberate: it has to be stored as "new".
  auto first = Rev(1, {Line("A", "MUG", 1)}, "");
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), first));
  EXPECT_EQ(Text("SELECT status FROM channel_orders"), "new");
  EXPECT_EQ(Text("SELECT created_at FROM channel_orders"), "2026-05-04T09:30:00Z");
  // Separates the two timestamps: created_at must stay at 09:30 while updated_at becomes 09:35.
  pin_.Advance(std::chrono::minutes(5));
  auto next = Rev(2, {Line("A", "MUG", 1)}, "accepted");
  // This field and the two below it carry values that must be ignored, because an order keeps the
  // plugin key, placed_at and currency of its first revision. The fields set after them must be
  // taken over.
  next.PluginKey = "other";
  next.PlacedAt = "2030-01-01T00:00:00Z";
  next.Currency = "USD";
  next.OrderNumber = "1001-B";
  next.PaymentState = "paid";
  next.Total = 9900;
  next.RefundTotal = 100;
  next.TotalMismatch = true;
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), next));
  EXPECT_EQ(Text("SELECT plugin_key || '|' || placed_at || '|' || currency || '|' || created_at FROM channel_orders"),
            "webshop|2026-05-04T08:00:00Z|EUR|2026-05-04T09:30:00Z");
  EXPECT_EQ(Text("SELECT order_number || '|' || status || '|' || payment_state || '|' || total_minor || '|' || "
                 "refund_total_minor || '|' || total_mismatch || '|' || last_directive_id || '|' || updated_at "
                 "FROM channel_orders"),
            "1001-B|accepted|paid|9900|100|1|dir-2|2026-05-04T09:35:00Z");
  // A first revision that is cancelled has no rank.
  auto cancelled = Rev(1, {Line("A", "MUG", 1)}, "cancelled");
  // A different external id makes this a second order. Under the first id, revision 1 would be
  // below the stored 2 and come back as a duplicate.
  cancelled.ExternalOrderID = "ext-2";
  ASSERT_TRUE(repo_.Apply(ctx_, DB(), cancelled));
  EXPECT_EQ(Count("SELECT fulfilment_rank FROM channel_orders WHERE external_order_id = 'ext-2'"), 0);
}

TEST_F(ChannelOrders, StockTakenBelowZeroIsReportedOnlyWhenASaleTookIt) {
  // The mug line takes 7 from the 5 at loc_back and ends at -2; the 2 at loc_main are not drawn
  // on. tee-s goes from 3 to 2, so it must not be reported.
  auto r = repo_.Apply(ctx_, DB(), Rev(1, {Line("A", "MUG", 7), Line("B", "TEE-S", 1)}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->NegativeStock.size(), 1u);
  EXPECT_EQ(r->NegativeStock[0].LineID, "A");
  EXPECT_EQ(r->NegativeStock[0].SKU, "MUG");
  EXPECT_EQ(r->NegativeStock[0].Name, "line A");
  EXPECT_EQ(r->NegativeStock[0].ItemID, "mug");
  EXPECT_EQ(r->NegativeStock[0].OnHand, -2);
  EXPECT_EQ(OnHand("loc_back", "mug", ""), -2);
  EXPECT_EQ(OnHand("loc_wh", "", "tee-s"), 2);
  // Still below zero after a return: nothing to report.
  r = repo_.Apply(ctx_, DB(), Rev(2, {Refund(Line("A", "MUG", 7), 1, 1), Line("B", "TEE-S", 1)}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->NegativeStock.empty());
  EXPECT_EQ(OnHand("loc_back", "mug", ""), -1);
}

TEST_F(ChannelOrders, BadRevisionsAreRefusedBeforeAnythingIsWritten) {
  // message is compared as the whole error text, and change spoils one aspect of an otherwise
  // valid revision.
  struct Case {
    std::string message;
    std::function<void(ChannelOrderInput&)> change;
  };
  const std::vector<Case> cases = {
      {"channel order: directive id required", [](auto& in) { in.DirectiveID = " \t"; }},
      {"channel order: connection id required", [](auto& in) { in.ConnectionID = ""; }},
      {"channel order: external order id required", [](auto& in) { in.ExternalOrderID = "\n"; }},
      {"channel order: revision must be at least 1", [](auto& in) { in.Revision = 0; }},
      {"channel order: stock location required", [](auto& in) { in.LocationID = ""; }},
      {"channel order: at least one line required", [](auto& in) { in.Lines.clear(); }},
      {"channel order: too many lines",
       [](auto& in) {
         in.Lines.clear();
         // The <= is intended: it builds kMaxChannelOrderLines + 1 lines, one above the limit.
         for (size_t i = 0; i <= kMaxChannelOrderLines; ++i) in.Lines.push_back(Line(fmt::format("L{}", i), "MUG", 1));
       }},
      {"channel order: line id required", [](auto& in) { in.Lines[1].LineID = " "; }},
      {"channel order: line B quantity must be above zero", [](auto& in) { in.Lines[1].Qty = 0; }},
      {"channel order: line B quantity out of range", [](auto& in) { in.Lines[1].Qty = kMaxChannelQuantity + 1; }},
      {"channel order: line B amount out of range",
       [](auto& in) {
         // Three is the smallest quantity that overflows at this price: twice INT64_MAX / 2 is
         // INT64_MAX - 1 and still fits.
         in.Lines[1].Qty = 3;
         in.Lines[1].UnitPrice = INT64_MAX / 2;
       }},
      {"channel order: line B refunded quantity out of range", [](auto& in) { in.Lines[1].RefundedQuantity = 3; }},
      {"channel order: line B refunded quantity out of range", [](auto& in) { in.Lines[1].RefundedQuantity = -1; }},
      {"channel order: line B restocked quantity out of range",
       [](auto& in) {
         // One refunded unit of two is valid, so the refund check passes and the restocked 2,
         // being more than the refunded 1, is what gets refused.
         in.Lines[1].RefundedQuantity = 1;
         in.Lines[1].RestockedQuantity = 2;
       }},
      {"channel order: line B restocked quantity out of range", [](auto& in) { in.Lines[1].RestockedQuantity = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Built anew for each case so that changes do not add up. Line A stays valid in the per-line
    // cases, which shows that the message names the offending line and not simply the first.
    ChannelOrderInput in = Rev(1, {Line("A", "MUG", 1), Line("B", "MUG", 2)});
    c.change(in);
    auto r = repo_.Apply(ctx_, DB(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(Is(r.error(), ErrInvalidChannelOrder));
    // The cases share one database, so a row left by any earlier case would fail this check too.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_orders"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);
  }
  // The largest quantity that stays exact in the ledger is taken.
  auto in = Rev(1, {Line("A", "MUG", kMaxChannelQuantity)});
  // The default price of 1250 times 2^53 does not fit 64 bits and would be refused as an amount,
  // hiding the quantity limit tested here.
  in.Lines[0].UnitPrice = 1;
  auto r = repo_.Apply(ctx_, DB(), in);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->Moves.size(), 1u);
  EXPECT_EQ(r->Moves[0].Delta, -kMaxChannelQuantity);
  EXPECT_EQ(Count("SELECT CAST(quantity AS INTEGER) FROM stock_movements"), -kMaxChannelQuantity);
}

TEST_F(ChannelOrders, AFailureHalfWayLeavesNothingOfTheRevision) {
  // The second line's movement names a location that does not exist.
  Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('pen', 'PEN', 'Pen', 100)");
  // The mug is stocked, so line A uses loc_back and its part can be carried out. The pen is
  // stocked nowhere and falls back to the revision's location, so the failure comes only after
  // work has been done that must be undone.
  auto in = Rev(1, {Line("A", "MUG", 1), Line("B", "PEN", 1)});
  in.LocationID = "nowhere";
  auto r = repo_.Apply(ctx_, DB(), in);
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_orders"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_order_lines"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);
  // The full 5 shows that the balance is restored along with the order, line and movement rows.
  EXPECT_EQ(OnHand("loc_back", "mug", ""), 5);

  // Inside a caller's transaction: the revision goes, the caller's work stays.
  auto st = db::WithTx(ctx_, DB(), [&](db::Tx& tx) -> Status {
    // Stands for the caller's own work, written before the failing revision in the same
    // transaction.
    if (auto w = tx.Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('k', 'v')"); !w) return Fail(w.error());
    auto failed = repo_.Apply(ctx_, tx, in);
    EXPECT_FALSE(failed);
    // Apply's error is deliberately not passed on: the outer transaction is to commit, which shows
    // that only the revision's part was undone.
    return Ok();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'k'"), "v");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_orders"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);
}

// Tests the rule on its own, without a database. A status with no rank, such as
// "partially_refunded", leaves the stored rank in force: at rank 3 an incoming "shipped" (4)
// replaces it, while "packed" (3) does not, because the rank must really rise.
TEST(NextChannelStatus, FulfilmentNeverGoesBackAndCancelledAndRefundedAreFinal) {
  struct Case {
    std::string stored;
    int64_t rank;
    std::string incoming;
    channelStatus want;
  };
  const std::vector<Case> cases = {
      {"accepted", 1, "shipped", {"shipped", 4}},
      {"packed", 3, "accepted", {"packed", 3}},
      {"shipped", 4, "partially_refunded", {"partially_refunded", 4}},
      {"partially_refunded", 3, "shipped", {"shipped", 4}},
      {"partially_refunded", 3, "packed", {"partially_refunded", 3}},
      {"partially_refunded", 2, "accepted", {"partially_refunded", 2}},
      {"partially_refunded", 4, "refunded", {"refunded", 4}},
      {"accepted", 1, "cancelled", {"cancelled", 1}},
      {"cancelled", 0, "accepted", {"cancelled", 0}},
      {"refunded", 2, "shipped", {"refunded", 2}},
      {"shipped", 4, "packed", {"shipped", 4}},
      {"on_hold", 2, "accepted", {"accepted", 2}},
      // A stored rank below the stored status's own is raised to it.
      {"packed", 0, "partially_refunded", {"partially_refunded", 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " -> " + c.incoming);
    // The two statuses come first in the call and the rank last, unlike the field order of Case.
    EXPECT_EQ(nextChannelStatus(c.stored, c.incoming, c.rank), c.want);
  }
}

TEST_F(ChannelOrders, ListReadsTheNewestOrdersWithTheirQueueState) {
  // 600 rows exceed the largest limit of 500, so the sizes below come from the limit and not from
  // a lack of rows. They share one placed_at, which leaves created_at to order them; it is
  // zero-padded because it sorts as text. Row 600 gets 00:10:00 and is the newest.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO channel_orders (id, connection_id, plugin_key, external_order_id, revision, placed_at, "
       "created_at, updated_at) SELECT 'o-' || i, 'c', 'p', 'e-' || i, 1, "
       "'2026-01-01T00:00:00Z', printf('2026-01-01T00:%02d:%02dZ', i / 60, i % 60), '' FROM n");
  // Limits outside 1 to 500 fall back to 100 and are not clamped, so 1000 gives 100 rows, not 500.
  for (auto [limit, want] : std::vector<std::pair<int, size_t>>{{0, 100}, {-1, 100}, {1000, 100}, {1, 1}, {500, 500}}) {
    auto list = repo_.List(ctx_, DB(), limit);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), want) << "limit " << limit;
  }
  auto r = repo_.Apply(ctx_, DB(), Rev(1, {Line("A", "MUG", 1), Line("B", "NONE", 1)}));
  ASSERT_TRUE(r) << r.error();
  ChannelOrderActionsRepo actions;
  auto a = actions.Enqueue(ctx_, DB(), r->OrderID, "accept", "u1", std::nullopt, std::nullopt, kOrdersNow);
  ASSERT_TRUE(a) << a.error();
  auto list = repo_.List(ctx_, DB(), 2);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // Placed later than the others: first.
  const ChannelOrder& o = list->front();
  EXPECT_EQ(o.ID, r->OrderID);
  // Counts both lines, the unmatched one included, even though the list leaves Lines empty.
  EXPECT_EQ(o.LineCount, 2);
  EXPECT_TRUE(o.Lines.empty());
  EXPECT_EQ(o.PendingAction, "accept");
  EXPECT_FALSE(o.RefusedAction);
  EXPECT_EQ(list->back().ID, "o-600");
  // Refusing the action takes it out of the pending state, so PendingAction becomes empty and the
  // order shows RefusedAction instead.
  ASSERT_TRUE(actions.AnswerRefused(ctx_, DB(), a->ActionID, "not_allowed"));
  list = repo_.List(ctx_, DB(), 1);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->front().PendingAction, "");
  EXPECT_TRUE(list->front().RefusedAction);
}

TEST_F(ChannelOrders, GetReadsOneOrderWithItsLinesInOrder) {
  // An unknown id is a successful read with no value, not an error, so callers have to check both
  // levels.
  auto none = repo_.Get(ctx_, DB(), "missing");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  auto a = Line("A", "MUG", 2);
  a.Discount = 100;
  a.TaxBP = 2000;
  a.TaxIncluded = true;
  auto b = Refund(Variant("B", "tee-s", 3), 1, 1);
  b.UnitPrice = 999;
  auto r = repo_.Apply(ctx_, DB(), Rev(1, {a, b, Line("C", "NONE", 1)}, "accepted"));
  ASSERT_TRUE(r) << r.error();
  auto got = repo_.Get(ctx_, DB(), r->OrderID);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  const ChannelOrder& o = **got;
  EXPECT_EQ(o.Status, "accepted");
  EXPECT_EQ(o.FulfilmentRank, 1);
  EXPECT_EQ(o.Revision, 1);
  // The total is what the channel sent; it is not recomputed from the lines, which add up to a
  // different amount here.
  EXPECT_EQ(o.Total, 2500);
  EXPECT_EQ(o.LineCount, 3);
  ASSERT_EQ(o.Lines.size(), 3u);
  EXPECT_EQ(o.Lines[0].LineID, "A");
  EXPECT_EQ(o.Lines[0].ItemID, "mug");
  EXPECT_EQ(o.Lines[0].VariantID, "");
  EXPECT_TRUE(o.Lines[0].TaxIncluded);
  EXPECT_EQ(o.Lines[0].TaxBP, 2000);
  EXPECT_EQ(o.Lines[1].VariantID, "tee-s");
  EXPECT_EQ(o.Lines[1].RefundedQuantity, 1);
  EXPECT_EQ(o.Lines[1].RestockedQuantity, 1);
  EXPECT_TRUE(o.Lines[2].Unmatched);
  EXPECT_EQ(o.Lines[2].ItemID, "");
  EXPECT_EQ(o.LineDiscountTotal().value(), 100);
  // 2500 + 2997 + 1250 = 6747. The refunded unit of line B and the discount of line A are not
  // deducted, and the unmatched line C counts in full.
  EXPECT_EQ(o.ItemsSubtotal().value(), 2 * 1250 + 3 * 999 + 1250);
}

// Each product fits on its own, so it is the addition, INT64_MAX + 1, that must be caught.
TEST(ChannelOrderAmounts, SumsThatDoNotFitAreRefusedNotWrapped) {
  ChannelOrder o;
  o.Lines.resize(2);
  o.Lines[0].Qty = 1;
  o.Lines[0].UnitPrice = INT64_MAX;
  o.Lines[0].Discount = INT64_MAX;
  o.Lines[1].Qty = 1;
  o.Lines[1].UnitPrice = 1;
  o.Lines[1].Discount = 1;
  auto sub = o.ItemsSubtotal();
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "channel order: items subtotal out of range");
  auto disc = o.LineDiscountTotal();
  ASSERT_FALSE(disc);
  EXPECT_EQ(disc.error().message(), "channel order: line discount total out of range");
  // With -1 in place of 1 the same sums fit again, which shows that negative amounts are added
  // normally and that a large first term alone is no error.
  o.Lines[1].UnitPrice = -1;
  o.Lines[1].Discount = -1;
  EXPECT_EQ(o.ItemsSubtotal().value(), INT64_MAX - 1);
  EXPECT_EQ(o.LineDiscountTotal().value(), INT64_MAX - 1);
}

}  // namespace
}  // namespace cv::channelorders
