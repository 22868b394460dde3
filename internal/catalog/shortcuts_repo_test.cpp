/*
 * Exercises the quick-button repository against the catalog fixture's database, seeded with items
 * that differ in what decides whether a button is shown: active, inactive, hidden or removed.
 * Tests write buttons through the repository, then read them back through its load calls, or with
 * direct SQL where a stored column such as sort_order is not part of a loaded button. A load is
 * mostly reduced to its list of codes, so one comparison checks both which buttons appear and
 * their order.
 */
#include "internal/catalog/shortcuts_repo.h"

#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

class Shortcuts : public CatalogTest {
 protected:
  void SetUp() override {
    // The items go in first because the flag updates and the image below refer to them. Only tea
    // has a colour and a thumbnail, so its button is the one that can show both being read.
    Exec(
        "INSERT INTO items (id, name, base_price, color, category_id) VALUES "
        "('tea', 'Tea', 200, 'teal', NULL), ('cake', 'Cake', 350, NULL, NULL), ('gone', 'Gone', 1, NULL, NULL), "
        "('shy', 'Shy', 5, NULL, NULL), ('off', 'Off', 5, NULL, NULL)");
    Exec("UPDATE items SET is_active = 0 WHERE id = 'gone'");
    Exec("UPDATE items SET sell_screen_hidden = 1 WHERE id = 'shy'");
    Exec("UPDATE items SET sell_screen_removed = 1 WHERE id = 'off'");
    Exec("INSERT INTO item_images (id, item_id, role, path) VALUES ('i1', 'tea', 'thumbnail', '/img/tea.png')");
  }
  // With grid set, hidden items are included. A failed load is recorded as a test failure but
  // still returns an empty list, so the caller's own comparison runs as well.
  std::vector<std::string> Codes(bool grid = false) {
    auto r = grid ? shortcuts_.LoadGridButtons(ctx_, DB()) : shortcuts_.LoadButtons(ctx_, DB());
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    for (const auto& b : r.value_or(std::vector<ShortcutButton>{})) out.push_back(b.Barcode);
    return out;
  }
  // Price, colour and image keep their defaults, so when a loaded button shows 200 or teal, the
  // value came from the items table and not from what was saved.
  static ShortcutButton B(std::string code, std::string item, std::string label = "") {
    ShortcutButton b;
    b.Barcode = std::move(code);
    b.ItemID = std::move(item);
    b.Label = std::move(label);
    return b;
  }
  ShortcutsRepo shortcuts_;
};

TEST_F(Shortcuts, ReadsShowWhatTheSaleScreenMayShow) {
  // The save accepts buttons for the inactive, hidden and removed items too; they are filtered out
  // on reading.
  ASSERT_TRUE(shortcuts_.SaveButtons(ctx_, DB(),
                                     std::vector{B("b-tea", "tea"), B("b-cake", "cake", "Cake slice"),
                                                 B("b-gone", "gone"), B("b-shy", "shy"), B("b-off", "off")}));
  auto buttons = shortcuts_.LoadButtons(ctx_, DB()).value();
  ASSERT_EQ(buttons.size(), 2u);
  // The fields are given by position, so this follows the declaration order of ShortcutButton. The
  // empty string after the price is tea's NULL category.
  EXPECT_EQ(buttons[0], (ShortcutButton{"Tea", "b-tea", "tea", "/img/tea.png", 200, "", "teal", false}))
      << "an empty label shows the item's name";
  EXPECT_EQ(buttons[1].Label, "Cake slice");
  EXPECT_EQ(Codes(true), (std::vector<std::string>{"b-tea", "b-cake", "b-shy"}));
  // Index 2 is b-shy, as the line above has just established.
  EXPECT_TRUE(shortcuts_.LoadGridButtons(ctx_, DB()).value()[2].Hidden);
  EXPECT_EQ(Text("SELECT updated_at <> '' FROM shortcut_buttons WHERE barcode = 'b-tea'"), "1");
}

TEST_F(Shortcuts, SaveReplacesAllOrNothing) {
  ASSERT_TRUE(shortcuts_.SaveButtons(ctx_, DB(), std::vector{B("a", "tea"), B("b", "cake")}));
  // Both buttons use the code x, so the second clashes with the first after the replacement has
  // begun; finding a and b afterwards shows that the whole replacement was undone.
  EXPECT_FALSE(shortcuts_.SaveButtons(ctx_, DB(), std::vector{B("x", "tea"), B("x", "cake")}));
  EXPECT_EQ(Codes(), (std::vector<std::string>{"a", "b"})) << "a refused save leaves the grid as it was";
  // An empty list is a valid arrangement and clears the grid.
  ASSERT_TRUE(shortcuts_.SaveButtons(ctx_, DB(), {}));
  EXPECT_TRUE(Codes().empty());
}

