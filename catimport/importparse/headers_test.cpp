/*
 * Checks recognition, format detection, operator mapping, folding and delimiter choice, mostly
 * through tables of headers and expected results. The mapping cases share one header row in which
 * "VK" occurs twice and a German and an English description column stand side by side, so that
 * each refusal follows from the mapping and format alone. Refusals are compared through the
 * MappingError detail, with the message checked only at its start.
 */
#include "catimport/importparse/headers.h"

#include <gtest/gtest.h>

namespace cv::importparse {
namespace {

using Headers = std::vector<std::string>;

TEST(HeaderIndex, Passes) {
  // The rows pin the ranking of the passes: a plain "Price" in column 2 beats "Price (incl. VAT)"
  // in column 1, and "Reorder point" beats "Low stock" but loses to "Reorder level" once it
  // carries a note.
  struct Case {
    Headers headers;
    ColumnIndex want;  // only these keys are checked
  } cases[] = {
      {{"Item Name", "Price (incl. VAT)", "Price"}, {{"name", 0}, {"price", 2}}},
      {{"Low stock", "Reorder point"}, {{"reorder_level", 1}}},
      {{"Reorder level", "Reorder point (units)"}, {{"reorder_level", 0}}},
      {{"Price [EUR]", "Sold by weight (Y/N)"}, {{"price", 0}, {"weighed", 1}}},
      {{"Handle"}, {{"token", 0}, {"handle", 0}}},
      {{"  NAME ", "Price (net)"}, {{"name", 0}, {"price", 1}}},
      {{"Qty", "Quantity"}, {{"stock", 0}}},
  };
  for (const auto& c : cases) {
    ColumnIndex got = headerIndex(c.headers);
    for (const auto& [key, col] : c.want) {
      // Has to stop the test here, because got[key] below would insert 0 for a missing key and
      // pass wherever column 0 is expected.
      ASSERT_TRUE(got.contains(key)) << key << " in " << c.headers[0];
      EXPECT_EQ(got[key], col) << key << " in " << c.headers[0];
    }
  }
  // A byte-order mark is the caller's to remove.
  EXPECT_FALSE(headerIndex(Headers{"\xEF\xBB\xBFName"}).contains("name"));
  EXPECT_TRUE(headerIndex(Headers{"Colour", "Size"}).empty());
}

TEST(DetectFormat, Table) {
  struct Case {
    Headers headers;
    const char* want;
  } cases[] = {
      {{"Handle", "Name", "Sold by weight"}, "loyverse"},
      {{"Token", "Item Name", "Variation Name"}, "square"},
      {{"Name", "Set up different prices and VAT for takeaway"}, "sumup"},
      {{"Handle", "Title", "Variant SKU"}, "shopify"},
      {{"Item ID", "Variant ID", "Name"}, "sumup"},
      {{"Name", "Dept", "Price"}, "generic-erp"},
      {{"Name", "Price"}, "generic"},
      {{"\xEF\xBB\xBFHandle", "Title", "Variant SKU"}, "shopify"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectFormat(c.headers), c.want) << c.headers[0];
}

TEST(MappedIndex, OperatorMapping) {
  const Headers headers = {"Bezeichnung", "VK", "Beschreibung", "Description", "EAN", "VK"};
  // Mapped columns win and are not handed to another field.
  Mapping m = {{"name", "bezeichnung"}, {"price", "  Beschreibung  "}, {"description", ""}};
  auto idx = mappedIndex(headers, "generic", &m);
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->at("name"), 0);
  EXPECT_EQ(idx->at("price"), 2);
  EXPECT_FALSE(idx->contains("description"));  // excluded although a Description column exists
  // Barcode is not mapped and is recognised as usual; its number is still 4 although columns 0 and
  // 2 were blanked.
  EXPECT_EQ(idx->at("barcode"), 4);

  // In the second case "banana" is reported and not "colour", as unknown fields are sorted. In the
  // fifth, name claims the EAN column first, so sku gets the blame. The last text exceeds the
  // 1024-byte limit and comes back cut to 64 bytes.
  struct Case {
    const char* format;
    Mapping mapping;
    const char* code;
    const char* field;
    std::string header;
  } cases[] = {
      {"shopify", {{"name", "Bezeichnung"}}, "not_generic", "", ""},
      {"generic", {{"name", "Bezeichnung"}, {"colour", "x"}, {"banana", "y"}}, "unknown_field", "banana", ""},
      {"generic", {{"price", "Preis"}}, "header_not_found", "price", "Preis"},
      {"generic", {{"price", "VK"}}, "header_ambiguous", "price", "VK"},
      {"generic-erp", {{"name", "EAN"}, {"sku", "ean"}}, "header_reused", "sku", "ean"},
      {"generic", {{"price", std::string(1100, 'x')}}, "header_not_found", "price", std::string(64, 'x') + "…"},
  };
  for (const auto& c : cases) {
    auto r = mappedIndex(headers, c.format, &c.mapping);
    ASSERT_FALSE(r) << c.code;
    const MappingError* e = As<MappingError>(r.error());
    // The detail is dereferenced below, so a missing one must end the test.
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Field, c.field) << c.code;
    EXPECT_EQ(e->Header, c.header) << c.code;
    EXPECT_TRUE(r.error().message().starts_with(std::string("column mapping: ") + c.code + " (field \""))
        << r.error().message();
  }
  // No mapping, or an empty one, is the automatic recognition.
  Mapping empty;
  // "shopify" would be refused with a real mapping; an empty one returns before the format is
  // checked.
  EXPECT_EQ(*mappedIndex(headers, "shopify", &empty), headerIndex(headers));
  EXPECT_EQ(*mappedIndex(headers, "shopify", nullptr), headerIndex(headers));
}

TEST(HeaderFolding, NeutralAndFold) {
  EXPECT_EQ(foldHeader("  Item   Name \t"), "item name");
  // The no-break space counts as white space, and lower-casing covers letters beyond ASCII.
  EXPECT_EQ(foldHeader("ÜRÜN\u00a0KODU"), "ürün kodu");
  EXPECT_EQ(stripTrailingParen("price (incl. vat)"), "price");
  EXPECT_EQ(stripTrailingParen("price)"), "price)");
  for (const char* h : {"Name", "Price [EUR]", "Type", "\xEF\xBB\xBF  Barcode"}) EXPECT_TRUE(NeutralHeader(h)) << h;
  for (const char* h : {"Handle", "Variant SKU", "Colour", "", "  "}) EXPECT_FALSE(NeutralHeader(h)) << h;
  // A space follows the mark, so this holds only if the mark is removed before trimming.
  EXPECT_TRUE(hasExactHeader(Headers{"\xEF\xBB\xBF Variant SKU"}, "variant sku"));
  // The literal is split because the D of "Dept" is a hex digit and would be read as part of the
  // escape before it. The header matches only once its note is stripped.
  EXPECT_TRUE(hasColumn(Headers{"\xEF\xBB\xBF" "Dept (main)"}, "department"));
}

TEST(SniffDelimiter, Table) {
  // The four commas stand in the second line and are not counted.
  EXPECT_EQ(sniffDelimiter("a;b;c\n1,2,3,4,5"), ';');
  EXPECT_EQ(sniffDelimiter("a,b;c"), ',');
  EXPECT_EQ(sniffDelimiter("\"a;b\",c"), ',');
  EXPECT_EQ(sniffDelimiter("a\tb\tc;d"), '\t');
  // One semicolon against one tab: the semicolon is compared first and keeps its place.
  EXPECT_EQ(sniffDelimiter("a;b\tc"), ';');
  EXPECT_EQ(sniffDelimiter(""), ',');
  EXPECT_EQ(sniffDelimiter("name"), ',');
}

}  // namespace
}  // namespace cv::importparse
