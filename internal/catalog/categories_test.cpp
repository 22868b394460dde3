/*
 * These tests drive the category methods of the repository against a real database and read the
 * result back, partly through the repository and partly with plain SQL. Direct SQL also sets up
 * states that the methods themselves refuse or do not produce, such as a name with a line break.
 * Refusals are checked in pairs where it matters: first the error, then that the stored data
 * stayed as it was.
 */
#include <gtest/gtest.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

class CatalogCategories : public CatalogTest {
 protected:
  // Gives the stored order as text such as "A=0 B=7 C=8", so one comparison covers both sequence
  // and positions. A failed list returns its message, which then shows up in the mismatch.
  std::string Order() {
    std::string out;
    auto list = repo_.ListCategories(ctx_, DB());
    if (!list) return list.error().message();
    for (const auto& c : *list) {
      out += fmt::format("{}{}={}", out.empty() ? "" : " ", c.Name, c.SortOrder);
    }
    return out;
  }
  // The inner query sorts the links before group_concat joins them, giving text such as "g1:0 g2:1
  // old:2". Without links group_concat is NULL, hence the COALESCE.
  std::string Links(const std::string& cat) {
    return Text(
        "SELECT COALESCE(group_concat(group_id || ':' || sort_order, ' '), '') FROM "
        "(SELECT * FROM category_modifier_group_links WHERE category_id = ? ORDER BY sort_order)",
        cat);
  }
};

TEST_F(CatalogCategories, CreationPositionsNamesAndColours) {
  std::string a = MustCategory("A");
  std::string b = repo_.CreateCategoryWithColor(ctx_, DB(), " B ", "  ").value();
  ASSERT_TRUE(repo_.SetCategoryActive(ctx_, DB(), b, false));
  // B is retired and moved to 7, so C can only get 8 if retired categories count towards the
  // largest position.
  Exec("UPDATE categories SET sort_order = 7 WHERE id = ?", b);
  std::string c = repo_.CreateCategoryWithColorHidden(ctx_, DB(), "C", " teal ", true).value();
  EXPECT_EQ(Order(), "A=0 B=7 C=8") << "after the largest position, retired ones counted";
  auto list = repo_.ListCategories(ctx_, DB()).value();
  EXPECT_EQ(list[1].Name, "B");
  EXPECT_EQ(list[1].Color, "");
  EXPECT_FALSE(list[1].IsActive);
  EXPECT_EQ(list[2].Color, "teal");
  EXPECT_TRUE(list[2].SellScreenHidden);
  EXPECT_EQ(list[0].ParentID, "");
  auto active = repo_.ListActiveCategories(ctx_, DB()).value();
  ASSERT_EQ(active.size(), 2u);
  // The category inserts do not name updated_at, so the schema has to fill it.
  EXPECT_FALSE(Text("SELECT updated_at FROM categories WHERE id = ?", a).empty());

  EXPECT_TRUE(Is(repo_.CreateCategory(ctx_, DB(), "   ").error(), ErrCategoryNameRequired));
  EXPECT_TRUE(Is(repo_.CreateCategory(ctx_, DB(), "Dr\ninks").error(), catalogrules::ErrNameNotSingleLine));
  EXPECT_EQ(repo_.EnsureCategory(ctx_, DB(), "a").value(), a) << "ASCII case is ignored";
  EXPECT_EQ(repo_.EnsureCategory(ctx_, DB(), " ").value(), "");
  EXPECT_TRUE(Is(repo_.EnsureCategory(ctx_, DB(), "X\ty").error(), catalogrules::ErrNameNotSingleLine));
  std::string d = repo_.EnsureCategory(ctx_, DB(), "D").value();
  // D gets the table's default position, not 9: EnsureCategory does not place a new category at
  // the end.
  EXPECT_EQ(Int("SELECT sort_order FROM categories WHERE id = ?", d), 0);
}

