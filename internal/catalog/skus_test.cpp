/*
 * Pins down how new item codes are chosen, from the prefix taken out of a name to the backfill of
 * a whole store. The tests seed items, barcodes and categories, partly by raw SQL so that a NULL
 * or blank SKU can exist, and then ask nextItemSKU or the repository for a code. What comes back
 * depends on the codes stored so far, so the order of statements inside a test matters. The plan
 * and the backfill are held against one expected list, because both must give the same codes in
 * the same order.
 */
#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/skus.h"

namespace cv::catalog {
namespace {

class CatalogSKUs : public CatalogTest {
 protected:
  // The name is built from the SKU, so items with different SKUs also differ in name.
  void ItemWithSKU(const std::string& sku, std::optional<std::string> category = std::nullopt) {
    ItemInput it = Item("x-" + sku, 1, std::move(category));
    it.SKU = sku;
    MustCreate(it);
  }
  // A failed call returns its error text in place of a code, so it shows up as a readable mismatch
  // in the comparison.
  std::string Next(std::optional<std::string> category, const SKUSet* reserved = nullptr) {
    auto r = nextItemSKU(ctx_, DB(), category, reserved);
    return r ? *r : r.error().message();
  }
};

// Accents fold to the plain letter and other signs drop out, so "a-b" gives AB. The fallback ITEM
// covers a single character, digits without a letter, and names with nothing usable left.
TEST(SKUPrefix, FromNames) {
  struct Case {
    // Some literals are split after a hex escape because a following c or e is itself a hex digit
    // and would be read as part of the escape.
    const char* name;
    const char* want;
  } cases[] = {
      {"B\xc3\xa4"
       "ckerei",
       "BAC"},
      {"Stra\xc3\x9f"
       "e",
       "STR"},
      {"7Up", "7UP"},
      {"Caf\xc3\xa9 Bar", "CAF"},
      {"A", "ITEM"},
      {"123", "ITEM"},
      {"\xd0\x9c\xd0\xbe\xd0\xbb\xd0\xbe\xd0\xba\xd0\xbe", "ITEM"},
      {"a-b", "AB"},
      {"\xc3\x9f", "ITEM"},
      {"", "ITEM"},
  };
  for (const auto& c : cases) EXPECT_EQ(skuPrefixFromName(c.name), c.want) << c.name;
}

// The next number follows the highest value, not the longest text: 0007 and 7 are both 7, the
// longer one sets four digits, and the result is 0008. After 9999999 the next value needs eight
// digits, one more than plain numbering allows, so the prefix form takes over.
TEST_F(CatalogSKUs, NumericWithinTheCategory) {
  struct Case {
    const char* what;
    std::vector<std::string> skus;
    std::vector<std::string> barcodes;  // taken codes elsewhere
    std::string want;
  } cases[] = {
      {"continues the highest", {"001", "002", "017"}, {}, "018"},
      {"the longest text of the highest value gives the width", {"0007", "7"}, {}, "0008"},
      {"a single zero", {"0"}, {}, "1"},
      {"skips a number used as a barcode", {"017"}, {"018"}, "019"},
      {"eight digits would not fit: prefixed instead", {"9999999"}, {}, "BAK-0001"},
      {"no plain numbers: prefixed from the name", {"A-1"}, {}, "BAK-0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Items and categories left by the case before would shift the numbers expected here. Items go
    // before the categories they refer to.
    Exec("DELETE FROM inventory");
    Exec("DELETE FROM items");
    Exec("DELETE FROM categories");
    std::string cat = MustCategory("Bakery");
    for (const auto& s : c.skus) ItemWithSKU(s, cat);
    if (!c.barcodes.empty()) {
      // The barcode needs an item to hang on. This one has no category, so it stays out of
      // Bakery's numbering while its barcode 018 still blocks that code.
      ItemWithSKU("OTHER");
      for (const auto& b : c.barcodes) {
        Exec("INSERT INTO item_barcodes (barcode, item_id) SELECT ?, id FROM items WHERE sku = 'OTHER'", b);
      }
    }
    EXPECT_EQ(Next(cat), c.want);
  }
}

TEST_F(CatalogSKUs, PrefixedSequences) {
  std::string cat = MustCategory(
      "B\xc3\xa4"
      "ckerei");
  EXPECT_EQ(Next(cat), "BAC-0001");
  ItemWithSKU("BAC-0012");
  EXPECT_EQ(Next(cat), "BAC-0013");
  // Four digits is a minimum width, not a limit, so the sequence simply goes on with five.
  ItemWithSKU("BAC-12345");
  EXPECT_EQ(Next(cat), "BAC-12346");
  // Neither code may move the sequence: with case ignored, bac-99999 would push the next number to
  // 100000.
  ItemWithSKU("bac-99999");
  ItemWithSKU("BAC-X1");
  EXPECT_EQ(Next(cat), "BAC-12346") << "case-sensitive prefix, digits-only tails";
  SKUSet reserved{"BAC-12346"};
  EXPECT_EQ(Next(cat, &reserved), "BAC-12347");
  EXPECT_EQ(Next(std::nullopt), "ITEM-0001");
  // A blank category id is treated like no category at all.
  EXPECT_EQ(Next(std::string("  ")), "ITEM-0001");
  EXPECT_EQ(Next(std::string("gone")), "ITEM-0001") << "a category that no longer exists";
}

TEST_F(CatalogSKUs, PreviewForImportRows) {
  std::string dept = MustCategory("Drinks");
  // Juice exists only below Drinks, so the same name under another department must not find it and
  // its numbering.
  std::string juice = repo_.EnsureCategoryUnder(ctx_, DB(), "Juice", dept).value();
  ItemWithSKU("0041", juice);
  auto preview = [&](std::string_view d, std::string_view c, const SKUSet* reserved = nullptr) {
    auto r = repo_.PreviewItemSKU(ctx_, DB(), d, c, reserved);
    return r ? *r : r.error().message();
  };
  EXPECT_EQ(preview("drinks", "JUICE"), "0042") << "both exist: the category's own numbering";
  EXPECT_EQ(preview("Drinks", ""), "DRI-0001");
  EXPECT_EQ(preview("Drinks", "Smoothies"), "SMO-0001") << "a category still to be made";
  EXPECT_EQ(preview("Food", "Juice"), "JUI-0001") << "the department is missing, so its category is too";
  EXPECT_EQ(preview("", "Brand new"), "BRA-0001");
  EXPECT_EQ(preview("", ""), "ITEM-0001");
  SKUSet reserved{"0042"};
  EXPECT_EQ(preview("Drinks", "Juice", &reserved), "0043");
}

TEST_F(CatalogSKUs, PlanAndBackfill) {
  std::string bakery = MustCategory("Bakery");
  ItemWithSKU("007", bakery);
  ItemWithSKU("ITEM-0003");
  // No SKU is given, so both rows hold NULL and continue Bakery's 007 with 008 and 009.
  Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('b1', 'Bun', 1, ?), ('b2', 'Roll', 1, ?)", bakery,
       bakery);
  Exec("INSERT INTO items (id, name, base_price, sku) VALUES ('n1', 'Bag', 1, ' \t'), ('n2', 'Box', 1, NULL)");
  // Codes that start with a blank or a low character are codes all the same.
  Exec("INSERT INTO items (id, name, base_price, sku) VALUES ('k1', 'Cup', 1, ' 12'), ('k2', 'Jug', 1, '\t!'), "
       "('k3', 'Pot', 1, ' ')");
  // ITEM-0003 is the highest prefixed code, and this barcode takes the number after it, so the
  // first free code is ITEM-0005.
  Exec("INSERT INTO item_barcodes (barcode, item_id) VALUES ('ITEM-0004', 'n1')");
  EXPECT_EQ(repo_.CountItemsMissingSKU(ctx_, DB()), 5);

  // Items without a category come first. Each code handed out counts as taken for the next item,
  // also in the plan, where nothing is stored.
  std::vector<AssignedItemSKU> want{{"n1", "Bag", "ITEM-0005"},
                                    {"n2", "Box", "ITEM-0006"},
                                    {"k3", "Pot", "ITEM-0007"},
                                    {"b1", "Bun", "008"},
                                    {"b2", "Roll", "009"}};
  auto plan = repo_.PlanMissingItemSKUs(ctx_, DB());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, want);
  EXPECT_EQ(repo_.CountItemsMissingSKU(ctx_, DB()), 5) << "a plan writes nothing";

