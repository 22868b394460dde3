#pragma once
// Tests of printed papers: the program's own catalogues with English as the
// shop's language, and the euro as its currency.

#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/httpx/currency.h"
#include "internal/httpx/translate.h"

namespace cv::pages::testing {

class PaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    ASSERT_TRUE(cat);
    httpx::InitI18n(*cat, "en");
    httpx::InitCurrency("EUR");
  }
  void TearDown() override {
    httpx::InitCurrency("GBP");
    httpx::ResetI18nForTest();
  }
};

}  // namespace cv::pages::testing
