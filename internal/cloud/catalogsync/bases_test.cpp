// Upload bases: the comparison that tells a till edit from the agreed value,
// and the base a pulled row leaves, with the SKU the till keeps.
#include <gtest/gtest.h>

#include "internal/cloud/catalogsync/catalogsync_fixture_test.h"

namespace cv::catalogpull {
namespace {

// Checks the base helpers as plain functions on hand-written JSON text, with no database involved.
// The first test fixes what counts as equal, the second builds on that to find changed fields, and
// the third follows a base as pulled rows move it. Values are raw JSON, so a string carries its
// own quotes, and an empty string and null are different values throughout.
TEST(BaseCompare, NormalFormAndBarcodeKeyLists) {
  EXPECT_EQ(norm(R"({ "b": 1, "a": [1, 2] })"), norm(R"({"a":[1,2],"b":1})")) << "spacing and key order";
  EXPECT_NE(norm("1"), norm("1.0"));
  EXPECT_NE(norm(R"("")"), norm("null"));
  EXPECT_EQ(norm("  "), "null");
  EXPECT_EQ(norm("{oops"), "{oops") << "text that is no JSON compares as it is";

  EXPECT_EQ(keyList({"B", "C", "A"}), keyList({"B", "A", "C"})) << "only the first (primary) keeps its place";
  EXPECT_NE(keyList({"A", "B"}), keyList({"B", "A"}));
  EXPECT_EQ(keyList({}), "[]");
  EXPECT_EQ(baseKeys(R"([{"code":"b","key":"B"},{"code":"a","key":"A"}])"), keyList({"B", "A"}));
  EXPECT_TRUE(barcodesOf(R"([{"code":1}])").empty()) << "an entry that does not decode gives none";
  EXPECT_FALSE(parseBase("not json"));
  EXPECT_FALSE(parseBase("[1]"));
}

// Stands in for what readLocal would return. Fields left out of v compare as null, and the barcode
// keys are passed separately because changedFields does not look for barcodes in vals.
localValues item(values v, std::vector<std::string> keys = {}) {
  localValues l;
  l.vals = std::move(v);
  l.barcodeKeys = std::move(keys);
  l.found = true;
  return l;
}

TEST(BaseCompare, ChangedFieldsAgainstTheBase) {
  // The cloud's SKU is blank while the till kept X1, so a local X1 must count as unchanged. There
  // is no icon, which lets one case show that a field outside the base is ignored.
  values base = {{"name", R"("Tea")"},          {"sku", R"("")"},        {"sku_kept", R"("X1")"},
                 {"price_minor", "250"},        {"barcodes", "[]"},      {"net_quantity_value", "250"},
                 {"net_quantity_unit", R"("g")"}, {"description", R"("")"}};
  // want is compared in order and follows uploadFields. The second case leaves out description and
  // both net-quantity fields, so they read as null against the base and are expected beside sku.
  struct Case {
    const char* name;
    values local;
    std::vector<std::string> keys;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing changed", {{"name", R"("Tea")"}, {"sku", R"("X1")"}, {"price_minor", "250"}, {"description", R"("")"},
                          {"net_quantity_value", "250"}, {"net_quantity_unit", R"("g")"}},
       {}, {}},
      {"the kept SKU is no edit, another SKU is", {{"name", R"("Tea")"}, {"sku", R"("X2")"}, {"price_minor", "250"}},
       {}, {"description", "sku", "net_quantity_value", "net_quantity_unit"}},
      {"a unit change reports both net-quantity fields",
       {{"name", R"("Tea")"}, {"sku", R"("X1")"}, {"price_minor", "250"}, {"description", R"("")"},
        {"net_quantity_value", "250"}, {"net_quantity_unit", R"("ml")"}},
       {}, {"net_quantity_value", "net_quantity_unit"}},
      {"a new barcode", {{"name", R"("Tea")"}, {"sku", R"("X1")"}, {"price_minor", "250"}, {"description", R"("")"},
                         {"net_quantity_value", "250"}, {"net_quantity_unit", R"("g")"}},
       {"4006381333931"}, {"barcodes"}},
      {"fields the base lacks are never changed", {{"name", R"("Tea")"}, {"sku", R"("X1")"}, {"price_minor", "250"},
                                                  {"description", R"("")"}, {"net_quantity_value", "250"},
                                                  {"net_quantity_unit", R"("g")"}, {"icon", R"("set:cup")"}},
       {}, {}},
  };
  // Cases without keys match the base's "[]", because an empty key list and an empty barcode array
  // both come out as the same text.
  for (const auto& c : cases) EXPECT_EQ(changedFields("item", base, item(c.local, c.keys)), c.want) << c.name;

  // The value did change from 250 to 500, but a pair with no agreed unit cannot be reported whole,
  // so it is dropped.
  values half = {{"net_quantity_value", "250"}};
  EXPECT_TRUE(changedFields("item", half, item({{"net_quantity_value", "500"}})).empty())
      << "a base without the unit reports no net-quantity change";
  EXPECT_TRUE(changedFields("item", {{"name", R"("A")"}}, item({{"name", R"("A")"}}, {"123"})).empty())
      << "a base without barcodes never reports one";
}

TEST(BaseCompare, ThePulledRowMovesTheBaseAndTheSKURules) {
  auto row = [](const char* data) { return decodeFields(data).value(); };
  // Covers the null handling and a partial row at once: price_minor is absent from the row, and
  // the old base has no barcodes, so the empty list must be added.
  values b = baseFromRow("item", row(R"({"name":"Tea","description":null,"sku":null,"icon":null})"),
                         values{{"sku", R"("OLD")"}, {"sku_kept", R"("K")"}, {"price_minor", "100"}});
  EXPECT_EQ(b["description"], R"("")") << "a null description agrees with an empty one";
  EXPECT_EQ(b["icon"], R"("")");
  EXPECT_EQ(b["sku"], R"("")");
  EXPECT_EQ(b["sku_kept"], R"("K")") << "a blank cloud SKU keeps the kept one";
  EXPECT_EQ(b["price_minor"], "100") << "fields the row does not carry keep their base";
  EXPECT_EQ(b["barcodes"], "[]");

  values real = baseFromRow("item", row(R"({"sku":"S9"})"), values{{"sku_kept", R"("K")"}});
  EXPECT_EQ(real["sku"], R"("S9")");
  EXPECT_FALSE(real.contains("sku_kept")) << "a real cloud SKU ends the kept one";

  values seeded = {{"sku", R"("X1")"}, {"sku_seeded", "true"}};
  values s1 = seeded;
  // The same base goes through two rows in turn: the first has no sku and changes nothing, the
  // second is blank and moves X1 to sku_kept.
  settleSeededSKU(s1, false, false);
  EXPECT_TRUE(s1.contains("sku_seeded")) << "a row without sku leaves the seeding open";
  settleSeededSKU(s1, true, true);
  EXPECT_EQ(s1["sku"], R"("")");
  EXPECT_EQ(s1["sku_kept"], R"("X1")");
  EXPECT_FALSE(s1.contains("sku_seeded"));
  values s2 = seeded;
  // With a real SKU in the row just the marker disappears; sku still reads X1, since taking over
  // the row's value is the work of baseFromRow.
  settleSeededSKU(s2, true, false);
  EXPECT_EQ(s2, (values{{"sku", R"("X1")"}}));

  EXPECT_EQ(beforeValue("barcodes", R"([{"code":"a1","key":"A1"}])"), R"([{"code":"a1","type":""}])");
}

}  // namespace
}  // namespace cv::catalogpull
