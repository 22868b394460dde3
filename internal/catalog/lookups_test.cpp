/*
 * Checks the lookup reads, the category look-ups under a parent and the matching of items by name,
 * through the repository and against the fixture's database. Rows are set up through repository
 * calls or, where a stored form matters, by plain SQL. Several expectations depend on earlier
 * steps of the same test, such as a category that is retired halfway, so the order of statements
 * matters.
 */
#include <gtest/gtest.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/catalog/catalog_fixture_test.h"

namespace cv::catalog {
namespace {

class CatalogLookups : public CatalogTest {
 protected:
  // Joins the names with commas so that one comparison covers content and order. On failure the
  // error text is returned instead, and then shows up in the failed expectation.
  std::string Names(LookupTable t) {
    auto list = repo_.ReadLookup(ctx_, DB(), t);
    if (!list) return list.error().message();
    std::string out;
    for (const auto& l : *list) out += (out.empty() ? "" : ",") + l.Name;
    return out;
  }
};

TEST_F(CatalogLookups, ReadGetValidate) {
  std::string drinks = MustCategory("drinks");
  std::string food = MustCategory("Food");
  ASSERT_TRUE(repo_.SetCategoryActive(ctx_, DB(), food, false));
  // Writes the retired form of the name, "Food~" and the id, by hand, so the reads below must
  // strip it.
  Exec("UPDATE categories SET name = 'Food~' || id WHERE id = ?", food);
  Exec("INSERT INTO brands (id, name, is_active) VALUES ('b1', 'Acme', 1), ('b2', 'Zeta', 0)");
  Exec("INSERT INTO stock_locations (id, name, is_active) VALUES ('l2', 'Back', 1), ('l3', 'Closed', 0)");

  // Capitals come first because the names sort by byte: "F" is 0x46 and "d" is 0x64.
  EXPECT_EQ(Names(LookupTable::kCategories), "Food,drinks") << "retired included, capitals first, ending stripped";
  EXPECT_EQ(Names(LookupTable::kBrands), "Acme,Zeta");
  // Only Back and Closed were inserted above; the other three names are already in the database
  // when the test starts.
  EXPECT_EQ(Names(LookupTable::kStockLocations), "Back,Back Store,Main Store,Warehouse")
      << "retired locations left out";
  EXPECT_EQ(Names(LookupTable::kTaxCodes), "Reduced VAT,Standard VAT,Zero-rated");

  EXPECT_EQ(repo_.GetLookup(ctx_, DB(), LookupTable::kCategories, food).value(), (Lookup{food, "Food"}));
  EXPECT_TRUE(Is(repo_.GetLookup(ctx_, DB(), LookupTable::kCategories, "nope").error(), ErrLookupNotFound));

  EXPECT_TRUE(repo_.ValidateLookup(ctx_, DB(), LookupTable::kBrands, " ", false)) << "optional and blank";
  EXPECT_TRUE(repo_.ValidateLookup(ctx_, DB(), LookupTable::kBrands, "b2", false)) << "a retired brand passes";
  // The message carries the table's name, here "brands", as lookupTableName gives it.
  EXPECT_EQ(repo_.ValidateLookup(ctx_, DB(), LookupTable::kBrands, "b9", false).error().message(), "invalid brands id");
  EXPECT_EQ(repo_.ValidateLookup(ctx_, DB(), LookupTable::kTaxCodes, "", true).error().message(),
            "invalid tax_codes id");
  EXPECT_TRUE(repo_.ValidateLookup(ctx_, DB(), LookupTable::kCategories, drinks, true));
}

TEST_F(CatalogLookups, EnsureAndFindUnderAParent) {
  std::string top = MustCategory("DRINKS");
  std::string parent = MustCategory("Shop");
  std::string nested = repo_.EnsureCategoryUnder(ctx_, DB(), "Juice", parent).value();
  EXPECT_EQ(Text("SELECT parent_id FROM categories WHERE id = ?", nested), parent);

  EXPECT_EQ(repo_.EnsureCategoryUnder(ctx_, DB(), " Drinks ", "").value(), top) << "ASCII case ignored at top level";
  std::string juiceTop = repo_.EnsureCategoryUnder(ctx_, DB(), "Juice", "").value();
  EXPECT_NE(juiceTop, nested) << "the one under another parent does not count";
  // The same word now exists under Shop and at top level, so the answer shows that the parent
  // decides and not only the name.
  EXPECT_EQ(repo_.FindCategoryUnder(ctx_, DB(), "JUICE", parent).value(), nested);

  // The bytes c3 89 and c3 a9 are the capital and the small e with acute accent. SQLite's NOCASE
  // leaves both alone, so the second call creates a new category.
  std::string upper = repo_.EnsureCategoryUnder(ctx_, DB(), "\xc3\x89pices", "").value();
  EXPECT_NE(repo_.EnsureCategoryUnder(ctx_, DB(), "\xc3\xa9pices", "").value(), upper)
      << "only ASCII letters fold: an accented capital is another name";

  EXPECT_EQ(repo_.EnsureCategoryUnder(ctx_, DB(), "  ", "").value(), "");
  int64_t before = Int("SELECT COUNT(*) FROM categories");
  EXPECT_TRUE(Is(repo_.EnsureCategoryUnder(ctx_, DB(), "Hot\nfood", "").error(), catalogrules::ErrNameNotSingleLine));
  // The prefix shows where an unknown parent fails: the look-up finds nothing and raises no error,
  // and the INSERT is what gets refused.
  auto orphan = repo_.EnsureCategoryUnder(ctx_, DB(), "Kids", "no-such-parent");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().message().starts_with("create category: ")) << orphan.error();
  // Covers both failures above, the two-line name and the missing parent: neither may leave a row
  // behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM categories"), before);

