#include "catimport/importparse/field_parsers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "internal/base/text.h"

namespace cv::importparse {
namespace {

TEST(ParsePrice, Table) {
  struct Case {
    const char* text;
    int decimals;
    int64_t want;  // -1: "empty price"; -2: "unparseable price" with the input quoted
  } cases[] = {
      {"12,50", 2, 1250},
      {"€ 3,99", 2, 399},
      {"1.234,56", 2, 123456},
      {"1,234.56", 2, 123456},
      {"1,234", 2, 123},  // a lone comma with 2 decimals is a decimal point
      {"2,5", 2, 250},
      {"1,234", 0, 1234},
      {"1.234", 0, 1234},
      {"12,50", 0, 13},
      {"1,234,567", 2, 123456700},
      {"1.234.567", 0, 1234567},
      {"2.675", 2, 267},  // 2.675 × 100 is just below 267.5 as a double
      {"£2.50", 2, 250},
      {"0.005", 2, 1},  // halves away from zero
      {"1000000000", 2, 100000000000},  // the largest price read
      {"", 2, -1},
      {"   ", 2, -1},
      {"abc", 2, -1},
      {"-", 2, -1},
      {"-5", 2, -2},
      {"1.2.3", 2, -2},
      // Words or ranges inside the number are no price of their digits.
      {"2 for 1", 2, -2},
      {"12-15", 2, -2},
      {"3/kg", 2, 300},  // the unit after the number is not inside it
      {"12.50 EUR", 2, 1250},
      {"1 234,50", 2, 123450},
      {"1\u00a0234,50", 2, 123450},
      {"1'234.50", 2, 123450},
      {"1000000000.01", 2, -2},  // past 100000000000 minor units
      {"99999999999999999999999", 0, -2},
      // Plain texts at the edges of the bound and of the currency's digits.
      {"100000000000", 0, 100000000000},
      {"100000000001", 0, -2},
      {"999999999.99", 2, 99999999999},
      {"1000000000.0", 2, 100000000000},
      {"100000000000000000", 2, -2},  // 18 digits: refused, not overflowed
      {"0.000000000000000001", 18, 1},
      {"0.0000001", 18, 100000000000},
      {"0.00000010000000001", 18, -2},
      {"12.5", 0, 13},     // more decimals than the currency has: rounded
      {"12.345", 2, 1235},
      {"0012.50", 2, 1250},
      {".5", 2, 50},
      {"5.", 2, 500},
      // Plain prices are read by a short path of their own; these texts at
      // its edges must read as the general rule reads them.
      {"0", 2, 0},
      {"7", 0, 7},
      {"007", 2, 700},
      {"12.", 0, 12},  // a bare point with no minor units
      {"12.3", 0, 12},
      {"12.99", 2, 1299},
      {"12.999", 2, 1300},
      {"12.9.9", 2, -2},
      {"+12", 2, 1200},  // the sign is dropped with the other characters
      {"-0", 2, 0},
      {"--1", 2, -2},
      {" 12.50", 2, 1250},
      {"12.50 ", 2, 1250},
      {"\xc2\xa0" "12.50", 2, 1250},
      {"1 234", 0, 1234},
      {"1,5", 2, 150},
      {"12a", 2, 1200},
      {"999999999999999999", 0, -2},        // 18 digits, above the bound
      {"1000000000000000000", 0, -2},       // 19 digits
      {"00000000000000000012", 2, 1200},    // 20 digits, most of them leading zeros
      {"0000000000000000001.5", 2, 150},
      {"100000000000.0", 0, 100000000000},
      {"99999999999.999999999999999999", 0, 100000000000},
      {"1.", 2, 100},
      {".", 2, -2},
      {"..", 2, -2},
  };
  for (const auto& c : cases) {
    auto r = ParsePrice(c.text, c.decimals);
    if (c.want >= 0) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text << " with " << c.decimals;
    } else {
      ASSERT_FALSE(r) << c.text << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.want == -1 ? "empty price" : "unparseable price " + Quote(c.text));
    }
  }
}