TEST_F(CatalogCategories, RenamesAndUpdates) {
  std::string id = repo_.CreateCategoryWithColor(ctx_, DB(), "Drinks", "blue").value();
  // Written with SQL because the repository would refuse a new name with a line break.
  Exec("UPDATE categories SET name = 'Old' || char(10) || 'name' WHERE id = ?", id);
  ASSERT_TRUE(repo_.UpdateCategory(ctx_, DB(), id, "Old\nname ", "")) << "the stored name passes back unchanged";
  EXPECT_EQ(Text("SELECT COALESCE(color, 'none') FROM categories WHERE id = ?", id), "none")
      << "an update without a colour clears it";
  // The allowance covers only the stored name; a different one with a line break is refused.
  EXPECT_TRUE(Is(repo_.UpdateCategory(ctx_, DB(), id, "New\nname", "").error(), catalogrules::ErrNameNotSingleLine));
  ASSERT_TRUE(repo_.RenameCategory(ctx_, DB(), id, " Soft drinks "));
  EXPECT_EQ(Text("SELECT name FROM categories WHERE id = ?", id), "Soft drinks");
  // The delete character is refused with the same error as a line break.
  EXPECT_TRUE(Is(repo_.RenameCategory(ctx_, DB(), id, "a\x7f").error(), catalogrules::ErrNameNotSingleLine));
  // The first two find the missing row by loading it, the third by an UPDATE that matches nothing;
  // callers must see the same error from all three.
  for (auto st : {repo_.RenameCategory(ctx_, DB(), "nope", "X"), repo_.UpdateCategory(ctx_, DB(), "nope", "X", ""),
                  repo_.UpdateCategoryWithHidden(ctx_, DB(), "nope", "X", "", true)}) {
    EXPECT_TRUE(Is(st.error(), ErrCategoryNotFound));
  }
  EXPECT_TRUE(Is(repo_.RenameCategory(ctx_, DB(), id, "  ").error(), ErrCategoryNameRequired));

  ASSERT_TRUE(repo_.UpdateCategoryWithHidden(ctx_, DB(), id, "Soft", "red", true));
  // The second call passes no flag after the first one set it, so a 1 below can only be the kept
  // value.
  ASSERT_TRUE(repo_.UpdateCategoryWithHidden(ctx_, DB(), id, "Soft", "red", std::nullopt));
  EXPECT_EQ(Int("SELECT sell_screen_hidden FROM categories WHERE id = ?", id), 1) << "no flag keeps it";
}

TEST_F(CatalogCategories, Pictures) {
  std::string id = MustCategory("Drinks~x");
  // Builds the stored form of a retired name, the plain name followed by "~" and the id, which
  // CategoryPicture has to strip.
  Exec("UPDATE categories SET name = 'Drinks~' || id WHERE id = ?", id);
  ASSERT_TRUE(repo_.SetCategoryPicture(ctx_, DB(), id, " /public/assets/categories/a.jpg ", " lucide:cup-soda "));
  auto pic = repo_.CategoryPicture(ctx_, DB(), id).value().value();
  EXPECT_EQ(pic.Name, "Drinks");
  EXPECT_EQ(pic.ImagePath, "/public/assets/categories/a.jpg");
  EXPECT_EQ(pic.Icon, "lucide:cup-soda");
  for (const char* bad : {"lucide:Cup", "lucide:cup soda", "<svg>"}) {
    // The empty path would clear the stored image if a refused call still wrote.
    auto st = repo_.SetCategoryPicture(ctx_, DB(), id, "", bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("icon {} is not a valid icon id", Quote(bad)));
  }
  EXPECT_EQ(repo_.CategoryPicture(ctx_, DB(), id).value()->Icon, "lucide:cup-soda") << "a refusal writes nothing";
  ASSERT_TRUE(repo_.SetCategoryPicture(ctx_, DB(), id, "", "lucide:tag"));
  EXPECT_EQ(repo_.CategoryPicture(ctx_, DB(), id).value()->ImagePath, "");
  // The outer value() succeeds for an unknown id; the optional inside it is what is empty.
  EXPECT_FALSE(repo_.CategoryPicture(ctx_, DB(), "nope").value());
  EXPECT_TRUE(Is(repo_.SetCategoryPicture(ctx_, DB(), "nope", "", "").error(), ErrCategoryNotFound));
}

