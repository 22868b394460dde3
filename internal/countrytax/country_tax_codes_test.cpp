#include "internal/countrytax/country_tax_codes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/dbtest/store_test.h"
#include "internal/fiscal/market_rules.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/settings_repo.h"

namespace cv::countrytax {
namespace {

class CountryTaxCodes : public dbtest::StoreTest {
 protected:
  // name|rate|takeaway|active of a code.
  std::string Code(std::string_view id) {
    return Text(
        "SELECT name || '|' || rate_basis_points || '|' || COALESCE(takeaway_rate_basis_points, '-') || '|' || "
        "is_active FROM tax_codes WHERE id = ?",
        id);
  }
  Outcome Follow(std::string_view country, ShopRate rate = ShopRate::kFollow) {
    auto out = FollowCountry(ctx_, DB(), country, rate);
    EXPECT_TRUE(out) << out.error();
    if (!out) return Outcome::kUnknownCountry;
    EXPECT_EQ(out->ShopRateBP.has_value(), out->What == Outcome::kSet && rate == ShopRate::kFollow);
    return out->What;
  }
  // The shop's own rate as stored, "(none)" when it has none.
  std::string StoredShopRate() {
    auto v = settings::SettingsRepo(DB()).Get(ctx_, DB(), "store.tax_rate");
    EXPECT_TRUE(v) << v.error();
    return v && *v ? **v : "(none)";
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(settings::SettingsRepo(DB()).Set(ctx_, DB(), key, value));
  }
};

TEST_F(CountryTaxCodes, EachCountryGivesTheStartingCodesItsRatesAndNames) {
  struct Case {
    std::string_view country;
    std::string standard, reduced, zero;
    std::string shop_rate;  // "store.tax_rate" afterwards
  };
  const Case cases[] = {
      {"DE", "Regelsteuersatz|1900|-|1", "Ermäßigter Steuersatz|700|-|1", "Nullsteuersatz|0|-|1", "19"},
      {" fr ", "TVA taux normal|2000|-|1", "TVA taux réduit|550|-|1", "TVA taux zéro|0|-|1", "20"},
      {"GB", "Standard VAT|2000|-|1", "Reduced VAT|500|-|1", "Zero-rated|0|-|1", "20"},
      // No reduced rate: the reduced code is offered no more, and what is
      // still put on it sells at the one rate the country has.
      {"US", "Sales tax|0|-|1", "Reduced VAT|0|-|0", "No sales tax|0|-|1", "0"},
      {"AE", "ضريبة القيمة المضافة|500|-|1", "Reduced VAT|500|-|0", "ضريبة القيمة المضافة بنسبة صفر|0|-|1", "5"},
      // A country with no words of its own keeps the names.
      {"OTHER", "ضريبة القيمة المضافة|0|-|1", "Reduced VAT|0|-|0", "ضريبة القيمة المضافة بنسبة صفر|0|-|1", "0"},
      {"NL", "Btw hoog tarief|2100|-|1", "Btw laag tarief|900|-|1", "Btw nultarief|0|-|1", "21"},
  };
  // One shop moving from country to country before it sells: each step
  // stands on the one before, and a reduced code switched off comes back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.country);
    EXPECT_EQ(Follow(c.country), Outcome::kSet);
    EXPECT_EQ(Code("tax_std"), c.standard);
    EXPECT_EQ(Code("tax_red"), c.reduced);
    EXPECT_EQ(Code("tax_zero"), c.zero);
    EXPECT_EQ(StoredShopRate(), c.shop_rate) << "an item without a code sells at the country's rate";
  }
}

// A change that chose a rate with the country keeps it; the codes follow all
// the same.
TEST_F(CountryTaxCodes, ARateChosenWithTheCountryStands) {
  Set("store.tax_rate", "16");
  EXPECT_EQ(Follow("DE", ShopRate::kChosen), Outcome::kSet);
  EXPECT_EQ(Code("tax_std"), "Regelsteuersatz|1900|-|1");
  EXPECT_EQ(StoredShopRate(), "16");
}

// Every shipped country's codes are ones the shop could have typed itself,
// and where a market allows only some rates, its codes are among them.
TEST_F(CountryTaxCodes, EveryBuiltinCountrysCodesAreAllowedThere) {
  for (const auto& country : settings::BuiltinCountryDefaults()) {
    SCOPED_TRACE(country.Code);
    ASSERT_EQ(Follow(country.Code), Outcome::kSet);
    auto allowed = fiscal::AllowedTaxRateSetBP(country.Code);
    if (!allowed) continue;
    for (std::string_view id : {"tax_std", "tax_red"}) {
      int64_t rate = Count("SELECT rate_basis_points FROM tax_codes WHERE id = ?", id);
      EXPECT_NE(std::find(allowed->begin(), allowed->end(), rate), allowed->end()) << id << " at " << rate;
    }
  }
}

TEST_F(CountryTaxCodes, TheStandardRateIsTheCountrySettingsOne) {
  Exec("UPDATE country_settings SET tax_rate_bp = 1600 WHERE code = 'DE'");
  Exec("INSERT INTO country_settings (code, name_key, currency, currency_symbol, tax_rate_bp, tax_inclusive, "
       "archive_min_days, is_builtin, updated_at, default_locale, shadow_customer_documents) "
       "VALUES ('XK', '', 'EUR', '€', 1800, 1, 3650, 0, '', '', 'allowed')");
  EXPECT_EQ(Follow("DE"), Outcome::kSet);
  EXPECT_EQ(Code("tax_std"), "Regelsteuersatz|1600|-|1");
  // An added country: its rate, the names kept, no reduced rate to offer.
  EXPECT_EQ(Follow("XK"), Outcome::kSet);
  EXPECT_EQ(Code("tax_std"), "Regelsteuersatz|1800|-|1");
  EXPECT_EQ(Code("tax_red"), "Ermäßigter Steuersatz|1800|-|0");
}

TEST_F(CountryTaxCodes, ANameAnotherCodeHasIsNotTakenAndTakeawayRatesGo) {
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('mine', 'Regelsteuersatz', 1900)");
  Exec("UPDATE tax_codes SET takeaway_rate_basis_points = 500 WHERE id = 'tax_std'");
  EXPECT_EQ(Follow("DE"), Outcome::kSet);
  EXPECT_EQ(Code("tax_std"), "Standard VAT|1900|-|1");
  EXPECT_EQ(Code("tax_red"), "Ermäßigter Steuersatz|700|-|1");
  EXPECT_EQ(Code("mine"), "Regelsteuersatz|1900|-|1");
}

TEST_F(CountryTaxCodes, TheCodesStayWhereTheyAreNoLongerTheCountrys) {
  Set("store.tax_rate", "20");
  const std::string before_std = Code("tax_std"), before_red = Code("tax_red");
  auto unchanged = [&](std::string_view why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(Code("tax_std"), before_std);
    EXPECT_EQ(Code("tax_red"), before_red);
    EXPECT_EQ(StoredShopRate(), "20");
  };
  EXPECT_EQ(Follow("ZZ"), Outcome::kUnknownCountry);
  unchanged("a country without settings");

  Set("entitlement.catalog_master", "cloud");
  EXPECT_EQ(Follow("DE"), Outcome::kCloudCatalogue);
  unchanged("the cloud masters the catalogue");
  Set("entitlement.catalog_master", "till");

  Set("sync.primary_url", "https://main.local:8080");
  EXPECT_EQ(Follow("DE"), Outcome::kFollowsMainTill);
  unchanged("a till that follows a main till");
  Set("sync.primary_url", "");

  ASSERT_TRUE(sales::SalesRepo().InsertSale(ctx_, DB(), sales::salestest::Sale("s1", "1-000001")));
  EXPECT_EQ(Follow("DE"), Outcome::kAfterFirstSale);
  unchanged("the shop has sold");
}

}  // namespace
}  // namespace cv::countrytax
