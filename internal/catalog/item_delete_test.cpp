/*
 * Tests the deletion of items and the list of sold items against a test database. The fixture
 * seeds the location, reset batch and sales that later rows point to. One table-driven test books
 * references case by case and expects the matching refusal with the database unchanged; another
 * follows a successful delete through detaching, note and audit fields. The remaining tests cover
 * the live basket guard, on the pool and inside a caller's transaction, and EverSoldItemIDs.
 */
#include "internal/catalog/item_delete.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

// Fixture whose helpers write rows by plain SQL, so a test can set up states, such as archived
// lines, without the code that would make them.
class DeleteUnusedItem : public CatalogTest {
 protected:
  // Also called by hand in the first test, once per case, to seed the new database made there.
  void SetUp() override {
    Exec("INSERT INTO stock_locations (id, name) VALUES ('loc_main', 'Main') ON CONFLICT DO NOTHING");
    Exec("INSERT INTO reset_batches (id, created_at) VALUES ('rb1', '2026-01-01')");
    for (int i = 1; i <= 3; ++i) {
      Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES (?, ?, 0, 0)", fmt::format("s{}", i),
           fmt::format("R{}", i));
    }
  }
  // The guard is shared by the whole process and a test's lambda captures its locals by reference,
  // so it must not outlive the test.
  void TearDown() override { SetLiveBasketGuard({}); }
  // Writes one line of quantity 1, with a blank item or variant stored as NULL; archived picks the
  // other table and adds its reset_batch_id.
  void SaleLine(std::string_view sale, std::string_view item, std::string_view variant, bool archived = false) {
    // Kept across calls, so ids and line numbers do not clash even for two lines of one sale.
    static int n = 0;
    ++n;
    Exec(fmt::format("INSERT INTO {} (id, sale_id, line_no, name_snapshot, quantity, unit_price, tax_rate_bp, "
                     "tax_amount, total_before_tax, total_after_tax, item_id, variant_id{}) "
                     "VALUES (?, ?, ?, 'x', 1, 1, 0, 0, 1, 1, ?, ?{})",
                     archived ? "sale_lines_archive" : "sale_lines", archived ? ", reset_batch_id" : "",
                     archived ? ", 'rb1'" : ""),
         fmt::format("l{}", n), sale, n, nullIfBlank(item), nullIfBlank(variant));
  }
  static std::optional<std::string> nullIfBlank(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
  }
  Result<ItemDeleteResult> Delete(db::Querier& q, std::string_view id) {
    return ItemDeleteRepo().DeleteUnusedItem(ctx_, q, id);
  }
};

