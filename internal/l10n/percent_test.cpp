/*
 * Checks percent texts for slips and screens side by side, from basis points and from tax rate
 * texts. The two forms differ in native digits and in the kind of space before the sign.
 */
#include <gtest/gtest.h>

#include "internal/l10n/percent.h"
#include "internal/taxrate/taxrate.h"

namespace cv::l10n {
namespace {

TEST(Percent, BasisPointTexts) {
  struct {
    int64_t bp;
    const char* locale;
    const char* slip;     // FormatPercentBP
    const char* screen;   // FormatPercentBPDisplay
  } cases[] = {
      {2000, "en", "20.00%", "20.00%"},
      {2000, "de", "20,00 %", "20,00\u00A0%"},
      {2000, "es-MX", "20,00 %", "20,00\u00A0%"},
      {2000, "fr", "20,00 %", "20,00\u202F%"},
      {2000, "tr", "%20,00", "%20,00"},
      {-750, "tr", "-%7,50", "-%7,50"},
      {2000, "ar", "20.00%", "\u0662\u0660\u066B\u0660\u0660\u066A"},
      {1250, "fa", "12.50%", "\u06F1\u06F2\u066B\u06F5\u06F0\u066A"},
      {5, "en", "0.05%", "0.05%"},
      {-750, "en", "-7.50%", "-7.50%"},
      {2000, "ckb", "20.00%", "20.00%"},  // three letters: no row matches
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatPercentBP(c.bp, c.locale), c.slip) << c.bp << " " << c.locale;
    EXPECT_EQ(FormatPercentBPDisplay(c.bp, c.locale), c.screen) << c.bp << " " << c.locale;
  }
}

// The decimals of the given text are kept, not padded to two: 2050 gives "20,5" here, where
// FormatPercentBPDisplay would write "20,50".
TEST(Percent, TaxRateTexts) {
  EXPECT_EQ(FormatPercentDisplay(taxrate::FormatPercent(2050), "de"), "20,5\u00A0%");
  EXPECT_EQ(FormatPercentDisplay(taxrate::FormatPercent(-725), "ar"), "-\u0667\u066B\u0662\u0665\u066A");
  EXPECT_EQ(FormatPercentDisplay(taxrate::FormatPercent(2000), "tr"), "%20");
}

}  // namespace
}  // namespace cv::l10n
