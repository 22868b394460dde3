/*
 * Covers what synchronising callers rely on: the comparison view of an item, the owner look-ups,
 * updates inside a transaction they hold, savepoints and edit stamps. The transaction tests pass
 * the open transaction to the repository, commit it themselves and then read the result back from
 * the database. The stamp tests mix fixed times written by SQL with stamps the store makes itself.
 * Names, barcodes and sort orders are picked so that a wrong tie-break or a loose comparison
 * changes the result.
 */
#include "internal/catalog/sync_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/errors.h"
#include "internal/db/savepoint.h"

namespace cv::catalog {
namespace {

class CatalogSyncState : public CatalogTest {};

TEST_F(CatalogSyncState, ItemViewAndOwners) {
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('tc-gone', 'Gone', 500)");
  ItemInput in = Item("Bread", 250);
  in.SKU = "BRD-1";
  in.TaxCodeID = "tc-gone";
  std::string bread = MustCreate(in);
  std::string big = MustVariant(bread, "Big");
  // B-200 is primary but sorts after A-100, so the expected list holds only if the primary flag
  // comes before the text.
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('B-200', ?1, 1), ('A-100', ?1, 0)", bread);
  Exec("INSERT INTO variant_barcodes (barcode, variant_id) VALUES ('V-300', ?)", big);

  auto s = repo_.SyncItemState(ctx_, DB(), bread);
  ASSERT_TRUE(s && *s) << (s ? "no row" : s.error().message());
  EXPECT_TRUE((*s)->HasTax);
  EXPECT_EQ((*s)->TaxRateBP, 500);
  EXPECT_EQ((*s)->Barcodes, (std::vector<std::string>{"B-200", "A-100"}));
  EXPECT_EQ((*s)->SKU, "BRD-1");

  // A tax code whose row went keeps its id but counts as no tax.
  Exec("PRAGMA foreign_keys = OFF");
  // With foreign keys enforced, the item's reference would stand in the way of leaving the id
  // dangling. Enforcement is switched back on straight after, so that it holds for the rest of the
  // test.
  Exec("DELETE FROM tax_codes WHERE id = 'tc-gone'");
  Exec("PRAGMA foreign_keys = ON");
  s = repo_.SyncItemState(ctx_, DB(), bread);
  ASSERT_TRUE(s && *s);
  EXPECT_FALSE((*s)->HasTax);
  EXPECT_EQ((*s)->TaxRateBP, 0);
  EXPECT_EQ((*s)->TaxCodeID, "tc-gone");
  // The call succeeds and holds an empty optional; value() would not get that far on an error.
  EXPECT_FALSE(repo_.SyncItemState(ctx_, DB(), "nope").value());

  // The code belongs to the variant Big, yet the owner reported is the item above it.
  EXPECT_EQ(repo_.SyncBarcodeOwner(ctx_, DB(), "V-300").value(), bread);
  EXPECT_EQ(repo_.SyncBarcodeOwner(ctx_, DB(), "A-100").value(), bread);
  EXPECT_FALSE(repo_.SyncBarcodeOwner(ctx_, DB(), "none").value());
  EXPECT_EQ(repo_.SyncSKUOwner(ctx_, DB(), "BRD-1").value(), bread);
  // Differs from the stored SKU only in case, and that is enough not to match.
  EXPECT_FALSE(repo_.SyncSKUOwner(ctx_, DB(), "brd-1").value());
}

TEST_F(CatalogSyncState, UpdateInTheCallersTransaction) {
  std::string soup = MustCreate(Item("Soup", 300));
  std::string cup = MustVariant(soup, "Cup");
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  // Read through the transaction, so the read and the update work on the same state.
  auto got = repo_.GetItemTx(ctx_, *tx, soup);
  ASSERT_TRUE(got && *got);
  ItemInput next = **got;
  next.IsActive = false;
  next.BasePrice = 350;
  ASSERT_TRUE(repo_.UpdateItemTx(ctx_, *tx, next));
  // A full, valid item whose id matches no row, so the missing row is the only reason for the
  // failure.
  ItemInput ghost = next;
  ghost.ID = "ghost";
  auto missing = repo_.UpdateItemTx(ctx_, *tx, ghost);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "update item: ghost not found");
  EXPECT_TRUE(Is(missing.error(), ErrItemNotFound));
  // The failed update of the ghost leaves the transaction usable, and the earlier change is still
  // committed.
  ASSERT_TRUE(tx->Commit());
  // Deactivating the item also deactivates its variants, although the update never named them.
  EXPECT_EQ(Int("SELECT is_active FROM item_variants WHERE id = ?", cup), 0);
  // Exactly one history row for the new price shows that the change was recorded, and not twice.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_history WHERE item_id = ? AND price = 350", soup), 1);
}

TEST_F(CatalogSyncState, SavepointUndoesOnlyItsOwnRows) {
  std::string a = MustCreate(Item("A"));
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  // Written before the savepoint opens, so undoing the savepoint must leave it in place.
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO item_barcodes (barcode, item_id) VALUES ('kept', ?)", a));
  const Error refused("row refused");
  auto st = repo_.WithSavepoint(ctx_, *tx, "catalog_row", [&]() -> Status {
    if (auto r = tx->Exec(ctx_, "INSERT INTO item_barcodes (barcode, item_id) VALUES ('undone', ?)", a); !r) {
      return Fail(r.error());
    }
    return Fail(refused);
  });
  ASSERT_FALSE(st);
  // The callback's own error comes back, not a copy with the same text, so callers can recognise
  // it.
  EXPECT_TRUE(st.error().SameAs(refused));
  // A second savepoint in the same transaction shows that the first was closed properly after its
  // rollback.
  ASSERT_TRUE(repo_.WithSavepoint(ctx_, *tx, "next_row", [&]() -> Status {
    auto r = tx->Exec(ctx_, "INSERT INTO item_barcodes (barcode, item_id) VALUES ('second', ?)", a);
    if (!r) return Fail(r.error());
    return Ok();
  }));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Text("SELECT group_concat(barcode, ',') FROM (SELECT barcode FROM item_barcodes ORDER BY barcode)"),
            "kept,second");

