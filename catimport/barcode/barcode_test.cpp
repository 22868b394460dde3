/*
 * Builds the registry with Default and checks what its public methods answer for fixed codes,
 * mostly from tables of cases. Key, Weight and Price build the expected Decoded, which is compared
 * as a whole, so a stray flag or value fails a case as surely as a wrong key. The Match table also
 * drives ScaleLabelKey, and a second list of codes is run through the function pointers of every
 * symbology. The cases share no changing state and can run in any order.
 */
#include "catimport/barcode/barcode.h"

#include <gtest/gtest.h>

namespace cv::barcode {
namespace {

// Taken from the registry itself, so a symbology added there joins the cases that enable
// everything without an edit here.
const std::vector<std::string> kAll = Default().IDs();

// Leaves the price and weight members at their defaults, which is what a plain kind must return:
// equality covers every member of Decoded.
Decoded Key(std::string id, std::string key) {
  Decoded d;
  d.SymbologyID = std::move(id);
  d.LookupKey = std::move(key);
  return d;
}

// The weight is compared as text, so the three decimals count: "1.23" would not equal "1.230".
Decoded Weight(std::string key, std::string kg) {
  Decoded d = Key("EAN13_WEIGHT_PREFIX2X", std::move(key));
  d.HasEmbeddedWeight = true;
  d.EmbeddedWeight = std::move(kg);
  return d;
}

Decoded Price(std::string key, int64_t minor) {
  Decoded d = Key("EAN13_PRICE_PREFIX02", std::move(key));
  d.HasEmbeddedPrice = true;
  d.EmbeddedPriceMinor = minor;
  return d;
}

TEST(Registry, OrderNamesAndLookup) {
  Registry r = Default();
  // The order is behaviour, not decoration: within a tier Match returns the first kind that
  // accepts, so moving CODE128 ahead of EAN13 would change how a valid EAN-13 is read when both
  // are enabled.
  EXPECT_EQ(r.IDs(), (std::vector<std::string>{"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128", "CODE39",
                                               "INTERNAL_PLU", "EAN13_WEIGHT_PREFIX2X", "EAN13_PRICE_PREFIX02"}));
  auto s = r.Lookup("EAN13_PRICE_PREFIX02");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->NameKey, "barcode.symbology.EAN13_PRICE_PREFIX02");
  EXPECT_TRUE(s->embedsData);
  EXPECT_FALSE(r.Lookup("ean13")) << "ids are compared exactly";
  EXPECT_FALSE(r.Lookup("EAN13 "));
}

// Worked example for a label: 2123456012347 splits into the article 2123456, the value 01234 and
// the check digit 7, giving the key 2123456000000 and 1234 grams, "1.234". For the UPC-E case,
// 04252614 has the weighted sum 34 as an EAN-8 and is refused; its last payload digit 1 expands it
// to 042100005264, whose sum is 50, so UPCE takes it.
TEST(Registry, MatchDecodesCodes) {
  struct Case {
    const char* what;
    std::vector<std::string> enabled;
    std::string code;
    std::optional<Decoded> want;
  } cases[] = {
      {"valid EAN-13", {"EAN13"}, "4006381333931", Key("EAN13", "4006381333931")},
      {"wrong EAN-13 check digit", {"EAN13"}, "4006381333932", std::nullopt},
      {"wrong check digit falls to Code 128", {"EAN13", "CODE128"}, "4006381333932", Key("CODE128", "4006381333932")},
      {"valid EAN-8", {"EAN8"}, "96385074", Key("EAN8", "96385074")},
      {"valid UPC-A", {"UPCA"}, "036000291452", Key("UPCA", "036000291452")},
      {"UPC-A check digit wrong", {"UPCA"}, "036000291453", std::nullopt},
      {"valid GTIN-14", {"GTIN14"}, "10012345000017", Key("GTIN14", "10012345000017")},
      {"UPC-E when the EAN-8 check fails", {"EAN8", "UPCE"}, "04252614", Key("UPCE", "04252614")},
      {"UPC-E number system must be 0 or 1", {"UPCE"}, "24252614", std::nullopt},
      {"weight label", {"EAN13", "EAN13_WEIGHT_PREFIX2X"}, "2123456012347", Weight("2123456000000", "1.234")},
      {"weight label without its kind is a plain EAN-13", {"EAN13"}, "2123456012347", Key("EAN13", "2123456012347")},
      {"weight under a kilogram", {"EAN13_WEIGHT_PREFIX2X"}, "2000001001233", Weight("2000001000000", "0.123")},
      {"largest weight", {"EAN13_WEIGHT_PREFIX2X"}, "2999999999991", Weight("2999999000000", "99.999")},
      {"weight label with a wrong check digit", {"EAN13_WEIGHT_PREFIX2X"}, "2123456012348", std::nullopt},
      {"price label", {"EAN13_PRICE_PREFIX02"}, "0212345012345", Price("0212345000000", 1234)},
      {"price kind needs the 02 prefix", {"EAN13_PRICE_PREFIX02"}, "4006381333931", std::nullopt},
      {"both label kinds: 02 is not a weight", {"EAN13_WEIGHT_PREFIX2X", "EAN13_PRICE_PREFIX02"}, "0212345012345",
       Price("0212345000000", 1234)},
      {"leading space is no EAN-13", {"EAN13", "CODE128"}, " 4006381333931", Key("CODE128", " 4006381333931")},
      {"lower case is no Code 39", {"CODE39", "CODE128"}, "abc-1", Key("CODE128", "abc-1")},
      {"Code 39 refused, PLU takes it", {"CODE39", "INTERNAL_PLU"}, "abc-1", Key("INTERNAL_PLU", "abc-1")},
      {"Code 39 alphabet", {"CODE39"}, "AB-1. $/+%", Key("CODE39", "AB-1. $/+%")},
      {"tab only as PLU", {"CODE128", "CODE39", "INTERNAL_PLU"}, "A\tB", Key("INTERNAL_PLU", "A\tB")},
      {"non-ASCII letter only as PLU", {"CODE128", "INTERNAL_PLU"}, "Caf\xc3\xa9", Key("INTERNAL_PLU", "Caf\xc3\xa9")},
      {"Arabic-Indic digits are no digits", {"EAN8", "CODE128"}, "\xd9\xa1\xd9\xa2", std::nullopt},
      {"empty code", kAll, "", std::nullopt},
      {"nothing enabled", {}, "4006381333931", std::nullopt},
      {"unknown ids are ignored", {"ean13", "QR"}, "4006381333931", std::nullopt},
      {"everything enabled: earlier plain kind wins", kAll, "4006381333931", Key("EAN13", "4006381333931")},
  };
  Registry r = Default();
  for (const auto& c : cases) {
    EXPECT_EQ(r.Match(c.enabled, c.code), c.want) << c.what;
    // A scale label's key, and only a label's, without the plain kinds.
    const bool label = c.want && r.Lookup(c.want->SymbologyID)->embedsData;
    // ScaleLabelKey must agree with Match on labels and stay silent for codes that a plain kind
    // reads or nothing reads. The expected SymbologyID has to be a registered id, since the result
    // of Lookup is dereferenced unchecked.
    EXPECT_EQ(r.ScaleLabelKey(c.enabled, c.code), label ? std::optional(c.want->LookupKey) : std::nullopt) << c.what;
  }
}

// Callers that need only the kind read Accepts, and take a plain kind's key
// to be the code: both must hold for every kind and every code.
TEST(Registry, AcceptsAgreesWithParse) {
  // Mixes valid codes with near misses: wrong check digits, a space at either end, a letter in the
  // last place. The runs of zeros matter because their weighted sum is 0, a multiple of ten, so
  // eight zeros pass as EAN-8 and thirteen as EAN-13.
  const std::string codes[] = {"4006381333931", "4006381333932", "96385074", "036000291452", "10012345000017",
                               "04252614", "24252614", "2123456012347", "2123456012348", "0212345012345",
                               " 4006381333931", "abc-1", "AB-1. $/+%", "A\tB", "Caf\xc3\xa9", "\xd9\xa1\xd9\xa2",
                               "", "0", "00000000", "0000000000000", "400638133393A", "4006381333931 "};
  const Registry r = Default();
  for (const Symbology& s : r.entries()) {
    // Stops the test here, as the next loop calls through this pointer.
    ASSERT_NE(s.Accepts, nullptr) << s.ID;
    for (const std::string& code : codes) {
      auto d = s.Parse(code);
      EXPECT_EQ(s.Accepts(code), d.has_value()) << s.ID << " " << code;
      // Labels are left out because their key has the value digits zeroed and so differs from the
      // code.
      if (d && !s.embedsData) {
        EXPECT_EQ(d->LookupKey, code) << s.ID;
      }
    }
  }
}

// The check digit catches every single wrong digit, whatever the length:
// a weight off by one place would let some through.
TEST(Registry, CheckDigitRefusesEverySingleDigitError) {
  struct Case {
    const char* id;
    std::string code;
  } cases[] = {{"EAN13", "4006381333931"}, {"EAN8", "96385074"}, {"UPCA", "036000291452"}, {"GTIN14", "10012345000017"}};
  // The property rests on the weights 1 and 3 sharing no factor with ten: a digit changed by 1 to
  // 9 moves the sum by that amount or three times it, never by a multiple of ten.
  Registry r = Default();
  for (const auto& c : cases) {
    // One kind at a time, or a changed code could still be accepted by another kind such as
    // CODE128.
    const std::vector<std::string> enabled = {c.id};
    // The unchanged code must pass first; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(r.Match(enabled, c.code)) << c.code;
    for (size_t i = 0; i < c.code.size(); ++i) {
      for (char d = '0'; d <= '9'; ++d) {
        if (d == c.code[i]) continue;
        std::string changed = c.code;
        changed[i] = d;
        EXPECT_FALSE(r.Match(enabled, changed)) << c.id << " " << changed;
      }
    }
  }
}

// A stored label key does not carry its own check digit: 2123456000000 has the weighted sum 41.
// IsLookupKey puts 9 in the last place, parses 2123456000009 and compares the resulting key with
// the code it was given. A full label such as 2123456012347 therefore fails, since its key is not
// itself. Plain kinds get no such repair, so 4006381333932 stays refused.
TEST(Registry, IsLookupKey) {
  struct Case {
    const char* id;
    const char* code;
    bool want;
  } cases[] = {
      {"EAN13_WEIGHT_PREFIX2X", "2123456000000", true},
      {"EAN13_WEIGHT_PREFIX2X", "2123456012347", false},
      {"EAN13_WEIGHT_PREFIX2X", "0212345000000", false},
      {"EAN13_PRICE_PREFIX02", "0212345000000", true},
      {"EAN13_PRICE_PREFIX02", "021234500000", false},
      {"UPCE", "04252614", true},
      {"EAN13", "4006381333931", true},
      {"EAN13", "4006381333932", false},
      {"CODE128", "", false},
      {"QR", "4006381333931", false},
  };
  Registry r = Default();
  for (const auto& c : cases) EXPECT_EQ(r.IsLookupKey(c.id, c.code), c.want) << c.id << " " << c.code;
}

// The valid code sums to 90 and the one ending in 2 to 91. Length is compared before any digit is
// read, so a digit cut off or added is refused whatever the sum.
TEST(Registry, ValidEAN13Checksum) {
  EXPECT_TRUE(ValidEAN13Checksum("4006381333931"));
  EXPECT_FALSE(ValidEAN13Checksum("4006381333932"));
  EXPECT_FALSE(ValidEAN13Checksum("400638133393")) << "12 digits";
  EXPECT_FALSE(ValidEAN13Checksum("40063813339310")) << "14 digits";
  EXPECT_FALSE(ValidEAN13Checksum("400638133393A"));
  EXPECT_FALSE(ValidEAN13Checksum(""));
}

}  // namespace
}  // namespace cv::barcode