// A catalogue's price is read as it stands or refused: never rounded to
// another amount without a word.
TEST(ParseExactPrice, Table) {
  struct Case {
    const char* text;
    int decimals;
    int64_t want;  // -1: "empty price"; -2: "unparseable price"; -3: more decimals than the currency has
  } cases[] = {
      {"0.001", 2, -3},  // not a free item
      {"2.505", 2, -3},  // not 2.50
      {"1500.50", 0, -3},  // a yen price with sen
      {"12,50", 0, -3},
      {"1,234", 2, -3},  // 1.234 or 1234: the file does not say, so the person does
      {"0.005", 2, -3},
      {"€ 3,999", 2, -3},
      {"2.50", 2, 250},
      {"2.5", 2, 250},
      {"2.500", 2, 250},  // zeros beyond the decimals change nothing
      {"£2.50", 2, 250},
      {"1500", 0, 1500},
      {"1500.00", 0, 1500},
      {"1.234", 0, 1234},  // a thousands point with no minor units
      {"12,50", 2, 1250},
      {"1.234,56", 2, 123456},
      {"2.2999999999999998", 2, 230},  // a workbook's stored 2.30
      {"0.000000000000000001", 18, 1},
      {"1000000000", 2, 100000000000},
      {"0", 2, 0},
      {"", 2, -1},
      {"abc", 2, -1},
      {"-5", 2, -2},
      {"1000000000.01", 2, -2},  // past the bound, whatever its decimals
  };
  for (const auto& c : cases) {
    auto r = ParseExactPrice(c.text, c.decimals);
    if (c.want >= 0) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text << " with " << c.decimals;
      continue;
    }
    ASSERT_FALSE(r) << c.text << " with " << c.decimals << " gave " << *r;
    if (c.want == -3) {
      EXPECT_TRUE(Is(r.error(), ErrPriceDecimals)) << r.error().message();
      EXPECT_EQ(r.error().message(), fmt::format("price {} has more decimals than the currency's {}", Quote(c.text),
                                                 c.decimals));
    } else {
      EXPECT_FALSE(Is(r.error(), ErrPriceDecimals)) << r.error().message();
      EXPECT_EQ(r.error().message(), c.want == -1 ? "empty price" : "unparseable price " + Quote(c.text));
    }
  }
  EXPECT_EQ(ShortestNumberText("2.5049999999999999"), "2.505");
  EXPECT_EQ(ShortestNumberText("1E-3"), "0.001");
  EXPECT_EQ(ShortestNumberText("free"), "free");
}

TEST(NormalizeDecimalComma, Table) {
  struct Case {
    const char* in;
    int decimals;
    const char* want;
  } cases[] = {
      {"1234", 2, "1234"},  {"1.234,56", 2, "1234.56"}, {"1,234.56", 2, "1234.56"}, {"12,5", 2, "12.5"},
      {"1,234", 2, "1.234"}, {"1,234", 0, "1234"},       {"1.234", 0, "1234"},       {"1.5", 0, "1.5"},
      {"1,5", 0, "1.5"},     {"1,2,3", 2, "1,2,3"},      {"1,234,567", 2, "1234567"}, {"€ 1.234", 2, "€ 1.234"},
      // A nought before three digits is no thousands group: "0.125" is never 125.
      {"0.125", 0, "0.125"}, {"0,125", 0, "0.125"},      {"-0,125", 0, "-0.125"},     {",125", 0, ".125"},
      {"10,125", 0, "10125"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeDecimalComma(c.in, c.decimals), c.want) << c.in;
}

TEST(ParseTaxRateBP, Table) {
  struct Case {
    const char* text;
    int64_t want;  // -1 empty, -2 unparseable
  } cases[] = {{"20 %", 2000}, {"0", 0}, {"100", 10000}, {" 7.5% ", 750}, {"19", 1900}, {"0.125", 13},
               {"100.5", -2}, {"-1", -2}, {"5,5", -2}, {"NaN", -2}, {"inf", -2}, {"%", -1}, {"", -1},
               // Whole rates at the edges of their short path.
               {"0100", 10000},    {"101", -2},       {"000", 0},
               {" 20 ", 2000},     {"20%", 2000},     {"20 % ", 2000},      {"\xc2\xa0" "20", 2000},
               {"+20", 2000},      {"-0", 0},         {"20.0", 2000},       {"2e1", 2000},
               {"1,0", -2},        {"20 20", -2},     {"999999999999999999", -2},
               {"100000000000000000000", -2},         {"0000000000000000000020", 2000}};
  for (const auto& c : cases) {
    auto r = ParseTaxRateBP(c.text);
    if (c.want >= 0) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.want == -1 ? "empty tax rate" : "unparseable tax rate " + Quote(c.text));
    }
  }
}

TEST(ParseNetQuantity, Table) {
  auto ok = parseNetQuantity(" 500 ", "G");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value, 500);
  EXPECT_EQ(ok->unit, "g");
  EXPECT_TRUE(parseNetQuantity("1", "EA"));
  EXPECT_FALSE(parseNetQuantity("1.5", "kg"));
  EXPECT_FALSE(parseNetQuantity("0", "g"));
  EXPECT_FALSE(parseNetQuantity("250", "kg"));
  EXPECT_FALSE(parseNetQuantity("", "ml"));
  EXPECT_FALSE(parseNetQuantity("500", ""));
  EXPECT_FALSE(parseNetQuantity("99999999999999999999", "g"));
}

