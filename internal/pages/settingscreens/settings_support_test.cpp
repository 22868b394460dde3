/*
 * Checks currencyDisplayOptions against the embedded catalogue with GBP as the shop currency:
 * which choice is selected, how the label is composed, and the direction marks in Arabic.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/settingscreens/settings_support.h"

#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"

namespace cv::pages::settingscreens {
namespace {

TEST(CurrencyDisplayOptions, SelectedAndIsolated) {
  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat);
  l10n::InitI18n(*cat, "en");
  l10n::InitCurrency("GBP");
  // Neither value is a known mode, so the first choice, "auto", must be the selected one.
  for (std::string_view stored : {"", "sideways"}) {
    auto opts = currencyDisplayOptions(stored, "en");
    ASSERT_EQ(opts.size(), 3u);
    EXPECT_TRUE(opts[0].Selected);
    EXPECT_FALSE(opts[1].Selected || opts[2].Selected);
  }
  auto en = currencyDisplayOptions("code", "en");
  EXPECT_TRUE(en[2].Selected);
  EXPECT_NE(en[2].Example.find("GBP"), std::string::npos);
  // The name comes from the English catalogue, so rewording that entry means changing this line.
  EXPECT_EQ(en[2].Label, "Currency code (" + en[2].Example + ")");
  auto ar = currencyDisplayOptions("symbol", "ar");
  EXPECT_TRUE(ar[1].Selected);
  // The marks depend on the locale alone, so the unselected choices must have them too.
  for (const auto& o : ar) {
    EXPECT_TRUE(o.Example.starts_with("\u2066")) << o.Example;
    EXPECT_TRUE(o.Example.ends_with("\u2069")) << o.Example;
  }
  l10n::ResetI18nForTest();
}

}  // namespace
}  // namespace cv::pages::settingscreens
