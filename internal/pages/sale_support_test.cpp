#include "internal/pages/sale_support.h"

#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/httpx/currency.h"
#include "internal/httpx/translate.h"
#include "internal/pages/deps.h"
#include "internal/pos/service.h"

namespace cv::pages {
namespace {

TEST(CurrencyDisplayOptions, SelectedAndIsolated) {
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  ASSERT_TRUE(cat);
  httpx::InitI18n(*cat, "en");
  httpx::InitCurrency("GBP");
  for (std::string_view stored : {"", "sideways"}) {
    auto opts = currencyDisplayOptions(stored, "en");
    ASSERT_EQ(opts.size(), 3u);
    EXPECT_TRUE(opts[0].Selected);
    EXPECT_FALSE(opts[1].Selected || opts[2].Selected);
  }
  auto en = currencyDisplayOptions("code", "en");
  EXPECT_TRUE(en[2].Selected);
  EXPECT_NE(en[2].Example.find("GBP"), std::string::npos);
  EXPECT_EQ(en[2].Label, "Currency code (" + en[2].Example + ")");
  auto ar = currencyDisplayOptions("symbol", "ar");
  EXPECT_TRUE(ar[1].Selected);
  for (const auto& o : ar) {
    EXPECT_TRUE(o.Example.starts_with("\u2066")) << o.Example;
    EXPECT_TRUE(o.Example.ends_with("\u2069")) << o.Example;
  }
  httpx::ResetI18nForTest();
}

TEST(ForgetCustomerOnBaskets, OnlyWhereAttached) {
  Deps deps;
  deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
  deps.KioskEngine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
  deps.Engine->SetCustomer("c-1", "Ana");
  deps.KioskEngine->SetCustomer("c-2", "Bo");
  forgetCustomerOnBaskets(deps, "c-2");
  EXPECT_EQ(deps.Engine->CustomerID(), "c-1");
  EXPECT_EQ(deps.KioskEngine->CustomerID(), "");
  forgetCustomerOnBaskets(deps, "");
  EXPECT_EQ(deps.Engine->CustomerID(), "c-1");
}

}  // namespace
}  // namespace cv::pages