// Each case is booked on a fresh item with one variant; the outcome is judged by reason, message
// and an unchanged database.
TEST_F(DeleteUnusedItem, RefusesWithTheFirstReasonAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& item, const std::string& variant)> book;
    std::string reason, message;
  } cases[] = {
      {"sold once", [&](auto& it, auto&) { SaleLine("s1", it, ""); }, "sold", "sold once — deactivate it instead"},
      {"three sales, two lines in one",
       [&](auto& it, auto&) {
         SaleLine("s1", it, ""), SaleLine("s1", it, ""), SaleLine("s2", it, ""), SaleLine("s3", it, "");
       },
       "sold", "sold 3 times — deactivate it instead"},
      {"sold through a variant and in archived lines",
       [&](auto& it, auto& v) { SaleLine("s1", "", v), SaleLine("s2", it, "", true), SaleLine("s3", "", v, true); },
       "sold", "sold 3 times — deactivate it instead"},
      {"a non-zero movement",
       [&](auto&, auto& v) {
         // Names the variant alone, so the check has to reach it through item_variants.
         Exec("INSERT INTO stock_movements (id, variant_id, location_id, type, quantity) VALUES ('m', ?, 'loc_main', "
              "'adjust', -1)",
              v);
       },
       "stock_history", "it has stock history — deactivate it instead"},
      {"an archived movement of zero",
       [&](auto& it, auto&) {
         // A movement of zero refuses here because it is archived; the next test deletes an item
         // with a live one.
         Exec("INSERT INTO stock_movements_archive (id, item_id, location_id, type, quantity, created_at, "
              "reset_batch_id) VALUES ('m', ?, 'loc_main', 'adjust', 0, '2026-01-01', 'rb1')",
              it);
       },
       "stock_history", "it has stock history — deactivate it instead"},
      {"archived shrinkage",
       [&](auto& it, auto&) {
         Exec("INSERT INTO shrinkage_events_archive (id, reason_category, item_id, item_name, quantity, "
              "unit_price_minor, extended_value_minor, created_at, reset_batch_id) "
              "VALUES ('e', 'void', ?, 'x', 1, 1, 1, '2026-01-01', 'rb1')",
              it);
       },
       "archived_shrinkage",
       "its voids, comps or wastes sit in an archived reset that can still be restored — deactivate it instead"},
      {"archived ID check",
       [&](auto& it, auto&) {
         Exec("INSERT INTO age_verifications_archive (id, item_id, item_name, outcome, created_at, reset_batch_id) "
              "VALUES ('a', ?, 'x', 'accepted', '2026-01-01', 'rb1')",
              it);
       },
       "archived_age_check", "its ID checks sit in an archived reset that can still be restored — deactivate it instead"},
      {"quick button before held sale",
       [&](auto& it, auto&) {
         Exec("INSERT INTO shortcut_buttons (barcode, item_id, label) VALUES ('QB', ?, 'x')", it);
         // Both references exist, and quick_button wins since it stands before open_basket in
         // kChecks. fmt turns the doubled braces into single ones, giving
         // {"lines":[{"item_id":"..."}]}, the form without spaces that the LIKE pattern looks for.
         Exec("INSERT INTO held_sales (id, payload) VALUES ('h', ?)", fmt::format(R"({{"lines":[{{"item_id":"{}"}}]}})", it));
       },
       "quick_button", "it is on a quick button — deactivate it instead"},
      {"archived held sale naming a variant",
       [&](auto&, auto& v) {
         Exec("INSERT INTO held_sales_archive (id, payload, created_at, reset_batch_id) VALUES ('h', ?, '2026', 'rb1')",
              fmt::format(R"({{"lines":[{{"variant_id":"{}"}}]}})", v));
       },
       "open_basket", "it is in an open basket — deactivate it instead"},
      {"gift-voucher item while a voucher is open",
       [&](auto& it, auto&) {
         Exec("UPDATE items SET item_type = 'gift_voucher' WHERE id = ?", it);
         // One redeemed and one active voucher: the active one is enough, though neither row names
         // the item.
         Exec("INSERT INTO vouchers (id, status) VALUES ('v1', 'redeemed'), ('v2', 'active')");
       },
       "open_vouchers", "the shop has open gift vouchers — deactivate it instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case keeps references of an earlier case out of the checks and lets ids
    // such as s1 be used again; SetUp must follow to seed it.
    fx_ = dbtest::FreshDB::MustMake();
    SetUp();
    const std::string item = MustCreate(Item("Cola"));
    const std::string variant = MustVariant(item, "Can");
    c.book(item, variant);
    // Taken after booking, so that the comparison below covers the deletion attempt alone.
    const std::string before = AllRows();
    auto r = Delete(DB(), item);
    ASSERT_FALSE(r);
    const auto* in_use = As<ItemInUseError>(r.error());
    ASSERT_NE(in_use, nullptr) << r.error();
    EXPECT_EQ(in_use->Reason, c.reason);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(ChangedSince(before), "");
  }
}

