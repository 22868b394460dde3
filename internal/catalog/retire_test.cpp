/*
 * Drives the repository against the fixture's database and reads the rows back, covering
 * retirement with its variants, the hidden and removed states, paging, query plans and category
 * changes. Two pairs of flags carry the state: is_active with retired_with_item on variants,
 * sell_screen_hidden with sell_screen_removed on items. The order of calls matters, since hiding,
 * removing and retiring match active items only: a test that needs a retired item with a flag sets
 * the flag first.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/db/statement_log.h"
#include "internal/dbtest/query_plans.h"

namespace cv::catalog {
namespace {

class CatalogRetire : public CatalogTest {
 protected:
  // Gives both flags as "active/retired with item": "1/0" is live, "0/1" went off with its item
  // and comes back with it, "0/0" was switched off by itself and stays off.
  std::string VariantState(const std::string& id) {
    return Text("SELECT is_active || '/' || retired_with_item FROM item_variants WHERE id = ?", id);
  }
  void Button(const std::string& code, const std::string& item) {
    Exec("INSERT INTO shortcut_buttons (barcode, item_id, label) VALUES (?, ?, '')", code, item);
  }
};

TEST_F(CatalogRetire, RetiringAndRevivingCarryExactlyTheLiveVariants) {
  std::string item = MustCreate(Item("Shirt"));
  std::string a = MustVariant(item, "A");
  std::string b = MustVariant(item, "B");
  std::string c = MustVariant(item, "C");
  // Goes off before the item does, so the cascade, which updates live variants only, never sets
  // its retired_with_item.
  ASSERT_TRUE(repo_.DeactivateVariant(ctx_, DB(), b));
  ASSERT_TRUE(repo_.DeactivateItem(ctx_, DB(), item));
  EXPECT_EQ(VariantState(a), "0/1");
  EXPECT_EQ(VariantState(b), "0/0") << "off before the item: untouched";

  // The item's UPDATE asks for is_active = 1 and now changes no row, which is reported as not
  // found before the cascade is reached.
  auto again = repo_.DeactivateItem(ctx_, DB(), item);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrItemNotFound)) << "already retired";

  // Switched off on its own while the item was retired: stays off.
  VariantInput off{c, item, "", "C", 100, std::nullopt, false};
  ASSERT_TRUE(repo_.UpdateVariant(ctx_, DB(), off));
  EXPECT_EQ(VariantState(c), "0/1") << "an edit that keeps it off keeps the flag";
  // The variant is already inactive, so what this call changes is the flag: left at "0/1", c would
  // be revived with the item below.
  ASSERT_TRUE(repo_.DeactivateVariant(ctx_, DB(), c));

  ItemInput it = repo_.GetItem(ctx_, DB(), item).value().value();
  it.IsActive = true;
  // Reviving picks variants with is_active = 0 and retired_with_item = 1, so of the three only a
  // matches.
  ASSERT_TRUE(repo_.UpdateItemReturningWasActive(ctx_, DB(), it));
  EXPECT_EQ(VariantState(a), "1/0");
  EXPECT_EQ(VariantState(b), "0/0");
  EXPECT_EQ(VariantState(c), "0/0");
}

TEST_F(CatalogRetire, DeactivateIds) {
  EXPECT_EQ(repo_.DeactivateItem(ctx_, DB(), "").error().message(), "itemID required");
  // Two spaces pass the check for an empty id and reach the UPDATE, where no row has such an id.
  EXPECT_TRUE(Is(repo_.DeactivateItem(ctx_, DB(), "  ").error(), ErrItemNotFound)) << "the id is not trimmed";
}

TEST_F(CatalogRetire, DeactivateItemTxIsAllOrNothingInTheCallersTransaction) {
  std::string item = MustCreate(Item("Shirt"));
  std::string v = MustVariant(item, "L");
  // The trigger lets the item's own UPDATE through and fails the cascade after it, the halfway
  // point at which a partial retirement could show.
  Exec("CREATE TRIGGER test_refuse BEFORE UPDATE ON item_variants BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  auto st = repo_.DeactivateItem(ctx_, *tx, item);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "deactivate item: retire variants with item: refused");
  // Committing after the failure is the point: the item is still active below only because the
  // savepoint undid its UPDATE, not because the whole transaction was rolled back.
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Int("SELECT is_active FROM items WHERE id = ?", item), 1);
  EXPECT_EQ(VariantState(v), "1/0");
}

TEST_F(CatalogRetire, HideRemoveAndUnhide) {
  std::string hidden = MustCreate(Item("Hidden"));
  std::string removed = MustCreate(Item("Removed"));
  std::string retired = MustCreate(Item("Retired"));
  Button("b1", removed);
  Button("b2", retired);
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), " " + hidden + " ", true)) << "ids are trimmed";
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), removed, true));
  ASSERT_TRUE(repo_.RemoveFromSellScreen(ctx_, DB(), removed));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM shortcut_buttons WHERE item_id = ?", removed), 0);
  EXPECT_EQ(Int("SELECT sell_screen_hidden FROM items WHERE id = ?", removed), 0);
  // Removing cleared the hidden flag, so it is set again here to give the item both flags for the
  // checks on the state sets and on unhiding.
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), removed, true)) << "a removed item can still be hidden";
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), retired, true));
  ASSERT_TRUE(repo_.DeactivateItem(ctx_, DB(), retired));

  EXPECT_TRUE(Is(repo_.SetSellScreenHidden(ctx_, DB(), retired, false).error(), ErrItemNotFound));
  EXPECT_TRUE(Is(repo_.RemoveFromSellScreen(ctx_, DB(), retired).error(), ErrItemNotFound));
  // RemoveFromSellScreen returns when its UPDATE matches no active item, before it gets to
  // deleting the shortcut rows.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM shortcut_buttons WHERE item_id = ?", retired), 1) << "refused: buttons stay";
  EXPECT_EQ(repo_.SetSellScreenHidden(ctx_, DB(), " ", true).error().message(), "itemID required");

  auto states = repo_.SellScreenStates(ctx_, DB());
  ASSERT_TRUE(states);
  // SellScreenStates does not filter on is_active, so the retired item is in its set, while the
  // list of hidden items below leaves it out.
  EXPECT_EQ(states->Hidden, (std::set<std::string>{hidden, retired}));
  EXPECT_EQ(states->Removed, std::set<std::string>{removed}) << "both flags: removed only";
  EXPECT_EQ(repo_.ListSellScreenHidden(ctx_, DB(), {.Limit = 16}).value().Items,
            (std::vector<HiddenItem>{HiddenItem{hidden, "Hidden"}}));

  EXPECT_EQ(repo_.UnhideAllSellScreen(ctx_, DB()), 1) << "not the removed one, not the retired one";
  EXPECT_TRUE(repo_.ListSellScreenHidden(ctx_, DB(), {.Limit = 16}).value().Items.empty());
}

// A shop that hides most of its catalogue from the grid: the designer's list
// of hidden items comes a page at a time, never more than asked, and the
// pages in turn hold every hidden item once, by name then id, names that tie
// too; retired and removed items stay out.
TEST_F(CatalogRetire, HiddenItemsComeAPageAtATime) {
  std::vector<HiddenItem> want;
  for (int i = 0; i < 60; ++i) {
    // Sixty items make twenty names, "Item 00" to "Item 19". A page of 16 holds five whole names
    // and one item of "Item 05", so the next page must continue inside a tie, by id.
    std::string name = fmt::format("Item {:02}", i / 3);  // three of each name
    std::string id = MustCreate(Item(name));
    ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), id, true));
    want.push_back({id, name});
  }
  std::string retired = MustCreate(Item("Item 05"));
  std::string removed = MustCreate(Item("Item 05"));
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), retired, true));
  ASSERT_TRUE(repo_.DeactivateItem(ctx_, DB(), retired));
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), removed, true));
  ASSERT_TRUE(repo_.RemoveFromSellScreen(ctx_, DB(), removed));
  // Hidden again after the removal cleared that flag, so only sell_screen_removed keeps this item
  // out of the list.
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), removed, true));
  MustCreate(Item("Item 07"));  // shown on the grid
  // The same order as the query's, name then id, so that the result does not depend on ids growing
  // in order of creation.
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return std::tie(a.Name, a.ItemID) < std::tie(b.Name, b.ItemID); });

  std::vector<HiddenItem> got;
  HiddenPageAsk ask{.Limit = 16};
  // Four pages are expected, of 16, 16, 16 and 12 items; the bound of ten ends the loop even if
  // HasMore never turns false.
  for (int page = 0; page < 10; ++page) {
    auto p = repo_.ListSellScreenHidden(ctx_, DB(), ask);
    ASSERT_TRUE(p) << p.error();
    ASSERT_LE(p->Items.size(), 16u) << "page " << page;
    got.insert(got.end(), p->Items.begin(), p->Items.end());
    // After 48 items HasMore must be true, and after all 60 false, although the last page is not
    // empty.
    EXPECT_EQ(p->HasMore, got.size() < want.size()) << "page " << page;
    if (!p->HasMore) break;
    ASSERT_FALSE(p->Items.empty());
    ask.AfterName = p->Items.back().Name;
    ask.AfterID = p->Items.back().ItemID;
  }
  EXPECT_EQ(got, want);
}

// The designer's panel asks for its hidden items and whether an item of no
// category shows on every render: each read goes along its own index, never
// through every active item (the planner's choice without the "+").
TEST_F(CatalogRetire, TheDesignersReadsWalkTheirOwnIndexes) {
  std::string hidden = MustCreate(Item("Hidden"));
  std::string drinks = MustCategory("Drinks");
  std::string cola = MustCreate(Item("Cola"));
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), hidden, true));
  ASSERT_TRUE(repo_.SetItemCategory(ctx_, DB(), cola, drinks));
  struct Case {
    std::string what, index;
    std::function<void()> read;
  } cases[] = {
      {"the hidden items", "idx_items_hidden_name",
       [&] {
         EXPECT_EQ(repo_.ListSellScreenHidden(ctx_, DB(), {.Limit = 16}).value().Items,
                   (std::vector<HiddenItem>{{hidden, "Hidden"}}));
       }},
      {"a later page of them", "idx_items_hidden_name ((name,id)>(?,?))",
       [&] {
         // Starts after the only hidden item. The comparison is strict, so the page is empty, and
         // the expected plan text shows the position used as an index bound rather than as a
         // filter on rows read.
         EXPECT_TRUE(repo_.ListSellScreenHidden(ctx_, DB(), {.AfterName = "Hidden", .AfterID = hidden, .Limit = 16})
                         .value()
                         .Items.empty());
       }},
      {"an item of no category", "idx_items_category",
       [&] { EXPECT_FALSE(repo_.AnyShownWithoutCategory(ctx_, DB()).value()) << "the hidden one does not count"; }},
  };
  for (const auto& c : cases) {
    // Records the statements the read runs, so the plans examined are those of the repository's
    // own SQL and not of a copy kept in the test.
    db::StatementLog log;
    c.read();
    ASSERT_FALSE(log.Texts().empty()) << c.what;
    for (const auto& text : log.Texts()) {
      auto plan = dbtest::QueryPlan(ctx_, DB(), text);
      ASSERT_TRUE(plan) << plan.error();
      const std::string lines = fmt::format("{}", fmt::join(*plan, "\n"));
      EXPECT_NE(lines.find(c.index), std::string::npos) << c.what << ": " << lines;
      // The trailing space ends the index name, so a longer name with the same beginning does not
      // match.
      EXPECT_EQ(lines.find("idx_items_active "), std::string::npos) << c.what << ": " << lines;
      // SQLite's plan names a temporary B-tree when it has to sort or group rows that do not
      // arrive in order.
      EXPECT_EQ(lines.find("TEMP B-TREE"), std::string::npos) << c.what << ", nothing sorted: " << lines;
    }
  }
  // An empty category is stored as NULL, which makes cola a shown item without a category.
  ASSERT_TRUE(repo_.SetItemCategory(ctx_, DB(), cola, ""));
  EXPECT_TRUE(repo_.AnyShownWithoutCategory(ctx_, DB()).value()) << "cola, out of its category";
}

TEST_F(CatalogRetire, SetItemCategory) {
  std::string item = MustCreate(Item("Cola"));
  std::string live = MustCategory("Drinks");
  std::string gone = MustCategory("Old");
  ASSERT_TRUE(repo_.SetCategoryActive(ctx_, DB(), gone, false));
  ASSERT_TRUE(repo_.SetItemCategory(ctx_, DB(), item, live));
  EXPECT_EQ(Text("SELECT category_id FROM items WHERE id = ?", item), live);
  EXPECT_TRUE(Is(repo_.SetItemCategory(ctx_, DB(), item, gone).error(), ErrCategoryNotFound));
  // An unknown category and an inactive one fail alike, because the lookup asks for an active row
  // with that id.
  EXPECT_TRUE(Is(repo_.SetItemCategory(ctx_, DB(), item, "nope").error(), ErrCategoryNotFound));
  // A blank item id is refused before the category is looked up.
  EXPECT_TRUE(Is(repo_.SetItemCategory(ctx_, DB(), "  ", live).error(), ErrItemNotFound));
  ASSERT_TRUE(repo_.SetItemCategory(ctx_, DB(), item, ""));
  EXPECT_EQ(Text("SELECT category_id FROM items WHERE id = ?", item), "<null>");
  ASSERT_TRUE(repo_.DeactivateItem(ctx_, DB(), item));
  EXPECT_TRUE(Is(repo_.SetItemCategory(ctx_, DB(), item, live).error(), ErrItemNotFound));
}

}  // namespace
}  // namespace cv::catalog