TEST_F(Shortcuts, OrderAndMaterialise) {
  ASSERT_TRUE(shortcuts_.SaveButtons(ctx_, DB(), std::vector{B("a", "tea", "A"), B("b", "cake")}));
  // Read after the first save, so the later comparison measures the reorder alone.
  int64_t gen = Int("SELECT generation FROM sell_screen_version");
  ASSERT_TRUE(shortcuts_.UpdateOrder(ctx_, DB(), std::vector<std::string>{"b", "nope", "a"}));
  EXPECT_EQ(Codes(), (std::vector<std::string>{"b", "a"}));
  EXPECT_GT(Int("SELECT generation FROM sell_screen_version"), gen) << "open sale screens learn of it";

  // Implicit tiles the operator moved become rows; an existing code keeps its
  // own label and item.
  ASSERT_TRUE(shortcuts_.MaterializeAndReorder(ctx_, DB(), std::vector{B("c", "shy"), B("a", "cake", "other")},
                                               std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(Codes(true), (std::vector<std::string>{"c", "a", "b"}));
  // The stored label "A" followed by the item "tea". Had the added button replaced the row, this
  // would read "othercake".
  EXPECT_EQ(Text("SELECT label || item_id FROM shortcut_buttons WHERE barcode = 'a'"), "Atea");
}

TEST_F(Shortcuts, AddButton) {
  // A code made only of spaces counts as missing.
  EXPECT_EQ(shortcuts_.AddButton(ctx_, DB(), B(" ", "tea", "x")).error().message(),
            "label, barcode, and itemId are required");
  // One item exists but is inactive, the other does not exist; both get the same refusal.
  for (std::string item : {"gone", "ghost"}) {
    auto st = shortcuts_.AddButton(ctx_, DB(), B("new", item, "X"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "item not found or inactive");
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM shortcut_buttons"), 0);

  // A removed item comes back as a visible quick button, at the end.
  ASSERT_TRUE(shortcuts_.AddButton(ctx_, DB(), B("t1", "tea", "Tea")));
  // All three texts carry outer spaces; the code is found below as plain "o1".
  ASSERT_TRUE(shortcuts_.AddButton(ctx_, DB(), B(" o1 ", " off ", " Off ")));
  EXPECT_EQ(Text("SELECT sell_screen_removed || sell_screen_hidden FROM items WHERE id = 'off'"), "00");
  EXPECT_EQ(Codes(), (std::vector<std::string>{"t1", "o1"}));

  // An item that has a button is relabelled there; the new code is unused.
  ASSERT_TRUE(shortcuts_.AddButton(ctx_, DB(), B("t2", "tea", "Green tea")));
  EXPECT_EQ(Codes(), (std::vector<std::string>{"t1", "o1"}));
  EXPECT_EQ(Text("SELECT label FROM shortcut_buttons WHERE barcode = 't1'"), "Green tea");

  // A code held by another item's button moves to this item in place.
  ASSERT_TRUE(shortcuts_.AddButton(ctx_, DB(), B("t1", "cake", "Cake")));
  // Item, label and position run together: cake, Cake and 0, the position t1 already had.
  EXPECT_EQ(Text("SELECT item_id || label || sort_order FROM shortcut_buttons WHERE barcode = 't1'"), "cakeCake0");
}

TEST_F(Shortcuts, RemoveAndLookUps) {
  ASSERT_TRUE(shortcuts_.SaveButtons(ctx_, DB(), std::vector{B("a", "tea"), B("b", "cake")}));
  EXPECT_EQ(shortcuts_.ItemIDForBarcode(ctx_, DB(), " a "), (std::pair<std::string, bool>{"tea", true}));
  EXPECT_EQ(shortcuts_.ItemIDForBarcode(ctx_, DB(), "z"), (std::pair<std::string, bool>{"", false}));
  ASSERT_TRUE(shortcuts_.RemoveButton(ctx_, DB(), "  a "));
  // The code is already gone after the call above, and removing it again still succeeds.
  ASSERT_TRUE(shortcuts_.RemoveButton(ctx_, DB(), "a"));
  EXPECT_EQ(Codes(), (std::vector<std::string>{"b"}));

  // The one code that has a button comes last, after 1200 unknown ones, so a lookup that covered
  // only the start of a long list would miss it.
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back(fmt::format("x{}", i));
  many.push_back("b");
  EXPECT_EQ(shortcuts_.ExistingBarcodes(ctx_, DB(), many).value(), (std::set<std::string>{"b"}));
  EXPECT_TRUE(shortcuts_.ExistingBarcodes(ctx_, DB(), {}).value().empty());
}

}  // namespace
}  // namespace cv::catalog
