#pragma once
// Tests of printed papers: the program's own catalogues with English as the
// shop's language, and the euro as its currency.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/config/embedded_catalogue_test.h"
#include "internal/config/i18n.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"

namespace cv::pages::testing {

class PaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, "en");
    l10n::InitCurrency("EUR");
  }
  void TearDown() override {
    l10n::InitCurrency("GBP");
    l10n::ResetI18nForTest();
  }
  // The shop's language from now on.
  static void InLocale(std::string_view locale) {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, locale);
  }
  // A paper's text with every run of white space one space: a label wrapped
  // over rows reads whole in it.
  static std::string Flat(std::string_view text) {
    std::string out;
    for (char c : text) {
      const bool space = c == ' ' || c == '\n';
      if (space && (out.empty() || out.back() == ' ')) continue;
      out += space ? ' ' : c;
    }
    return out;
  }
};

}  // namespace cv::pages::testing
