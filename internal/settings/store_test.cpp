#include "internal/settings/store.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"

namespace cv::settings {
namespace {

class RuntimeConfig : public ::testing::Test {
 protected:
  // One boot: load the stored values over cfg, then save the result back.
  void Boot() {
    store_.LoadRuntimeConfig(ctx_, cfg_);
    ASSERT_TRUE(store_.SaveRuntimeConfig(ctx_, cfg_));
  }
  std::string Stored(std::string_view key) { return store_.Get(ctx_, key).value().value_or("(missing)"); }
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(store_.Set(ctx_, key, value)); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  Store store_{fx_->db()};
  config::Config cfg_;
};

TEST_F(RuntimeConfig, StoredValuesWinAndMissingOnesAreFilled) {
  cfg_.Locales.Currency = "EUR";
  cfg_.StoreName = "My Store";
  cfg_.Theme = "monarch";
  Boot();
  EXPECT_EQ(cfg_.Locales.Currency, "GBP") << "the seeded currency wins";
  EXPECT_EQ(Stored("store.currency"), "GBP");
  EXPECT_EQ(Stored("store.name"), "") << "a blank stored name stays blank";
  EXPECT_EQ(cfg_.StoreName, "My Store");
  EXPECT_EQ(Stored("theme"), "monarch");
  EXPECT_EQ(Stored("store.tax_rate"), "20");
  EXPECT_EQ(Stored("store.tax_inclusive"), "true");
  EXPECT_EQ(Stored("store.currency_display"), "auto");
  EXPECT_EQ(Stored("store.locale"), "en-US");
}

TEST_F(RuntimeConfig, StoredFormsAreNormalised) {
  struct Case {
    const char* key;
    const char* stored;
    const char* after;
  } cases[] = {
      {"store.currency_display", "Symbol", "auto"},
      {"store.currency_display", "code", "code"},
      {"store.tax_inclusive", "yes", "false"},
      {"store.tax_inclusive", "1", "true"},
      {"store.tax_rate", " 20,50 ", "20.5"},
      {"store.tax_rate", "7.25", "7.25"},
      {"store.tax_rate", "", "20"},
      {"store.name", "  Corner Café ", "Corner Café"},
  };
  for (const auto& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    Store store(fx->db());
    ASSERT_TRUE(store.Set(ctx_, c.key, c.stored));
    config::Config cfg;
    store.LoadRuntimeConfig(ctx_, cfg);
    ASSERT_TRUE(store.SaveRuntimeConfig(ctx_, cfg));
    EXPECT_EQ(store.Get(ctx_, c.key).value().value_or(""), c.after) << c.key << "=" << c.stored;
  }
  Put("store.tax_rate", "20,50");
  store_.LoadRuntimeConfig(ctx_, cfg_);
  EXPECT_EQ(cfg_.Locales.TaxRateBP, 2050);
}

TEST_F(RuntimeConfig, AnUnreadableTaxRateIsNeverOverwritten) {
  Put("store.tax_rate", "twenty");
  cfg_.Locales.TaxRateBP = 1900;
  for (int boot = 0; boot < 2; ++boot) {
    dbtest::LogCapture log;
    Boot();
    EXPECT_EQ(log.Matching("settings: store.tax_rate \"twenty\" is not a 0–100 % rate with at most two decimals — the "
                           "till uses the default 19 % until it is set again")
                  .size(),
              1u)
        << "boot " << boot;
  }
  EXPECT_EQ(cfg_.Locales.TaxRateBP, 1900);
  EXPECT_EQ(Stored("store.tax_rate"), "twenty");
}

TEST_F(RuntimeConfig, ARefusedShopNameIsLeftOut) {
  Put("store.name", "Old Name");
  store_.LoadRuntimeConfig(ctx_, cfg_);
  cfg_.StoreName = "two\nlines";
  ASSERT_TRUE(store_.SaveRuntimeConfig(ctx_, cfg_));
  EXPECT_EQ(Stored("store.name"), "Old Name");
}

TEST_F(RuntimeConfig, UnreadableSettingsLeaveTheConfiguration) {
  cfg_.Locales.Currency = "EUR";
  fx_->db().Close();
  dbtest::LogCapture log;
  store_.LoadRuntimeConfig(ctx_, cfg_);
  EXPECT_EQ(cfg_.Locales.Currency, "EUR");
  EXPECT_FALSE(store_.SaveRuntimeConfig(ctx_, cfg_));
  EXPECT_EQ(log.Matching("settings: read store.tax_rate: get setting store.tax_rate: ").size(), 1u);
}

}  // namespace
}  // namespace cv::settings

namespace cv::settings {
namespace {

class CharsetAdoption : public ::testing::Test {
 protected:
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(store_.Set(ctx_, key, value)); }
  std::string Stored(std::string_view key) { return store_.Get(ctx_, key).value().value_or("(missing)"); }
  void SetUpTill(std::string_view currency, std::string_view locale, std::string_view charset) {
    Put("setup.completed", "true");
    Put("store.currency", currency);
    Put("store.locale", locale);
    Put("printer.charset", charset);
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  Store store_{fx_->db()};
};

TEST_F(CharsetAdoption, TheUntouchedDefaultMovesOnceToTheShopsCodePage) {
  SetUpTill("EUR", "de-DE", "utf8");
  auto r = store_.AdoptDefaultPrinterCharset(ctx_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->previous, "utf8");
  EXPECT_EQ(r->next, "cp858");
  EXPECT_EQ(Stored("printer.charset"), "cp858");
  EXPECT_EQ(Stored("printer.charset.adopted"), "v3");

  // Once per database: putting "utf8" back is the shop's choice and stays.
  Put("printer.charset", "utf8");
  r = store_.AdoptDefaultPrinterCharset(ctx_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(Stored("printer.charset"), "utf8");
}

TEST_F(CharsetAdoption, AChosenSetStaysAndTheMarkerIsWritten) {
  struct Case {
    const char* charset;
    const char* currency;
  } cases[] = {{"win1250", "EUR"}, {"", "EUR"}, {"utf8", "USD"}};
  for (const auto& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    Store store(fx->db());
    ASSERT_TRUE(store.Set(ctx_, "setup.completed", "true"));
    ASSERT_TRUE(store.Set(ctx_, "store.currency", c.currency));
    ASSERT_TRUE(store.Set(ctx_, "store.locale", "en-GB"));
    ASSERT_TRUE(store.Set(ctx_, "printer.charset", c.charset));
    auto r = store.AdoptDefaultPrinterCharset(ctx_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->changed) << c.charset << " " << c.currency;
    EXPECT_EQ(store.Get(ctx_, "printer.charset").value().value_or("?"), c.charset);
    EXPECT_EQ(store.Get(ctx_, "printer.charset.adopted").value().value_or("?"), "v3");
  }
}

TEST_F(CharsetAdoption, ATillNotYetSetUpIsLookedAtAgainLater) {
  Put("store.currency", "GBP");
  Put("store.locale", "en-GB");
  Put("printer.charset", "utf8");
  auto r = store_.AdoptDefaultPrinterCharset(ctx_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(Stored("printer.charset.adopted"), "(missing)");
  Put("setup.completed", "true");
  EXPECT_TRUE(store_.AdoptDefaultPrinterCharset(ctx_)->changed);
}

}  // namespace
}  // namespace cv::settings
