/*
 * Checks the row rules through the public functions of the package. Patched and Deep build raw
 * JSON; a table of cases runs it through parseRow and compares issue code, arguments and external
 * id. Further tests look at the fields of a full row, at the issue texts, and at normalizeBarcodes
 * against a fresh database where only EAN13 is enabled. Most cases change a single field of one
 * valid row, so the expected issue can come only from that field.
 */
#include "catimport/catsync/row.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catimport/catsync/catsync.h"
#include "internal/catalog/barcodes.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_repo.h"

namespace cv::catsync {
namespace {

using Json = nlohmann::json;

// A valid row with the patch applied (a null in the patch removes the key).
std::string Patched(const char* patch) {
  // The smallest row that passes: these three keys are the required ones, and the id "A1" is what
  // the cases expect back by default.
  Json j = {{"external_id", "A1"}, {"name", "Cola"}, {"price_minor", 150}};
  // A merge patch replaces arrays whole and adds keys by exact name, so "NAME" would join "name"
  // and not replace it. The cases on key case therefore spell out their JSON.
  j.merge_patch(Json::parse(patch));
  return j.dump();
}

// The outer object is level 1, so the loops start at 1 and add levels - 1 arrays: Deep(16) is one
// object around 15 arrays. The key "x" is unknown to the decoder, so at a permitted depth the row
// passes.
std::string Deep(int levels) {
  std::string s = R"({"external_id":"A1","name":"Cola","price_minor":1,"x":)";
  for (int i = 1; i < levels; ++i) s += "[";
  for (int i = 1; i < levels; ++i) s += "]";
  return s + "}";
}

// Limits are tested in pairs, the last value that passes and the first that fails, such as vat
// 10000 and 10001. A new rule in checkRow needs both, and its place in the order matters, because
// a row reports only its first issue.
TEST(CatsyncParseRow, LimitsTypesAndIssueCodes) {
  // Each string is exactly as long as its field allows; the failing case adds one more character
  // to it.
  const std::string s128(128, 'x'), n128(128, 'n'), s1000(1000, 'd'), s64(64, 'k');
  struct Case {
    std::string name, raw;
    std::string code;  // "" passes
    // The default fits rows that pass or fail after the id was read. Cases that fail earlier, in
    // the raw text, the decode or the id itself, must give "" here.
    std::string ext = "A1";
    // Only issues whose text has a placeholder carry arguments, such as {"4"} for the category
    // depth.
    std::vector<std::string> args = {};
  } cases[] = {
      {"a plain row", Patched("{}"), ""},
      {"null is an empty row", "null", "external_id_invalid", ""},
      {"an array", "[]", "row_not_object", ""},
      {"a string", R"("A1")", "row_not_object", ""},
      {"cut short", R"({"external_id":"A1")", "row_not_object", ""},
      {"a second object after it", Patched("{}") + " {}", "row_not_single_object", ""},
      {"trailing words", Patched("{}") + " and more", "row_not_single_object", ""},
      {"blanks after it", Patched("{}") + " \n", ""},
      {"keys in any case", R"({"External_ID":"A1","NAME":"Cola","Price_Minor":0})", ""},
      {"over 64 KiB", Patched(("{\"description\":\"" + std::string(kMaxRowBytes, 'd') + "\"}").c_str()),
       "row_invalid", ""},
      {"16 levels deep", Deep(16), ""},
      {"17 levels deep", Deep(17), "row_invalid", ""},
      {"a raw NUL", Patched("{}").insert(1, 1, '\0'), "row_invalid", ""},
      {"invalid UTF-8", R"({"external_id":"A1","name":"Col)" "\xff" R"(a","price_minor":1})", "row_invalid", ""},

      {"external id of 128", Patched(("{\"external_id\":\"" + s128 + "\"}").c_str()), "", s128},
      {"external id of 129", Patched(("{\"external_id\":\"" + s128 + "y\"}").c_str()), "external_id_invalid", ""},
      {"external id with a tab", Patched(R"({"external_id":"A\t1"})"), "external_id_invalid", ""},
      {"no external id", Patched(R"({"external_id":null})"), "external_id_invalid", ""},
      {"a number as external id", Patched(R"({"external_id":7})"), "row_not_object", ""},
      // The catalogue's one bound for names.
      {"name of 128", Patched(("{\"name\":\"" + n128 + "\"}").c_str()), ""},
      {"name of 129", Patched(("{\"name\":\"" + n128 + "n\"}").c_str()), "name_invalid"},
      {"a name on two lines", Patched(R"({"name":"Co\nla"})"), "name_invalid"},
      {"a blank name", Patched(R"({"name":"  "})"), "name_invalid"},

      {"price 0", Patched(R"({"price_minor":0})"), ""},
      {"price at its limit", Patched(R"({"price_minor":100000000000})"), ""},
      {"price past its limit", Patched(R"({"price_minor":100000000001})"), "price_invalid"},
      {"a negative price", Patched(R"({"price_minor":-1})"), "price_invalid"},
      {"no price", Patched(R"({"price_minor":null})"), "price_invalid"},
      {"a price of 1.0", R"({"external_id":"A1","name":"Cola","price_minor":1.0})", "row_not_object", ""},
      {"a price of 12.5", Patched(R"({"price_minor":12.5})"), "row_not_object", ""},
      {"a price as text", Patched(R"({"price_minor":"150"})"), "row_not_object", ""},
      {"a price past 64 bits", R"({"external_id":"A1","name":"Cola","price_minor":9223372036854775808})",
       "row_not_object", ""},

      {"sku of 64", Patched(("{\"sku\":\"" + s64 + "\"}").c_str()), ""},
      {"sku of 65", Patched(("{\"sku\":\"" + s64 + "k\"}").c_str()), "sku_invalid"},
      {"a blank sku is none", Patched(R"({"sku":"   "})"), ""},

      {"five levels, one blank", Patched(R"({"category_path":["A","B"," ","D","E"]})"), "category_too_deep", "A1",
       {"4"}},
      {"a blank level", Patched(R"({"category_path":["Drinks"," "]})"), "category_level_invalid"},
      {"four levels", Patched(R"({"category_path":["A","B","C","D"]})"), ""},
      {"a number as level", Patched(R"({"category_path":["A",1]})"), "row_not_object", ""},

      {"vat 10000", Patched(R"({"vat_rate_bp":10000})"), ""},
      {"vat 10001", Patched(R"({"vat_rate_bp":10001})"), "vat_out_of_range"},
      {"vat -1", Patched(R"({"vat_rate_bp":-1})"), "vat_out_of_range"},
      {"stock at its limits", Patched(R"({"stock_qty":-1000000000})"), ""},
      {"stock past its limit", Patched(R"({"stock_qty":1000000000.5})"), "stock_out_of_range"},
      {"active as text", Patched(R"({"active":"no"})"), "row_not_object", ""},

      {"description of 1000", Patched(("{\"description\":\"" + s1000 + "\"}").c_str()), ""},
      {"description of 1001", Patched(("{\"description\":\"" + s1000 + "d\"}").c_str()), "description_invalid"},
      {"a description on two lines", Patched(R"({"description":"one\ntwo"})"), ""},
      {"a description with a bell", Patched(R"({"description":"one\u0007"})"), "description_invalid"},

      {"net quantity of 500 ml", Patched(R"({"net_quantity_value":500,"net_quantity_unit":"ml"})"), ""},
      {"unit in capitals", Patched(R"({"net_quantity_value":500,"net_quantity_unit":"ML"})"), "net_quantity_invalid"},
      {"a value of 0", Patched(R"({"net_quantity_value":0,"net_quantity_unit":"g"})"), "net_quantity_invalid"},
      {"a unit alone", Patched(R"({"net_quantity_unit":"g"})"), "net_quantity_invalid"},

      {"eleven copies of one code", Patched(R"({"barcodes":["B1","B1","B1","B1","B1","B1","B1","B1","B1","B1","B1"]})"),
       "too_many_barcodes", "A1", {"10"}},
      {"ten codes, one repeated", Patched(R"({"barcode":"B1","barcodes":["B1","B2","B3","B4","B5","B6","B7","B8","B9"]})"),
       ""},
      {"an empty code", Patched(R"({"barcodes":["B1",""]})"), "barcode_invalid"},
      {"a code with a space", Patched(R"({"barcodes":["12 34"]})"), "barcode_invalid"},
      {"a type without a code", Patched(R"({"barcode":" ","barcode_type":"EAN13"})"), "barcode_invalid"},
      {"a code that is not its type's key", Patched(R"({"barcode":"4006381333932","barcode_type":"EAN13"})"),
       "barcode_invalid"},
      {"a number among the codes", Patched(R"({"barcodes":[4006381333931]})"), "row_not_object", ""},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    // A new row for each case, so nothing can carry over from the case before.
    row r;
    auto [ext, got] = parseRow(c.raw, r);
    EXPECT_EQ(got.Code, c.code);
    EXPECT_EQ(got.Args, c.args);
    // Checked for failed rows too: a bad price still returns "A1", while a wrong JSON type returns
    // an empty id, as decoding comes before the id check.
    EXPECT_EQ(ext, c.ext);
    if (!c.code.empty()) {
      // The name stands for the whole row. It is a telling field, because a row with a bad price
      // had its name stored before the failure.
      EXPECT_EQ(r.name, "") << "a failed row is empty";
    }
  }
}

// Sends every field with a value that differs from its default or sits on an edge, then parses a
// minimal row into the same struct.
TEST(CatsyncParseRow, WhatAGoodRowHolds) {
  row r;
  auto [ext, got] = parseRow(R"({"external_id":"  A1 ","name":" Cola ","NAME":"folded","price_minor":150,
      "barcode":" 4006381333931 ","barcode_type":"ean13","barcodes":["4006381333931","X-2"],
      "category_path":[],"vat_rate_bp":0,"stock_qty":5,"active":false,"sold_by_weight":true,
      "description":" ","age_restricted":false})",
                             r);
  ASSERT_TRUE(got.none()) << got.Code;
  // The blanks around the id are gone, both here and in the name.
  EXPECT_EQ(ext, "A1");
  EXPECT_EQ(r.name, "Cola");  // the exact key before the folded one
  // Three codes were sent. The single one, once trimmed, equals the first of the list, so the
  // repeat is dropped and two remain.
  ASSERT_EQ(r.barcodes.size(), 2u);
  // A valid EAN-13 number: the digits before the last add up to 20 + 3 * 23 = 89, and 1 more
  // reaches 90, so the check digit is 1.
  EXPECT_EQ(r.barcodes[0].Barcode, "4006381333931");
  // Sent as "ean13" and stored in capitals.
  EXPECT_EQ(r.barcodes[0].BarcodeType, "EAN13");
  EXPECT_EQ(r.barcodes[1].Barcode, "X-2");
  // The type belongs to the single barcode alone; codes from the list stay untyped until
  // normalizeBarcodes.
  EXPECT_EQ(r.barcodes[1].BarcodeType, "");
  ASSERT_TRUE(r.catPath);
  EXPECT_TRUE(r.catPath->empty());  // given empty: clears the category
  // The rate sent was 0, so only the flag can show that it was given.
  EXPECT_TRUE(r.hasVAT);
  EXPECT_TRUE(r.hasStock);
  EXPECT_FALSE(r.active);
  EXPECT_TRUE(r.weighed);
  // A blank description trims to nothing and passes, where a blank name would fail.
  EXPECT_EQ(r.desc, "");
  // An explicit false must stay apart from a key left out, which would be an empty optional.
  EXPECT_EQ(r.age, std::optional<bool>(false));