TEST_F(CatalogCategories, RetirementAndAdminCounts) {
  std::string cat = MustCategory("Drinks");
  std::string sub = MustCategory("Juice");
  // Juice becomes a child of Drinks, so its item C would raise the count of Drinks to 3 if
  // sub-categories were included.
  Exec("UPDATE categories SET parent_id = ? WHERE id = ?", cat, sub);
  std::string a = MustCreate(Item("A", 1, cat));
  MustCreate(Item("B", 1, cat));
  MustCreate(Item("C", 1, sub));
  ASSERT_TRUE(repo_.SetSellScreenHidden(ctx_, DB(), a, true));

  auto admin = repo_.ListCategoriesForAdmin(ctx_, DB()).value();
  ASSERT_EQ(admin.size(), 2u);
  EXPECT_EQ(admin[0].ItemCount, 2) << "direct members only";
  // A is hidden from the sale screen, which leaves B as the only visible item.
  EXPECT_EQ(admin[0].VisibleItemCount, 1);
  EXPECT_EQ(admin[1].ParentID, cat);

  auto refused = repo_.SetCategoryActive(ctx_, DB(), cat, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "category has 2 active item(s)");
  ASSERT_NE(As<ErrCategoryHasItems>(refused.error()), nullptr);
  EXPECT_EQ(As<ErrCategoryHasItems>(refused.error())->Count, 2);
  // Retires A and B but not C, so Drinks can be retired while its sub-category is still active and
  // holds an active item.
  Exec("UPDATE items SET is_active = 0 WHERE category_id = ?", cat);
  ASSERT_TRUE(repo_.SetCategoryActive(ctx_, DB(), cat, false)) << "retired items and sub-categories do not block";
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = ?", sub), 1);
  admin = repo_.ListCategoriesForAdmin(ctx_, DB()).value();
  EXPECT_EQ(admin[0].ItemCount, 0);
  EXPECT_FALSE(admin[0].IsActive);
  // Both directions are tried because only retiring counts items before it reaches the UPDATE.
  for (bool active : {false, true}) {
    EXPECT_TRUE(Is(repo_.SetCategoryActive(ctx_, DB(), "nope", active).error(), ErrCategoryNotFound));
  }
  // The method also works on a transaction the caller has already begun, and the caller's commit
  // makes the change last.
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(repo_.SetCategoryActive(ctx_, *tx, cat, true));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = ?", cat), 1);
}