TEST(YesNo, Table) {
  for (const char* yes : {"1", "t", "Y", " yes ", "TRUE"}) EXPECT_EQ(parseYesNo(yes), true) << yes;
  for (const char* no : {"0", "f", "n", "No", "false"}) EXPECT_EQ(parseYesNo(no), false) << no;
  for (const char* neither : {"", "maybe", "2", "oui"}) EXPECT_EQ(parseYesNo(neither), std::nullopt) << neither;
  EXPECT_TRUE(isTruthy(" Yes"));
  EXPECT_FALSE(isTruthy("t"));  // recognised as yes, but not truthy
  EXPECT_FALSE(isTruthy(""));
}

TEST(ApplyReorderLevel, Table) {
  struct Case {
    const char* level;
    const char* alert;
    bool has;
    int64_t value;
    const char* issue_raw;  // nullptr for no issue
  } cases[] = {
      {"5", "no", false, 0, nullptr},     {"5", "yes", true, 5, nullptr},   {"5", "", true, 5, nullptr},
      {" 12.0 ", "", true, 12, nullptr},  {"1e3", "", true, 1000, nullptr}, {"12.5", "", false, 0, "12.5"},
      {"-1", "", false, 0, "-1"},         {"1000001", "", false, 0, "1000001"}, {"  ", "yes", false, 0, nullptr},
      {"lots", "maybe", false, 0, "lots"},
  };
  for (const auto& c : cases) {
    ImportItem item;
    applyReorderLevel(item, c.level, c.alert);
    EXPECT_EQ(item.HasReorderLevel, c.has) << c.level;
    EXPECT_EQ(item.ReorderLevel, c.value) << c.level;
    EXPECT_EQ(item.ReorderLevelIssue, c.issue_raw ? "invalid" : "") << c.level;
    EXPECT_EQ(item.ReorderLevelIssueRaw, c.issue_raw ? c.issue_raw : "") << c.level;
  }
  ImportItem item;
  applyTrackStock(item, "maybe");
  EXPECT_FALSE(item.HasTracksStock);
  applyTrackStock(item, "no");
  EXPECT_TRUE(item.HasTracksStock);
  EXPECT_FALSE(item.TracksStock);
}

TEST(Barcodes, NormalizeAndDerive) {
  const std::vector<std::string> enabled = {"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128"};
  auto ean = normalizeBarcode("5012345678900.0", enabled);
  ASSERT_TRUE(ean);
  EXPECT_EQ(ean->SymbologyID, "EAN13");
  EXPECT_EQ(ean->LookupKey, "5012345678900");
  // Not a spreadsheet's number: matched as written.
  auto dot = normalizeBarcode(".0", enabled);
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->LookupKey, ".0");
  auto abc = normalizeBarcode("ABC.0", enabled);
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->LookupKey, "ABC.0");
  EXPECT_FALSE(normalizeBarcode("5012345678900", std::vector<std::string>{"EAN8"}));

  DerivedBarcode d = DeriveNumberBarcode("12345", enabled);
  EXPECT_EQ(d.barcode, "12345");
  EXPECT_EQ(d.symbology, "CODE128");
  EXPECT_EQ(d.issue, "");
  DerivedBarcode none = DeriveNumberBarcode("12345", std::vector<std::string>{"EAN13"});
  EXPECT_EQ(none.barcode, "");
  EXPECT_EQ(none.issue, "no_symbology_match");
  EXPECT_EQ(none.issue_raw, "12345");
}

TEST(Barcodes, TheMatcherAgreesWithTheRegistry) {
  const std::vector<std::vector<std::string>> sets = {
      {},
      {"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128", "CODE39", "INTERNAL_PLU"},
      {"CODE128", "EAN13_WEIGHT_PREFIX2X", "EAN13"},
      {"EAN13_PRICE_PREFIX02", "UPCA", "NOT_A_KIND"},
      {"INTERNAL_PLU"},
  };
  const char* codes[] = {"",          "5012345678900", "2112345012347", "0212345012340", "036000291452",
                         "01234565",  "12345",         "ABC-12",        "käse",          "96385074",
                         "00012345678905", " 5012345678900"};
  for (const auto& enabled : sets) {
    BarcodeMatcher matcher(enabled);
    for (const char* code : codes) {
      EXPECT_EQ(matcher.Match(code), barcode::Shared().Match(enabled, code)) << code << " with " << enabled.size();
    }
  }
}