TEST_F(DeleteUnusedItem, DetachesLiveHistoryAndDeletesTheRest) {
  const std::string item = MustCreate(Item("Cola"));
  const std::string variant = MustVariant(item, "Can");
  Exec("INSERT INTO stock_movements (id, item_id, location_id, type, quantity) VALUES ('m0', ?, 'loc_main', 'count', 0)",
       item);
  // The second event has no item from the start: it must not be counted in Wastes, and together
  // with the detached e1 it makes up the 2 in the later count of events without an item.
  Exec("INSERT INTO shrinkage_events (id, reason_category, item_id, item_name, quantity, unit_price_minor, "
       "extended_value_minor, created_at) VALUES ('e1', 'void', ?1, 'Cola', 1, 1, 1, '2026'), "
       "('other', 'waste', NULL, 'Tea', 1, 1, 1, '2026')",
       item);
  Exec("INSERT INTO age_verifications (id, item_id, item_name, outcome, created_at) VALUES "
       "('a1', ?1, 'Cola', 'accepted', '2026'), ('a2', ?1, 'Cola', 'refused', '2026')",
       item);
  Exec("INSERT INTO vouchers (id, status) VALUES ('v', 'active')");  // not a voucher item: no matter
  ASSERT_TRUE(repo_.AppendPriceHistoryItem(ctx_, DB(), item, 120, Time{}));
  Exec("INSERT INTO item_barcodes (barcode, item_id) VALUES ('123', ?)", item);

  // The spaces check that the id is trimmed before the lookup.
  auto r = Delete(DB(), " " + item + " ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ItemDeleteResult{"Cola", false, 1, 0, 0, 2}));
  EXPECT_EQ(r->DetachedNote(), "item deleted with 1 void, 2 ID checks");
  nlohmann::json details = nlohmann::json::object();
  r->AddDetachedToAudit(details);
  // comps and wastes are 0 and therefore absent.
  EXPECT_EQ(details, nlohmann::json::parse(R"({"voids":1,"id_checks":2,"note":"item deleted with 1 void, 2 ID checks"})"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants WHERE id = ?", variant), 0);
  EXPECT_EQ(Int("SELECT (SELECT COUNT(*) FROM stock_movements) + (SELECT COUNT(*) FROM inventory) + "
                "(SELECT COUNT(*) FROM price_history) + (SELECT COUNT(*) FROM item_barcodes)"),
            0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM shrinkage_events WHERE item_id IS NULL"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM age_verifications WHERE item_id IS NULL"), 2);

  auto again = Delete(DB(), item);
  ASSERT_TRUE(again) << again.error();
  // Name stays empty, as it is set only after the item was found.
  EXPECT_EQ(*again, (ItemDeleteResult{.AlreadyDeleted = true}));
  nlohmann::json none = nlohmann::json::object();
  again->AddDetachedToAudit(none);
  EXPECT_TRUE(none.empty());

  auto blank = Delete(DB(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "missing id");
}

TEST_F(DeleteUnusedItem, ItemInALiveBasketIsRefusedOnEveryPath) {
  const std::string item = MustCreate(Item("Cola"));
  const std::string variant = MustVariant(item, "Can");
  // Answers true only for this item with exactly its one variant, so a refusal also proves that
  // the variants were collected and passed on.
  SetLiveBasketGuard([&](const Context&, std::string_view id, std::span<const std::string> variants) -> Result<bool> {
    return id == item && variants.size() == 1 && variants[0] == variant;
  });
  auto own = Delete(DB(), item);
  ASSERT_FALSE(own);
  ASSERT_NE(As<ItemInUseError>(own.error()), nullptr);
  EXPECT_EQ(As<ItemInUseError>(own.error())->Reason, "open_basket");

  // The catalogue pull deletes inside its own transaction.
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  auto pulled = Delete(*tx, item);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(As<ItemInUseError>(pulled.error())->Reason, "open_basket");
  // The refusal leaves the caller's transaction usable: it still commits, with the item in place.
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items"), 1);

  // With the guard gone the same delete succeeds, so the basket was the one obstacle.
  SetLiveBasketGuard({});
  auto tx2 = DB().Begin(ctx_);
  ASSERT_TRUE(tx2);
  ASSERT_TRUE(Delete(*tx2, item));
  ASSERT_TRUE(tx2->Commit());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items"), 0);
}

TEST_F(DeleteUnusedItem, EverSoldCountsVariantsAndArchivedLines) {
  const std::string a = MustCreate(Item("A"));
  const std::string b = MustCreate(Item("B"));
  const std::string c = MustCreate(Item("C"));
  // Has no sale line and must be missing from the set.
  MustCreate(Item("Never"));
  const std::string bv = MustVariant(b, "Big");
  SaleLine("s1", a, "");
  // The line has no item_id, so b can be found through its variant alone.
  SaleLine("s1", "", bv);
  SaleLine("s2", c, "", true);
  auto ids = ItemDeleteRepo().EverSoldItemIDs(ctx_, DB());
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::set<std::string>{a, b, c}));
}

}  // namespace
}  // namespace cv::catalog