TEST_F(CatalogCategories, SortOrderRewrites) {
  struct Case {
    const char* what;
    std::vector<std::string> list;  // names; "X" names no category
    bool known;
    std::string want;  // the order after, or the error
  } cases[] = {
      {"listed first, the rest in order", {"C", "A"}, false, "C=0 A=1 B=2 D=3"},
      {"unknown ids use up their place", {"X", "B"}, false, "B=1 A=2 C=3 D=4"},
      {"unknown ids refused", {"X", "B"}, true, "category not found: X"},
      {"a repeat ends at its last place", {"A", "B", "A"}, false, "B=1 A=2 C=3 D=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptying the table makes the positions start at 0 again, so each case begins with A=0 B=1
    // C=2 D=3.
    Exec("DELETE FROM categories");
    // X stands for itself as an id that no created category has.
    std::map<std::string, std::string> ids{{"X", "X"}};
    for (const char* n : {"A", "B", "C", "D"}) ids[n] = MustCategory(n);
    std::vector<std::string> list;
    for (const auto& n : c.list) list.push_back(ids[n]);
    auto st =
        c.known ? repo_.SetCategorySortOrderKnown(ctx_, DB(), list) : repo_.SetCategorySortOrder(ctx_, DB(), list);
    if (!st) {
      // For the refused case want holds the message instead of an order.
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_TRUE(Is(st.error(), ErrCategoryNotFound));
      EXPECT_EQ(Order(), "A=0 B=1 C=2 D=3") << "nothing changed";
      continue;
    }
    EXPECT_EQ(Order(), c.want);
  }
}

TEST_F(CatalogCategories, PartialUpdatesAndLinks) {
  std::string cat = repo_.CreateCategoryWithColor(ctx_, DB(), "Drinks", "blue").value();
  Exec(
      "INSERT INTO item_modifier_groups (id, name, is_active) VALUES ('g1', 'Milk', 1), ('g2', 'Syrup', 1), "
      "('old', 'Retired', 0), ('old2', 'Also retired', 0)");
  Exec("INSERT INTO kitchen_stations (id, name) VALUES ('k1', 'Bar'), ('k2', 'Grill')");
  // The retired group is linked at position 5, so the later "old:2" shows that kept links are
  // renumbered.
  Exec(
      "INSERT INTO category_modifier_group_links (category_id, group_id, sort_order) VALUES (?, 'old', 5), "
      "(?, 'g2', 0)",
      cat, cat);

  CategoryPatch p;
  // Padding, a repeat and a blank id are all cleaned up, which leaves g1 and g2.
  p.GroupIDs = std::vector<std::string>{" g1 ", "g1", "", "g2"};
  p.StationIDs = std::vector<std::string>{"k2"};
  auto r = repo_.UpdateCategoryPartial(ctx_, DB(), cat, p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Name, "Drinks");
  EXPECT_EQ(r->GroupIDs, (std::vector<std::string>{"g1", "g2", "old"}));
  EXPECT_EQ(Links(cat), "g1:0 g2:1 old:2") << "links to retired groups are kept after the requested ones";
  EXPECT_EQ(Text("SELECT group_concat(station_id) FROM category_station_routes WHERE category_id = ?", cat), "k2");
  EXPECT_EQ(Text("SELECT color FROM categories WHERE id = ?", cat), "blue") << "no colour in the patch keeps it";

  CategoryPatch empty;
  empty.GroupIDs = std::vector<std::string>{};
  ASSERT_TRUE(repo_.UpdateCategoryPartial(ctx_, DB(), cat, empty));
  // An empty list removes g1 and g2, but the link to the retired group stays and moves to position
  // 0.
  EXPECT_EQ(Links(cat), "old:0");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM category_station_routes"), 1) << "an absent list stays";

  // In the second case g1 is valid and only the station is unknown, so a link to g1 left behind
  // would show that groups were written before stations were checked. In the first, a retired
  // group that is not yet linked counts as not found.
  struct Refusal {
    CategoryPatch patch;
    std::string want;
  } refusals[] = {
      {{std::nullopt, std::nullopt, std::vector<std::string>{"g1", "old2"}, std::nullopt},
       "modifier group not found: old2"},
      {{std::nullopt, std::nullopt, std::vector<std::string>{"g1"}, std::vector<std::string>{"k9"}},
       "kitchen station not found: k9"},
      {{std::string("  "), std::nullopt, std::nullopt, std::nullopt}, "category name is required"},
  };
  for (const auto& f : refusals) {
    auto bad = repo_.UpdateCategoryPartial(ctx_, DB(), cat, f.patch);
    ASSERT_FALSE(bad) << f.want;
    EXPECT_EQ(bad.error().message(), f.want);
  }
  EXPECT_EQ(Links(cat), "old:0") << "a refused patch writes nothing";
  EXPECT_TRUE(Is(repo_.UpdateCategoryPartial(ctx_, DB(), "nope", {}).error(), ErrCategoryNotFound));

  CategoryPatch rename;
  rename.Name = " Soft ";
  rename.Color = " ";
  auto renamed = repo_.UpdateCategoryPartial(ctx_, DB(), cat, rename);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "Soft");
  // The link to the retired group is still stored, but the patch carried no group list, so the
  // result reports none.
  EXPECT_TRUE(renamed->GroupIDs.empty());
  EXPECT_EQ(Text("SELECT COALESCE(color, 'none') FROM categories WHERE id = ?", cat), "none");
}

}  // namespace
}  // namespace cv::catalog
