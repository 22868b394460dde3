/*
 * Checks weights and per-kilogram prices against a small published catalogue, which supplies the
 * unit texts while the locale supplies digits and separators.
 */
#include "internal/l10n/weight.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/config/i18n.h"
#include "internal/l10n/catalogue_fixture_test.h"
#include "internal/l10n/translate.h"

namespace cv::l10n {
namespace {

class Weight : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::NewI18nFS(
        testing::MapFS({{"en.json", R"j({"unit.kg_amount": "%s kg", "unit.price_per_kg": "%s/kg"})j"},
                        {"ar.json", R"j({"unit.kg_amount": "%s كغ", "unit.price_per_kg": "%s لكل كغ"})j"},
                        {"tr.json", R"j({"unit.kg_amount": "%s kg", "unit.price_per_kg": "%s/kg"})j"}}),
        "en");
    // A fatal check, so a catalogue that failed to load is not dereferenced on the next line.
    ASSERT_TRUE(cat);
    InitI18n(*cat, "en");
  }
  void TearDown() override { ResetI18nForTest(); }
};

// To the gram, grouped and marked the locale's way, in the screen's digits or
// the paper's.
TEST_F(Weight, KilogramsToTheGram) {
  // For 1234.5 the number is first written as 1234.500, then grouped to 1,234.500 and put into the
  // unit text. Screen and paper differ only for Arabic here; Turkish keeps its decimal comma on
  // both.
  struct Case {
    std::string locale;
    double kg;
    std::string screen, paper;
  } cases[] = {
      {"en", 0.75, "0.750 kg", "0.750 kg"},
      {"en", 2, "2.000 kg", "2.000 kg"},
      {"en", 1234.5, "1,234.500 kg", "1,234.500 kg"},
      {"tr", 0.125, "0,125 kg", "0,125 kg"},
      {"ar", 0.75, "٠٫٧٥٠ كغ", "0.750 كغ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatKg(c.locale, c.kg), c.screen) << c.locale << " " << c.kg;
    EXPECT_EQ(FormatKgLatin(c.locale, c.kg), c.paper) << c.locale << " " << c.kg;
  }
  // Values that are not finite return before the unit is added, so not even "kg" appears.
  EXPECT_EQ(FormatKg("en", std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(FormatKgLatin("en", std::numeric_limits<double>::infinity()), "");
}

TEST_F(Weight, PricePerKilogram) {
  // The price is inserted as given: its digits and currency sign stay as they were, and only the
  // words around it follow the locale.
  EXPECT_EQ(PerKg("en", "£2.40"), "£2.40/kg");
  EXPECT_EQ(PerKg("ar", "٢٫٤٠ £"), "٢٫٤٠ £ لكل كغ");
  EXPECT_EQ(PerKg("fa", "£2.40"), "£2.40/kg") << "a language without the text reads English";
}

}  // namespace
}  // namespace cv::l10n