TEST(ParseFloat, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"0", 0.0},
      {"123", 123.0},
      {"000123", 123.0},
      {"123456789012345", 123456789012345.0},
      {"1234567890123456789", 1234567890123456789.0},
      {"-5", -5.0},
      {"+5", 5.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"1e400", HUGE_VAL},  // out of range: the callers' bounds refuse it
      {"-1e400", -HUGE_VAL},
      {"1000e-403", 0.0},
      {"0.0001e-400", 0.0},
      {"0.0001e313", HUGE_VAL},
      {"1e-400", 0.0},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // Arabic-Indic one
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.text), c.want) << c.text;
  // Digits after the point of a large number do not make it small.
  EXPECT_EQ(parseFloat("2." + std::string(400, '0') + "e308"), HUGE_VAL);
  EXPECT_EQ(parseFloat("0." + std::string(400, '0') + "1e-10"), 0.0);
  auto inf = parseFloat("-inf");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf) && *inf < 0);
  auto nan = parseFloat("nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// The key-only match that the readers use gives what the registry's Match
// gives, the spreadsheet's ".0" and the scale labels' own keys included.
TEST(Barcodes, TheKeyMatchAgreesWithTheDecodedOne) {
  const std::vector<std::vector<std::string>> sets = {
      {"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128", "CODE39", "INTERNAL_PLU"},
      {"EAN13_WEIGHT_PREFIX2X", "EAN13_PRICE_PREFIX02", "EAN13", "CODE39"},
      {"UPCE", "EAN8"},
      {},
  };
  const char* codes[] = {"5012345678900", "5012345678900.0", "2112345012347", "2112345012347.0", "0212345012340",
                         "04252614",      "96385074",        "ABC-12",        "abc.0",           ".0",
                         "",              "käse",            "5012345678901", "00012345678905"};
  for (const auto& enabled : sets) {
    BarcodeMatcher matcher(enabled);
    for (const char* code : codes) {
      std::string scratch;
      auto key = normalizeBarcode(code, matcher, scratch);
      auto decoded = normalizeBarcode(code, enabled);
      ASSERT_EQ(key.has_value(), decoded.has_value()) << code << " with " << enabled.size();
      if (!key) continue;
      EXPECT_EQ(key->symbology, decoded->SymbologyID) << code;
      EXPECT_EQ(key->key, decoded->LookupKey) << code;
    }
  }
}

TEST(SmallRules, ItemTypeAndFormulaGuard) {
  for (const char* gift : {"Gift Voucher", "gift-voucher", " GIFT_VOUCHER "}) EXPECT_EQ(ParseItemType(gift), "gift_voucher");
  for (const char* other : {"voucher", "", "giftvoucher"}) EXPECT_EQ(ParseItemType(other), "standard");

  const std::map<std::string, std::string> defuse = {
      {"'=SUM(A1)", "=SUM(A1)"}, {"'+44", "+44"}, {"'-5", "-5"},      {"'@x", "@x"}, {"'\tx", "\tx"},
      {"'\rx", "\rx"},           {"'Bread", "'Bread"}, {"'", "'"}, {"''=x", "''=x"}, {"=x", "=x"},
  };
  for (const auto& [in, want] : defuse) EXPECT_EQ(StripCSVDefuse(in), want) << in;
}

TEST(SourceExternalID, ByFormat) {
  std::map<std::string, std::string> cells = {{"item_id", "I1"}, {"variant_id", "V1"}, {"token", "TK"},
                                              {"handle", "t-shirt"}, {"variant_sku", "TS-R"}, {"sku", "S1"}};
  auto cell = [&cells](std::string_view key) -> std::string_view {
    auto it = cells.find(std::string(key));
    return it == cells.end() ? std::string_view() : std::string_view(it->second);
  };
  EXPECT_EQ(sourceExternalID("sumup", cell), "I1/V1");
  EXPECT_EQ(sourceExternalID("square", cell), "TK");
  EXPECT_EQ(sourceExternalID("shopify", cell), "t-shirt/TS-R");
  EXPECT_EQ(sourceExternalID("loyverse", cell), "t-shirt/S1");
  EXPECT_EQ(sourceExternalID("generic", cell), "");
  cells["variant_sku"] = "";
  EXPECT_EQ(sourceExternalID("shopify", cell), "t-shirt");
  cells["handle"] = "";
  EXPECT_EQ(sourceExternalID("shopify", cell), "");
}

}  // namespace
}  // namespace cv::importparse