  // Left out, each leaves the item's value alone.
  ASSERT_TRUE(parseRow(Patched("{}"), r).second.none());
  // r still held the full row before this call, so these checks also show that parseRow resets it.
  EXPECT_FALSE(r.catPath);
  EXPECT_FALSE(r.hasVAT || r.hasStock || r.age || r.nqValue);
  // Back to the default of true, after the false of the first row.
  EXPECT_TRUE(r.active);
}

TEST(CatsyncParseRow, IssueTexts) {
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((rowIssue{"category_too_deep", {"4"}}.Text()), "category_path is deeper than 4 levels");
  EXPECT_EQ((rowIssue{"barcode_taken", {"B1"}}.Text()), "barcode B1 belongs to another item");
  // A text without a placeholder needs no arguments and comes out as it stands in the table.
  EXPECT_EQ((rowIssue{"sku_taken", {}}.Text()), "sku belongs to another item");
}

TEST(CatsyncNormalizeBarcodes, TheShopsSymbologiesDecide) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  catalog::BarcodeRepo barcodes(fx->db());
  const std::vector<std::string> ean_only = {"EAN13"};
  // Must be set before the first normalizeBarcodes call, since the enabled symbologies decide
  // which codes are accepted.
  ASSERT_TRUE(barcodes.settings().SetEnabledBarcodeSymbologies(ctx, fx->db(), ean_only));
  row r;
  // parseRow already drops the second copy, so a single untyped code reaches normalizeBarcodes.
  ASSERT_TRUE(parseRow(Patched(R"({"barcodes":["4006381333931","4006381333931"]})"), r).second.none());
  EXPECT_TRUE(normalizeBarcodes(ctx, barcodes, fx->db(), r).none());
  ASSERT_EQ(r.barcodes.size(), 1u);
  // No type was sent; the match against the enabled symbologies filled it in.
  EXPECT_EQ(r.barcodes[0].BarcodeType, "EAN13");
  EXPECT_TRUE(r.barcodes[0].IsPrimary);
  // The placeholder owner used during the match must not remain in the row.
  EXPECT_EQ(r.barcodes[0].ItemID, "");

  // A code that only a switched-off symbology reads is refused as sent.
  ASSERT_TRUE(parseRow(Patched(R"({"barcodes":["4006381333931","ABC-1"]})"), r).second.none());
  // "ABC-1" has a valid form and so got through parseRow; it is the match against the shop's
  // settings that refuses it.
  auto got = normalizeBarcodes(ctx, barcodes, fx->db(), r);
  EXPECT_EQ(got, (rowIssue{"barcode_not_accepted", {"ABC-1"}}));
  // The first code was accepted before the second failed, yet the row keeps both, as the new list
  // is stored only when every code fits.
  EXPECT_EQ(r.barcodes.size(), 2u);
}

}  // namespace
}  // namespace cv::catsync