  // Rejected in turn for an upper-case letter, a digit, a hyphen, no text at all and a length of
  // 33 letters. The underscore in catalog_row above is accepted.
  for (std::string_view bad : {"Row", "row1", "row-a", "", "abcdefghijklmnopqrstuvwxyzabcdefg"}) {
    auto t = DB().Begin(ctx_);
    ASSERT_TRUE(t);
    bool ran = false;
    auto r = repo_.WithSavepoint(ctx_, *t, bad, [&]() -> Status {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "savepoint failed: bad name") << bad;
    EXPECT_TRUE(Is(r.error(), db::ErrSavepointFailed));
    // The name is checked before the callback runs, so a bad one cannot lead to writes outside a
    // savepoint.
    EXPECT_FALSE(ran);
  }
}

TEST_F(CatalogSyncState, EditStampsPerKind) {
  std::string item = MustCreate(Item("Jam"));
  std::string variant = MustVariant(item, "Small");
  std::string cat = MustCategory("Spreads");
  // JAM-1 and JAM-2 share sort order 1, so the barcode decides and JAM-1 supplies the item's
  // button stamp. JAM-0 has the lowest barcode but sort order 5, which rules it out.
  Exec(
      "INSERT INTO shortcut_buttons (barcode, item_id, label, sort_order, updated_at) VALUES "
      "('JAM-2', ?1, 'Jam', 1, '2026-01-02 00:00:00'), ('JAM-1', ?1, 'Jam', 1, '2026-01-01 00:00:00'), "
      "('JAM-0', ?1, 'Jam', 5, '2026-01-05 00:00:00')",
      item);
  Exec("INSERT INTO item_modifier_groups (id, name, updated_at) VALUES ('g1', 'Milk', '2026-02-02 10:00:00')");
  struct Case {
    std::string kind, id, want;
  } cases[] = {
      {"button", "JAM-2", "2026-01-02 00:00:00"},
      {"item_button", item, "2026-01-01 00:00:00"},
      {"modifier_group", "g1", "2026-02-02 10:00:00"},
      {"item", item, Text("SELECT updated_at FROM items WHERE id = ?", item)},
      {"variant", variant, Text("SELECT updated_at FROM item_variants WHERE id = ?", variant)},
      {"category", cat, Text("SELECT updated_at FROM categories WHERE id = ?", cat)},
  };
  for (const auto& c : cases) {
    auto stamp = repo_.CatalogUpdatedAt(ctx_, DB(), c.kind, c.id);
    ASSERT_TRUE(stamp && *stamp) << c.kind;
    EXPECT_EQ(**stamp, c.want) << c.kind;
    // An id without a row is an empty result for every kind, whereas the unknown kind below is an
    // error.
    EXPECT_FALSE(repo_.CatalogUpdatedAt(ctx_, DB(), c.kind, "unknown-id").value()) << c.kind;
  }
  auto unknown = repo_.CatalogUpdatedAt(ctx_, DB(), "price", item);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(catalog updated_at: unknown kind "price")");

  // An item that exists but is inactive, so its absence from the map is due to the filter alone.
  std::string retired = MustCreate(Item("Old jam"));
  ASSERT_TRUE(repo_.DeactivateItem(ctx_, DB(), retired));
  auto active = repo_.ActiveItemUpdatedAts(ctx_, DB());
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->contains(item));
  EXPECT_FALSE(active->contains(retired));
}

TEST_F(CatalogSyncState, TwoEditsWithinOneSecondGetDifferentStamps) {
  std::string item = MustCreate(Item("Rice"));
  auto stored = repo_.GetItem(ctx_, DB(), item);
  ASSERT_TRUE(stored && *stored);
  ItemInput next = **stored;
  next.Name = "Rice 1kg";
  ASSERT_TRUE(repo_.UpdateItemTx(ctx_, DB(), next));
  std::string first = repo_.CatalogUpdatedAt(ctx_, DB(), "item", item).value().value_or("");
  // The stamps count milliseconds, so a short pause is enough to make them differ while both edits
  // normally fall within one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  next.Name = "Rice 2kg";
  ASSERT_TRUE(repo_.UpdateItemTx(ctx_, DB(), next));
  std::string second = repo_.CatalogUpdatedAt(ctx_, DB(), "item", item).value().value_or("");
  EXPECT_NE(first, second);
  // The parts run from year to millisecond with fixed widths, so comparing the text also compares
  // the times.
  EXPECT_LT(first, second);
  // UTC with milliseconds, which SQLite's date functions read.
  EXPECT_EQ(second.size(), 23u) << second;
  // Of the 23 characters, 19 make up the date and time to the second; datetime drops the dot and
  // the three digits after it.
  EXPECT_EQ(Text("SELECT datetime(?)", second), second.substr(0, 19));
}

}  // namespace
}  // namespace cv::catalog