  ASSERT_TRUE(repo_.SetCategoryActive(ctx_, DB(), top, false));
  EXPECT_EQ(repo_.EnsureCategoryUnder(ctx_, DB(), "Drinks", "").value(), top)
      << "a retired match is answered, not revived";
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = ?", top), 0);
  EXPECT_EQ(repo_.FindCategoryUnder(ctx_, DB(), " ", "").value(), std::nullopt);

  // The new category is visible inside its own transaction and gone after the rollback, which
  // shows that both calls work through the Querier they are given.
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  std::string inTx = repo_.EnsureCategoryUnder(ctx_, *tx, "Snacks", "").value();
  EXPECT_EQ(repo_.FindCategoryUnder(ctx_, *tx, "snacks", "").value(), inTx);
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(repo_.FindCategoryUnder(ctx_, DB(), "Snacks", "").value(), std::nullopt);
}

TEST_F(CatalogLookups, ItemExistsByNameAndCategory) {
  std::string dept = MustCategory("Drinks");
  std::string sub = repo_.EnsureCategoryUnder(ctx_, DB(), "Juice", dept).value();
  // This is a top-level category named "Hot". No "Juice" exists at top level, which the {"Tea",
  // "", "Juice"} case relies on.
  std::string topJuice = repo_.EnsureCategoryUnder(ctx_, DB(), "Hot", "").value();
  ItemInput retired = Item("Orange", 1, sub);
  retired.IsActive = false;
  MustCreate(retired);
  MustCreate(Item("Tea", 1, topJuice));
  MustCreate(Item("Bag"));
  struct Case {
    const char* item;
    const char* cat;
    const char* sub;
    bool want;
  } cases[] = {
      {"orange", "drinks", "juice", true},  // a retired item counts, ASCII case ignored
      {"Orange", "Drinks", "", false},      // not directly in the department
      {"Tea", "", "Hot", true},             // a sub-category alone is looked up at top level
      {"Tea", "", "Juice", false},          // Juice is no top-level category
      {"Bag", "", "", true},                // uncategorised
      {"Tea", "", "", false},
      {"  ", "", "", false},
      {"Orange", "Missing", "Juice", false},
  };
  for (const auto& c : cases) {
    auto got = repo_.ItemExistsByNameAndCategory(ctx_, DB(), c.item, c.cat, c.sub);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.item << "/" << c.cat << "/" << c.sub;
  }
}

TEST_F(CatalogLookups, ActiveItemsByFoldedName) {
  // Two active items whose names differ only in case; both ids must come back under the one key
  // "cola".
  std::string a = MustCreate(Item("cola"));
  std::string b = MustCreate(Item("COLA"));
  ItemInput old = Item("Cola");
  old.IsActive = false;
  MustCreate(old);
  // The literal is split because a hex escape takes in all hex digits that follow it: unsplit, the
  // "C" of "CLAIR" would become part of \x89.
  std::string e =
      MustCreate(Item("\xc3\x89"
                      "CLAIR"));
  auto got = repo_.ActiveItemIDsByName(ctx_, DB(),
                                       std::vector<std::string>{" Cola ", "", "  ",
                                                                "\xc3\xa9"
                                                                "clair",
                                                                "none"});
  ASSERT_TRUE(got) << got.error();
  // Five names were asked for, but the two blank ones and "none" leave no key, so two remain.
  ASSERT_EQ(got->size(), 2u);
  auto colas = got->at("cola");
  // The query has no ORDER BY, so the order of the ids is not fixed; both sides are sorted before
  // they are compared.
  std::sort(colas.begin(), colas.end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(colas, want);
  EXPECT_EQ(got->at("\xc3\xa9"
                    "clair"),
            std::vector<std::string>{e});
  EXPECT_TRUE(repo_.ActiveItemIDsByName(ctx_, DB(), std::vector<std::string>{" "}).value().empty());
  EXPECT_EQ(FoldItemName("  \xc3\x9c"
                         "BER Caf\xc3\x89  "),
            "\xc3\xbc"
            "ber caf\xc3\xa9");
}

}  // namespace
}  // namespace cv::catalog