  auto done = repo_.BackfillMissingItemSKUs(ctx_, DB());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, want);
  EXPECT_EQ(Text("SELECT sku FROM items WHERE id = 'b2'"), "009");
  EXPECT_EQ(Text("SELECT sku FROM items WHERE id = 'k1'"), " 12");
  EXPECT_EQ(repo_.CountItemsMissingSKU(ctx_, DB()), 0);
  EXPECT_TRUE(repo_.BackfillMissingItemSKUs(ctx_, DB()).value().empty());
}

// RAISE(IGNORE) drops the update without an error, so the backfill sees a statement that succeeded
// but changed no row. Such an item must be missing from the result.
TEST_F(CatalogSKUs, BackfillLeavesACodeSetMeanwhileAlone) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  // The update of 'a' changes no row, as when a SKU was set after the list
  // was read.
  Exec("CREATE TRIGGER test_race BEFORE UPDATE OF sku ON items WHEN NEW.id = 'a' BEGIN SELECT RAISE(IGNORE); END");
  auto done = repo_.BackfillMissingItemSKUs(ctx_, DB());
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0], (AssignedItemSKU{"b", "B", "ITEM-0001"})) << "the skipped item's code goes to the next";
  EXPECT_EQ(Text("SELECT sku FROM items WHERE id = 'a'"), "<null>");
}

// The update of 'a' has already succeeded when 'b' is refused. SQLite's ABORT undoes only the
// failing statement, so the count of 2 at the end shows that the backfill itself takes back the
// earlier update.
TEST_F(CatalogSKUs, AFailedBackfillChangesNothing) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('a', 'A', 1), ('b', 'B', 1)");
  Exec(
      "CREATE TRIGGER test_refuse BEFORE UPDATE OF sku ON items WHEN NEW.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto done = repo_.BackfillMissingItemSKUs(ctx_, DB());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "backfill item skus: update b: refused");
  EXPECT_EQ(repo_.CountItemsMissingSKU(ctx_, DB()), 2);
}

}  // namespace
}  // namespace cv::catalog
