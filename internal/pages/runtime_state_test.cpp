// The runtime state over a real settings table: what each stored text becomes
// in the state, what a save writes back, and which stored values a save
// leaves alone.
#include "internal/pages/runtime_state.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/store.h"

namespace cv::pages {
namespace {

// Gives each test an empty settings table and a configuration whose values differ from the
// built-in defaults, so a value that came from the configuration can be recognised.
class RuntimeStateTest : public ::testing::Test {
 protected:
  RuntimeStateTest() {
    cfg_.Theme = "dark";
    cfg_.Locales.Currency = "EUR";
    cfg_.Locales.Locale = "de-DE";
    cfg_.Locales.TaxRateBP = 1900;
    cfg_.Locales.TaxInclusive = true;
  }
  // A failed read and a missing key both give "<absent>"; a key stored blank gives empty text.
  std::string Stored(std::string_view key) {
    auto v = store_.Get(ctx_, key);
    return v && *v ? **v : "<absent>";
  }
  Context ctx_;
  // Declared before store_, which is built from its database, and therefore also destroyed after
  // it.
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  settings::Store store_{fx_->db()};
  config::Config cfg_;
};

// Loads from an empty table and saves at once, so the expected texts are the defaults after a full
// trip through the state. The scale and the width stay absent because both load as 0, which
// StateKV leaves out.
TEST_F(RuntimeStateTest, AFreshTillStoresEveryDefault) {
  auto [s, err] = LoadStateChecked(ctx_, store_, cfg_);
  ASSERT_TRUE(err);
  EXPECT_EQ(s.Theme, "dark");
  EXPECT_EQ(s.TaxRateBP, 1900);
  ASSERT_TRUE(SaveState(ctx_, store_, s));
  for (auto [key, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"store.country", "GB"},
           {"sale.browsing_mode", "category_tabs"},
           {"auth.idle_lock_minutes", "10"},
           {"kiosk.idle_reset_seconds", "60"},
           {"kiosk.payment_mode", "kiosk"},
           {"display.window_mode", "normal"},
           {"display.launch_on_startup", "false"},
           {"store.currency_display", "auto"},
           {"store.tax_rate", "19"},
           {"store.service_charge_rate_pct", "0"},
           {"display.ui_scale", "<absent>"},
           {"display.basket_panel_width_rem", "<absent>"},
       }) {
    EXPECT_EQ(Stored(key), want) << key;
  }
}

// Each case stores one text, checks the loaded field, then saves the state and compares the text
// now stored. A save writes the state's value, not the original text: "1000" is refused as a tax
// rate, the configured 1900 stands, and "19" replaces it. The country "tr " comes back with its
// space, and "nan" survives because a scale of 0 is not written.
TEST_F(RuntimeStateTest, StoredTextToStateToSavedText) {
  struct Case {
    const char* key;
    const char* stored;
    std::function<void(const RuntimeState&)> check;
    const char* saved;  // what a save writes back
  } cases[] = {
      {"store.tax_rate", "20,5", [](const RuntimeState& s) { EXPECT_EQ(s.TaxRateBP, 2050); }, "20.5"},
      {"store.tax_rate", "1000", [](const RuntimeState& s) { EXPECT_EQ(s.TaxRateBP, 1900); }, "19"},
      {"store.service_charge_rate_pct", "12.5",
       [](const RuntimeState& s) { EXPECT_EQ(s.ServiceChargeRateBasisPoints, 1250); }, "12.5"},
      {"store.service_charge_rate_pct", "-3",
       [](const RuntimeState& s) { EXPECT_EQ(s.ServiceChargeRateBasisPoints, 0); }, "0"},
      {"store.service_charge_rate_pct", "ten",
       [](const RuntimeState& s) { EXPECT_EQ(s.ServiceChargeRateBasisPoints, 0); }, "0"},
      {"store.country", "tr ",
       [](const RuntimeState& s) {
         EXPECT_TRUE(ServiceChargeForbidden(s.Country));
         EXPECT_TRUE(engineConfigFor(s).ChargesForbidden);
       },
       "tr "},
      {"auth.idle_lock_minutes", "-5", [](const RuntimeState& s) { EXPECT_EQ(s.IdleLockMinutes, 10); }, "10"},
      {"auth.idle_lock_minutes", "0", [](const RuntimeState& s) { EXPECT_EQ(s.IdleLockMinutes, 0); }, "0"},
      {"display.basket_panel_width_rem", "10",
       [](const RuntimeState& s) { EXPECT_EQ(s.BasketPanelWidthRem, 22); }, "22"},
      {"display.basket_panel_width_rem", "75.5",
       [](const RuntimeState& s) { EXPECT_EQ(s.BasketPanelWidthRem, 60); }, "60"},
      {"display.basket_panel_width_rem", "33.333",
       [](const RuntimeState& s) { EXPECT_DOUBLE_EQ(s.BasketPanelWidthRem, 33.33); }, "33.33"},
      {"display.ui_scale", "1.25", [](const RuntimeState& s) { EXPECT_EQ(s.UIScale, 1.25); }, "1.25"},
      {"display.ui_scale", "nan", [](const RuntimeState& s) { EXPECT_EQ(s.UIScale, 0); }, "nan"},
      {"sale.browsing_mode", "grid", [](const RuntimeState& s) { EXPECT_EQ(s.BrowsingMode, "category_tabs"); },
       "category_tabs"},
      {"store.currency_display", "symbol",
       [](const RuntimeState& s) { EXPECT_EQ(s.CurrencyDisplay, "symbol"); }, "symbol"},
      {"display.window_mode", "tiled", [](const RuntimeState& s) { EXPECT_EQ(s.WindowMode, "normal"); }, "normal"},
      {"store.tax_inclusive", "F", [](const RuntimeState& s) { EXPECT_FALSE(s.TaxInclusive); }, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    // A new database for each case, since every save writes many keys and several cases use the
    // same key.
    auto fx = dbtest::FreshDB::MustMake();
    settings::Store store(fx->db());
    ASSERT_TRUE(store.Set(ctx_, c.key, c.stored));
    RuntimeState s = LoadState(ctx_, store, cfg_);
    c.check(s);
    ASSERT_TRUE(SaveState(ctx_, store, s));
    auto v = store.Get(ctx_, c.key);
    ASSERT_TRUE(v);
    // Unlike Stored, this also shows a blank value as "<absent>".
    std::string saved = *v && !(*v)->empty() ? **v : "<absent>";
    EXPECT_EQ(saved, c.saved);
  }
}

// The same state is saved twice, and only the markers differ between the two saves. The first must
// leave "kiosk" and "true" in place although the state says otherwise; the second must write the
// state's values.
TEST_F(RuntimeStateTest, ASaveKeepsStoredWindowValuesUnlessMarkedChanged) {
  ASSERT_TRUE(store_.Set(ctx_, "display.window_mode", "kiosk"));
  ASSERT_TRUE(store_.Set(ctx_, "display.launch_on_startup", "true"));
  RuntimeState s = LoadState(ctx_, store_, cfg_);
  // Changed without a marker, as in a state that has fallen behind the stored settings.
  s.WindowMode = "maximized";
  s.LaunchOnStartup = false;
  ASSERT_TRUE(SaveState(ctx_, store_, s));
  EXPECT_EQ(Stored("display.window_mode"), "kiosk");
  EXPECT_EQ(Stored("display.launch_on_startup"), "true");
  s.WindowModeChanged = s.LaunchOnStartupChanged = true;
  ASSERT_TRUE(SaveState(ctx_, store_, s));
  EXPECT_EQ(Stored("display.window_mode"), "maximized");
  EXPECT_EQ(Stored("display.launch_on_startup"), "false");
}

// Checks the map alone, without saving: a width of 0 is left out while unmarked, so the stored
// "30" would stay, and becomes blank text once marked.
TEST_F(RuntimeStateTest, AClearedBasketWidthIsWrittenEmptyOnlyWhenMarked) {
  ASSERT_TRUE(store_.Set(ctx_, "display.basket_panel_width_rem", "30"));
  RuntimeState s = LoadState(ctx_, store_, cfg_);
  s.BasketPanelWidthRem = 0;
  EXPECT_FALSE(StateKV(ctx_, store_, s).contains("display.basket_panel_width_rem"));
  s.BasketPanelWidthRemChanged = true;
  EXPECT_EQ(StateKV(ctx_, store_, s).at("display.basket_panel_width_rem"), "");
}

// The same state is converted for two countries: the rate of 1250 passes through for "GB" and
// becomes 0 with the forbidden flag set for Turkey, while the tax values stay the same.
TEST(EngineConfig, ForbiddenChargesZeroTheRate) {
  RuntimeState s;
  s.TaxInclusive = true;
  s.TaxRateBP = 2000;
  s.ServiceChargeRateBasisPoints = 1250;
  s.Country = "GB";
  EXPECT_EQ(engineConfigFor(s), (pos::Config{true, 2000, 1250, false}));
  // The leading space and mixed case check that the country is trimmed and compared without regard
  // to case.
  s.Country = " Tr";
  EXPECT_EQ(engineConfigFor(s), (pos::Config{true, 2000, 0, true}));
}

}  // namespace
}  // namespace cv::pages
