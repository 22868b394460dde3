// The settings routes that change the shop's money and language state, the
// theme and any setting by key, and the page's notices, on the real server.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/render/shell.h"
#include "internal/pages/runtime_state.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/settingscreens/settings_state.h"
#include "internal/pages/signing/tse_provisioning.h"
#include "internal/settings/country_settings.h"
#include "tests/support/eventually.h"

namespace cv::pages::settingscreens {
namespace {

using testing::Fields;

// Fixture for the routes on a running server. The state held in memory and the stored settings
// rows are separate here: SetUp fills only the memory side, so a test can run a shop whose country
// is DE in memory while "store.country" still reads "<absent>".
class SettingsStateTest : public testing::SettingsTest {
 protected:
  // The base fixture is set up before its members are used, and the state and routes are in place
  // before Serve starts to answer requests.
  void SetUp() override {
    SettingsTest::SetUp();
    // TearDown puts the process-wide currency and language back to these same GBP and "en" values,
    // so keep the two in step.
    deps_.SetState(RuntimeState{.Currency = "GBP", .CurrencyDisplay = "auto", .Country = "GB", .Locale = "en"});
    registerStateSettings(router_, deps_, devices_, sale_services_);
    Serve();
  }
  // These values belong to the process and outlive the fixture, so without the resets the next
  // test would start with this one's theme, currency or language.
  void TearDown() override {
    // Some tests install a sender that captures their local variables by reference. It must be
    // gone once those locals are.
    signing::setTSEKickoffSender(nullptr);
    render::ResetShellValuesForTest();
    l10n::InitCurrency("GBP");
    l10n::SetDefaultLocale("en");
    SettingsTest::TearDown();
  }
};

// Each case posts a single field and checks the answer, the rows written and the audit details.
// The details must name that field alone, although the save may write other rows as well.
TEST_F(SettingsStateTest, SaveChangesOnlyWhatItWasGiven) {
  struct Case {
    std::string name;
    Fields form;
    int status;
    std::string body;                                       // part of the answer; "" for none
    // Stored answers "<absent>" when the key has no row, which differs from a row holding an empty
    // value.
    std::vector<std::pair<std::string, std::string>> stored;  // key -> value afterwards
    std::string details;                                    // the audit row's details; "" for no row
  };
  // Two kinds of unusable input are kept apart. An unknown currency or display form is refused
  // with 400 and leaves no audit row. An unreadable tax rate or a language that is not installed
  // is passed over with 204, the value in force is written, and the audit row carries empty
  // details, "{}".
  const Case cases[] = {
      {"a currency alone",
       {{"currency", " EUR "}},
       204,
       "",
       {{"store.currency", "EUR"}, {"store.currency_confirmed", "true"}, {"store.locale", "en"}},
       R"({"currency":"EUR"})"},
      {"a code in lower case is stored as the table spells it", {{"currency", "jpy"}}, 204, "",
       {{"store.currency", "JPY"}}, R"({"currency":"JPY"})"},
      {"a currency outside the table", {{"currency", "XYZ"}}, 400, "unknown currency", {{"store.currency", "<absent>"}},
       ""},
      {"a display form with a capital", {{"currency_display", "Symbol"}}, 400,
       "currency_display must be one of auto, symbol, code", {{"store.currency_display", "<absent>"}}, ""},
      {"a display form", {{"currency_display", "symbol"}}, 204, "", {{"store.currency_display", "symbol"}},
       R"({"currency_display":"symbol"})"},
      {"a tax rate with a decimal comma", {{"taxRatePct", "19,5"}}, 204, "", {{"store.tax_rate", "19.5"}},
       R"({"tax_rate_pct":"19.5"})"},
      {"a tax rate that is no number changes nothing", {{"taxRatePct", "lots"}}, 204, "",
       {{"store.tax_rate", "0"}}, "{}"},
      {"an installed language", {{"locale", "ar"}}, 204, "",
       {{"store.locale", "ar"}, {"store.locale_confirmed", "true"}}, R"({"locale":"ar"})"},
      {"a language without its catalogue", {{"locale", "de"}}, 204, "", {{"store.locale", "en"}}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Without this, the "XYZ" case, which expects no currency row,
    // would find the JPY left by the case before it.
    for (const auto& [k, v] : c.stored) ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = ?", k));
    // The accepted saves also change the state in memory. The "de" case expects "en" although the
    // case before it switched the shop to "ar".
    deps_.SetState(RuntimeState{.Currency = "GBP", .CurrencyDisplay = "auto", .Country = "GB", .Locale = "en"});
    // Audit rows pile up over the cases, so the ones already there are noted and only later ones
    // are compared.
    auto before = AuditRows("store_settings_saved");
    auto res = Post("/api/settings/save", manager_token_, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.body.empty()) {
      EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    }
    for (const auto& [k, v] : c.stored) EXPECT_EQ(Stored(k), v) << k;
    auto rows = NewRows("store_settings_saved", before);
    // A fatal check, because the first row is read right after it.
    ASSERT_EQ(rows.size(), c.details.empty() ? 0u : 1u);
    if (!c.details.empty()) {
      // Both sides are parsed so that key order and spacing do not matter, while one extra or
      // missing key still fails the case.
      EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON), nlohmann::json::parse(c.details));
      EXPECT_EQ(rows[0].ActorID, manager_);
    }
  }
}

// A save must take effect in the running process as well as in the table: the active currency, the
// default language and the shared state are read straight after the answer, with no restart
// between.
TEST_F(SettingsStateTest, SavePublishesTheNewStateAtOnce) {
  auto res = Post("/api/settings/save", manager_token_, {{"currency", "EUR"}, {"locale", "tr"}});
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(l10n::ActiveCurrency().Code, "EUR");
  EXPECT_EQ(l10n::DefaultLocale(), "tr");
  // The fixture has no generation row, so the first change of language counts from nothing to 1.
  EXPECT_EQ(Stored("store.locale_generation"), "1") << "every browser's own language choice lapses";
  EXPECT_EQ(deps_.CurrentState().Currency, "EUR");
}

// The preset depends on whether a language was confirmed, not on whether one is stored: the first
// country change stores "ar-SA" itself, and only the later explicit choice of "en" stops the next
// country from replacing it.
TEST_F(SettingsStateTest, ACountryChangePresetsItsLanguageOnlyUntilTheShopChoseOne) {
  // Saudi Arabia's default is Arabic, whose catalogue is installed.
  ASSERT_EQ(Post("/api/settings/save", manager_token_, {{"country", " sa "}}).status, 204);
  // The posted " sa " is trimmed and put in capitals before it is stored.
  EXPECT_EQ(Stored("store.country"), "SA");
  // The full regional tag is stored although the installed catalogue is plain Arabic, so the
  // region is not lost.
  EXPECT_EQ(Stored("store.locale"), "ar-SA");
  auto rows = AuditRows("store_settings_saved");
  ASSERT_EQ(rows.size(), 1u);
  // The preset language appears in the audit details although the form gave only a country.
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON), nlohmann::json::parse(R"({"country":"SA","locale":"ar-SA"})"));

  // A confirmed choice of language is the shop's own and stays.
  ASSERT_EQ(Post("/api/settings/save", manager_token_, {{"locale", "en"}}).status, 204);
  // The save of "en" just before also confirmed the language, so Turkey's own "tr-TR" is not
  // applied here.
  ASSERT_EQ(Post("/api/settings/save", manager_token_, {{"country", "TR"}}).status, 204);
  EXPECT_EQ(Stored("store.country"), "TR");
  EXPECT_EQ(Stored("store.locale"), "en");
}

// Stored phones get their international form from the shop's country, so a new country means
// working them out again for customers already on file.
TEST_F(SettingsStateTest, ACountryChangePutsTheCustomersPhonesInItsForm) {
  // The row goes in without "phone_e164", so whatever is read back later was put there by the
  // country change.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO customers (id, name, phone) VALUES ('c1', 'Anna', '07700 900123')"));
  ASSERT_EQ(Post("/api/settings/save", manager_token_, {{"country", "DE"}}).status, 204);
  // The phones are rewritten in background work that may still be running when the save has
  // answered. Reading the row before this wait would be a race.
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  auto form = fx_->db().QueryRow(ctx_, "SELECT phone_e164 FROM customers WHERE id = 'c1'").Get<std::string>();
  ASSERT_TRUE(form) << form.error();
  // The leading 0 of 07700 900123 is dropped and the German prefix 49 put in front, which gives
  // +497700900123.
  EXPECT_EQ(*form, "+497700900123") << "a national number read as German";
}

// Until the shop sells, its starting tax codes follow the country, whichever
// route changes it; from its first sale they are the shop's own.
TEST_F(SettingsStateTest, ACountryChangeBeforeTheFirstSaleBringsItsTaxCodes) {
  // Joins name, rate and active flag into one string, so a single comparison covers the whole row.
  // The rate is in basis points, so 1900 is 19 %. A missing row reads "(none)".
  auto code = [&](std::string_view id) {
    return fx_->db()
        .QueryRow(ctx_, "SELECT name || '|' || rate_basis_points || '|' || is_active FROM tax_codes WHERE id = ?", id)
        .Get<std::string>()
        .value_or("(none)");
  };
  // The shop's own rate, stored and in force, goes with the codes.
  auto rate = [&] { return Stored("store.tax_rate") + "|" + std::to_string(deps_.CurrentState().TaxRateBP); };
  ASSERT_EQ(Post("/api/settings/save", admin_token_, {{"country", "DE"}}).status, 204);
  EXPECT_EQ(code("tax_std"), "Regelsteuersatz|1900|1");
  EXPECT_EQ(code("tax_red"), "Ermäßigter Steuersatz|700|1");
  // The stored row holds the percentage as text and the memory holds basis points, so 19 % must
  // show up as "19" and as 1900.
  EXPECT_EQ(rate(), "19|1900");
  // The same change through the other route, with the code in lower case.
  ASSERT_EQ(Post("/api/settings/upsert", admin_token_, {{"key", "store.country"}, {"value", "us"}}).status, 204);
  EXPECT_EQ(code("tax_std"), "Sales tax|0|1");
  // With no reduced rate to bring, the old row is not deleted: it keeps its German name, its rate
  // goes to 0 and it is switched off.
  EXPECT_EQ(code("tax_red"), "Ermäßigter Steuersatz|0|0");
  EXPECT_EQ(rate(), "0|0");
  // A rate given with the country is the shop's word; the codes follow all the same.
  ASSERT_EQ(Post("/api/settings/save", admin_token_, {{"country", "FR"}, {"taxRatePct", "8,5"}}).status, 204);
  EXPECT_EQ(code("tax_std"), "TVA taux normal|2000|1");
  // "8,5" is read as 8.5 % and held as 850, while the standard code above still took the French
  // 2000. A given rate overrides the shop's rate, not the codes.
  EXPECT_EQ(rate(), "8.5|850");

  // One completed sale, put straight into the table, is what turns the tax codes into the shop's
  // own from here on.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO sales (id, receipt_no, sale_type, status, currency, subtotal, total, "
                             "created_at, sync_status, tender_type) VALUES ('s1', '1-000001', 'sale', 'completed', "
                             "'EUR', 300, 300, '2026-03-14T10:00:00Z', 'synced', 'cash')"));
  ASSERT_EQ(Post("/api/settings/save", admin_token_, {{"country", "GB"}}).status, 204);
  // The country itself still changes after the first sale. What stops following it is the codes
  // and the rate, which stay French below.
  EXPECT_EQ(Stored("store.country"), "GB");
  EXPECT_EQ(code("tax_std"), "TVA taux normal|2000|1") << "the shop has sold";
  EXPECT_EQ(code("tax_red"), "TVA taux réduit|550|1");
  EXPECT_EQ(rate(), "8.5|850");
}

// Covers both halves of the approval: the first post only brings up the prompt and writes nothing,
// the second repeats the form with a manager's PIN and is carried out.
TEST_F(SettingsStateTest, ACashiersSaveGoesThroughAManagersPIN) {
  auto prompt = Post("/api/settings/save", cashier_token_, {{"locale", " ar"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  // The prompt must carry every field of the save form, those left empty included, and the
  // language with its leading blank as typed. The approved post then says the same as the first
  // one.
  for (std::string_view field :
       {"name=\"currency\" value=\"\"", "name=\"currency_display\" value=\"\"", "name=\"country\" value=\"\"",
        "name=\"region\" value=\"\"", "name=\"taxRatePct\" value=\"\"", "name=\"locale\" value=\" ar\""}) {
    EXPECT_NE(prompt.body.find(field), std::string::npos) << field << "\n" << prompt.body;
  }
  EXPECT_EQ(Stored("store.locale"), "<absent>");
  auto ok = Post("/api/settings/save", cashier_token_, {{"locale", " ar"}, {"override_pin", "2222"}});
  // With a PIN the answer is 200 with a tick to show in the prompt, where a manager's direct save
  // gives 204 and no text.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("X-CV-Response"), "ok");
  EXPECT_NE(ok.body.find("✓"), std::string::npos);
  EXPECT_EQ(Stored("store.locale"), "ar");
  auto rows = AuditRows("store_settings_saved");
  // One row only: the attempt that ended in the prompt left none.
  ASSERT_EQ(rows.size(), 1u);
  // The approving manager is recorded as the one who acted, and the cashier as the one who was
  // held back.
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
}

TEST_F(SettingsStateTest, AnAdditionalTillSavesNoShopWideStateWithoutItsMainTill) {
  // A main till's address in this setting makes the till an additional one. The address is from a
  // range reserved for documentation, so no main till answers there.
  Store("sync.primary_url", "https://192.0.2.10:8080");
  // The value is read first and compared later, so the test does not depend on what the fixture
  // stores.
  std::string currency = Stored("store.currency");
  auto res = Post("/api/settings/save", manager_token_, {{"currency", "EUR"}});
  // Shop-wide state is refused when the main till cannot be reached. It is not saved locally
  // either: the row, the memory and the audit log all stay as they were.
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.Header("X-CV-Response"), "refused");
  EXPECT_EQ(Stored("store.currency"), currency);
  EXPECT_EQ(deps_.CurrentState().Currency, "GBP");
  EXPECT_TRUE(AuditRows("store_settings_saved").empty());
  // The theme is this till's own look.
  EXPECT_EQ(Post("/api/settings/theme", manager_token_, {{"theme", "dark"}}).status, 204);
  EXPECT_EQ(Stored("theme"), "dark");
  EXPECT_EQ(Stored("store.currency"), currency) << "nothing shop-wide went along with it";
}

// The theme has simpler rules than the save: no PIN prompt for a cashier, and no audit row of
// either settings kind.
TEST_F(SettingsStateTest, ThemeRoute) {
  // Sent with a manager's session, so the 405 is about the method and not about rights.
  EXPECT_EQ(client_.Do("GET", URL("/api/settings/theme?theme=dark"), {}, {Cookie(manager_token_)}).status, 405);
  auto cashier = Post("/api/settings/theme", cashier_token_, {{"theme", "dark"}});
  EXPECT_EQ(cashier.status, 403);
  EXPECT_NE(cashier.body.find("Manager or admin required"), std::string::npos);
  // A blank theme counts as nothing given: the answer is 204, but no row is written.
  EXPECT_EQ(Post("/api/settings/theme", manager_token_, {{"theme", "  "}}).status, 204);
  EXPECT_EQ(Stored("theme"), "<absent>");
  EXPECT_EQ(Post("/api/settings/theme", manager_token_, {{"theme", "no-such-theme"}}).status, 400);
  EXPECT_EQ(Stored("theme"), "<absent>");
  EXPECT_EQ(Post("/api/settings/theme", manager_token_, {{"theme", " dark "}}).status, 204);
  EXPECT_EQ(Stored("theme"), "dark");
  // The page shell and the shared state each hold the theme, so both are checked besides the
  // stored row.
  EXPECT_EQ(render::CurrentTheme(), "dark");
  EXPECT_EQ(deps_.CurrentState().Theme, "dark");
  EXPECT_TRUE(AuditRows("setting_upserted").empty());
  EXPECT_TRUE(AuditRows("store_settings_saved").empty());
}

// Runs the key-by-key rules of the general route as one sequence on one shop. Cases build on
// earlier ones, so their order matters.
TEST_F(SettingsStateTest, UpsertGuardsEveryKeyWithItsOwnRule) {
  struct Case {
    std::string key, value;
    int status;
    std::string body;    // part of the answer; "" for none
    std::string stored;  // afterwards; kUnchanged when nothing was written
    // Whether the answer must carry the "refused" header. Not every refusal does: the 403 cases
    // and several of the 400 ones come without it.
    bool refused_marker = false;
  };
  // Stands for the value found before the call, whatever that was. It is separate from "<absent>",
  // because a key may already have a row.
  const std::string kUnchanged = "<unchanged>";
  // The refused tax rates expect the "19.5" stored by the case before them. "7.125" is within 0 to
  // 100 but is still turned down; it would be 712.5 basis points. For the voucher text, four lines
  // of 40 letters make exactly 160 and pass, and one letter more gives 422.
  const Case cases[] = {
      {"", "x", 400, "key required", kUnchanged},
      {"marketplace.token", "t", 403, "this setting cannot be edited here", kUnchanged},
      {"till_identity.cloud_id", "c", 403, "this setting cannot be edited here", kUnchanged},
      {"sync.bearer", "b", 403, "this setting cannot be edited here", kUnchanged},
      {"backup.retention_days", "1", 403, "this setting cannot be edited here", kUnchanged},
      {"setup.completed", "true", 403, "this setting cannot be edited here", kUnchanged},
      {"update.auto_enabled", "true", 403, "this setting cannot be edited here", kUnchanged},
      {"marketplace.store_id", " store-7 ", 204, "", "store-7"},
      {"auth.idle_lock_minutes", "0", 400, "on its own card", kUnchanged, true},
      {"kiosk.payment_mode", "counter", 400, "on its own card", kUnchanged, true},
      {"display.osk", "on", 400, "on its own card", kUnchanged, true},
      {"store.report_retention_mode", "cloud", 403, "Report retention card", kUnchanged},
      {"store.tax_rate", "19,50", 204, "", "19.5"},
      {"store.tax_rate", "100.5", 400, "tax rate between 0 and 100", "19.5", true},
      {"store.tax_rate", "7.125", 400, "tax rate between 0 and 100", "19.5", true},
      {"store.service_charge_rate_pct", "12.5", 204, "", "12.5"},
      {"store.service_charge_rate_pct", "-1", 400, "percentage of 0 or more", "12.5", true},
      {"store.currency_display", "", 400, "mode must be one of auto, symbol, code", kUnchanged},
      {"sale.browsing_mode", "grid", 400, "mode must be one of category_tabs", kUnchanged},
      {"display.mode", "kiosk", 400, "", kUnchanged, true},
      {"fiscal.signing_override_reason", "because", 400, "managed via POST /api/fiscal/signing-override",
       kUnchanged},
      {"fiscal.signing_device_failing_since", "2026-01-01", 400, "is not settable via this endpoint", kUnchanged},
      {"store.name", "My Store", 400, "", kUnchanged, true},
      {"store.name", "Corner\tShop", 400, "line breaks, tabs or hidden", kUnchanged, true},
      {"receipt.voucher_slip_text", "1\n2\n3\n4\n5", 422, "at most 4 lines", kUnchanged, true},
      {"receipt.voucher_slip_text", std::string(40, 'a') + "\n" + std::string(40, 'b') + "\n" + std::string(40, 'c') +
                                        "\n" + std::string(41, 'd'),
       422, "at most 4 lines and 160 characters", kUnchanged, true},
      // The receipt designer's limits: line breaks do not count as characters.
      {"receipt.voucher_slip_text", std::string(40, 'a') + "\n" + std::string(40, 'b') + "\n" + std::string(40, 'c') +
                                        "\n" + std::string(40, 'd'),
       204, "", std::string(40, 'a') + "\n" + std::string(40, 'b') + "\n" + std::string(40, 'c') + "\n" +
                    std::string(40, 'd')},
      // Hidden direction overrides and control characters are dropped, tabs become spaces.
      {"receipt.voucher_slip_text", "\u202EValid\tone year\x01", 204, "", "Valid one year"},
      {"receipt.voucher_slip_text", " Thank you \n\n Come again \n", 204, "", "Thank you\n\nCome again"},
      {"sale.order_type_prompt", "sideways", 204, "", "sideways"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    // The failing-since value is kept per country under a lower-case suffix, and this shop is in
    // GB, so that is the row to watch.
    std::string stored_key = c.key == "fiscal.signing_device_failing_since" ? c.key + ".gb" : c.key;
    std::string before = Stored(stored_key);
    auto res = Post("/api/settings/upsert", manager_token_, {{"key", c.key}, {"value", c.value}});
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.body.empty()) {
      EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    }
    // A missing header reads as "", so this also fails when an answer carries the marker
    // unexpectedly.
    EXPECT_EQ(res.Header("X-CV-Response"), c.refused_marker ? "refused" : "");
    if (!c.key.empty()) {
      // After a refusal the row must equal what was there before, so a refusal that still wrote
      // something is caught.
      EXPECT_EQ(Stored(stored_key), c.stored == kUnchanged ? before : c.stored);
    }
  }
  // The in-memory values followed the accepted rows.
  EXPECT_EQ(deps_.CurrentState().TaxRateBP, 1950);
  // 12.5 % is 1250 basis points. The "-1" refused after it did not reach the memory either.
  EXPECT_EQ(deps_.CurrentState().ServiceChargeRateBasisPoints, 1250);
  // The route accepted and stored "sideways", so it is the reader that falls back to "top".
  EXPECT_EQ(render::orderTypePromptModeVal(), "top") << "an unknown prompt mode behaves as the default";
  // One row for each of the seven cases answered with 204: the store id, the tax rate, the service
  // charge, three voucher texts and the prompt mode. Add to this number when adding an accepted
  // case.
  EXPECT_EQ(AuditRows("setting_upserted").size(), 7u);
  EXPECT_TRUE(Audited("setting_upserted", R"({"key":"marketplace.store_id","value":"store-7"})"));
  EXPECT_TRUE(Audited("setting_upserted", R"({"key":"store.tax_rate","value":"19.5"})")) << "the value as stored";
}

// Changing the country by its key must do what the save form does, the language preset included,
// and the new country's rules apply to the very next request.
TEST_F(SettingsStateTest, UpsertFollowsTheShopsCountry) {
  ASSERT_EQ(Post("/api/settings/upsert", manager_token_, {{"key", "store.country"}, {"value", "tr"}}).status, 204);
  EXPECT_EQ(Stored("store.country"), "TR");
  EXPECT_EQ(Stored("store.locale"), "tr-TR") << "the country's language, since the shop never chose one";
  EXPECT_EQ(deps_.CurrentState().Locale, "tr-TR");
  auto refused =
      Post("/api/settings/upsert", manager_token_, {{"key", "store.service_charge_rate_pct"}, {"value", "10"}});
  EXPECT_EQ(refused.status, 400);
  // The shop now speaks Turkish, and so does the refusal.
  EXPECT_NE(refused.body.find("Bu mağazanın ülkesinde servis ücreti alınamaz."), std::string::npos) << refused.body;
  // Only a charge above zero is refused in such a country. Zero is still accepted, so the setting
  // can be cleared.
  EXPECT_EQ(Post("/api/settings/upsert", manager_token_, {{"key", "store.service_charge_rate_pct"}, {"value", "0"}})
                .status,
            204);
}

// The signing flags and the country are tied together: a manager may normally change the country,
// but no longer once the current market's device is marked as configured.
TEST_F(SettingsStateTest, FiscalKeysNeedTheOwnersRight) {
  // This replaces the whole state, and the country is set in memory only. That is why
  // "store.country" is still "<absent>" after the refused move further down.
  deps_.SetState(RuntimeState{.Country = "DE"});
  // The key is posted without a country. The route files it under the shop's own, here with the
  // suffix ".de".
  Fields set = {{"key", "fiscal.signing_device_configured"}, {"value", "true"}};
  // A manager lacks the owner's right, and a PIN does not lend it.
  auto page = Post("/api/settings/upsert", manager_token_, set);
  // A refusal rather than an elevation prompt, because approval by PIN would not help here.
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("Owner (admin) required"), std::string::npos);
  EXPECT_EQ(Stored("fiscal.signing_device_configured.de"), "<absent>");

  ASSERT_EQ(Post("/api/settings/upsert", admin_token_, set).status, 204);
  EXPECT_EQ(Stored("fiscal.signing_device_configured.de"), "true");
  // Posting the same value again is accepted, but it must not add a second audit row.
  ASSERT_EQ(Post("/api/settings/upsert", admin_token_, set).status, 204);
  auto rows = AuditRows("tse_configured_changed");
  ASSERT_EQ(rows.size(), 1u) << "the same value again changes nothing";
  EXPECT_EQ(rows[0].EntityType, "fiscal_settings");
  EXPECT_EQ(rows[0].EntityID, "fiscal.signing_device_configured.de");
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON)["to"], "true");
  // These keys are audited under their own action, in place of the general one.
  EXPECT_TRUE(AuditRows("setting_upserted").empty());

  // Clearing the override is the owner's; writing one goes elsewhere.
  EXPECT_EQ(
      Post("/api/settings/upsert", admin_token_, {{"key", "fiscal.signing_override_reason"}, {"value", ""}}).status,
      204);
  // With the market's signing device confirmed, only the owner moves the shop.
  auto move = Post("/api/settings/save", manager_token_, {{"country", "GB"}});
  // The flag set above is still "true" for DE, the country in force, which is what stops the
  // manager.
  EXPECT_EQ(move.status, 403);
  EXPECT_NE(move.body.find("Only the owner (admin) can change the country"), std::string::npos);
  EXPECT_EQ(Stored("store.country"), "<absent>");
  // The same form goes through for the owner.
  EXPECT_EQ(Post("/api/settings/save", admin_token_, {{"country", "GB"}}).status, 204);
}

// A signing device is proven for one market: leaving it clears that market's
// flags (and audits the configured one), whichever route changes the country;
// the new market's flags stay as they were.
TEST_F(SettingsStateTest, ACountryChangeClearsTheMarketItLeaves) {
  struct Case {
    std::string name;
    std::string route;  // "save" or "upsert"
    std::string from, to;
    std::string configured;  // the leaving market's flag, "" for none
    bool cleared;
  };
  // "on" counts as configured just like "true". "no" does not, yet it is wiped and audited all the
  // same, because the row holds a value. The first case shows that " de " is the same country as
  // DE, so nothing is cleared.
  const std::vector<Case> cases = {
      {"the same country in other case: no change", "save", "DE", " de ", "true", false},
      {"a configured device through the save", "save", "DE", "FR", "true", true},
      {"a configured device through the key", "upsert", "DE", "fr", "on", true},
      {"a flag that reads false is cleared too", "save", "TR", "GB", "no", true},
      {"a market never configured", "save", "GB", "FR", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags and the country of the case before would otherwise decide this one.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key LIKE 'fiscal.%' OR key = 'store.country'"));
    // With the log emptied each time, the rows can be counted directly, without noting the earlier
    // ones.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
    deps_.SetState(RuntimeState{.Currency = "GBP", .CurrencyDisplay = "auto", .Country = c.from, .Locale = "en"});
    const std::string old = ToLowerASCII(c.from);
    if (!c.configured.empty()) Store("fiscal.signing_device_configured." + old, c.configured);
    // Stored in every case, so even a market that was never configured has something to clear.
    Store("fiscal.signing_device_failing_since." + old, "2026-03-01T08:00:00Z");
    // France is the target in three cases and a bystander in the other two. Its flag must survive
    // in all of them.
    Store("fiscal.signing_device_configured.fr", "true");

    auto res = c.route == "save" ? Post("/api/settings/save", admin_token_, {{"country", c.to}})
                                 : Post("/api/settings/upsert", admin_token_, {{"key", "store.country"}, {"value", c.to}});
    ASSERT_EQ(res.status, 204) << res.body;
    EXPECT_EQ(Stored("fiscal.signing_device_configured.fr"), "true") << "the new market is not touched";
    auto rows = AuditRows("tse_configured_changed");
    if (!c.cleared) {
      EXPECT_EQ(Stored("fiscal.signing_device_configured." + old), c.configured);
      EXPECT_EQ(Stored("fiscal.signing_device_failing_since." + old), "2026-03-01T08:00:00Z");
      EXPECT_TRUE(rows.empty());
      continue;
    }
    // Clearing writes an empty value and does not delete the row. This holds for the market never
    // configured too, where the flag reads "" and not "<absent>".
    EXPECT_EQ(Stored("fiscal.signing_device_configured." + old), "");
    EXPECT_EQ(Stored("fiscal.signing_device_failing_since." + old), "");
    if (c.configured.empty()) {
      EXPECT_TRUE(rows.empty()) << "nothing was configured, so nothing to audit";
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    // The entity type is "settings" here, whereas the owner's direct edit of the same flag is
    // logged as "fiscal_settings".
    EXPECT_EQ(rows[0].EntityType, "settings");
    EXPECT_EQ(rows[0].EntityID, "fiscal.signing_device_configured." + old);
    EXPECT_EQ(rows[0].ActorID, admin_);
    auto details = nlohmann::json::parse(rows[0].DataJSON);
    // The old value is logged as it was stored, so "on" stays "on".
    EXPECT_EQ(details["from"], c.configured);
    EXPECT_EQ(details["to"], "");
    // The reason names both countries in capitals, so the move posted as "fr" reads "from DE to
    // FR".
    EXPECT_EQ(details["reason"], "country changed from " + c.from + " to " + settings::normaliseCountryCode(c.to) +
                                     " — a fiscal posture is proven for one market only");
  }
}

// The approver must see what will really be stored, so "7,50" has to be normalised before the
// prompt is drawn and not only when it is saved.
TEST_F(SettingsStateTest, ACashiersUpsertNamesTheKeyAndTheNormalisedValue) {
  auto prompt = Post("/api/settings/upsert", cashier_token_, {{"key", "store.tax_rate"}, {"value", "7,50"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Set store.tax_rate to “7.5”."), std::string::npos) << prompt.body;
  auto ok =
      Post("/api/settings/upsert", cashier_token_, {{"key", "store.tax_rate"}, {"value", "7.5"}, {"override_pin", "2222"}});
  EXPECT_EQ(ok.Header("X-CV-Response"), "ok");
  EXPECT_EQ(Stored("store.tax_rate"), "7.5");
}

// Switching the till to self-order must not leave a staff session open on a screen that customers
// use, so the answer empties the session cookie and the end of the session is audited apart from
// the setting.
TEST_F(SettingsStateTest, UpsertOfTheSelfOrderProfileEndsTheSession) {
  auto res = Post("/api/settings/upsert", manager_token_, {{"key", "display.mode"}, {"value", "self_order"}});
  EXPECT_EQ(res.status, 204);
  EXPECT_NE(res.Header("Set-Cookie").find("cv_session=;"), std::string::npos);
  EXPECT_EQ(AuditRows("self_order_session_revoked").size(), 1u);
  EXPECT_EQ(AuditRows("setting_upserted").size(), 1u);
  EXPECT_EQ(render::CurrentDisplayMode(), "self_order");

  Store("sync.primary_url", "https://192.0.2.10:8080");
  // The first switch ended the manager's session, so a new sign-in is needed. With the old token
  // the answer would be about the session and not about the profile.
  std::string fresh = SignIn("2222");
  auto additional = Post("/api/settings/upsert", fresh, {{"key", "display.mode"}, {"value", "self_order"}});
  // On an additional till the same value is refused, and the message points to the Device profile
  // instead.
  EXPECT_EQ(additional.status, 400);
  EXPECT_NE(additional.body.find("Device profile"), std::string::npos) << additional.body;
}

// An entry is found by its type, language and market together. Dismissing one takes it off the
// queue, and for a tax plug-in also records that the shop declined it.
TEST_F(SettingsStateTest, PendingBasePluginNotices) {
  Store("setup.pending_base_plugins", R"([
    {"canonical_type":"language","locale":"de","market":"","prompted":false},
    {"canonical_type":"tax","locale":"","market":"DE","prompted":false}])");
  auto post = [this](std::string type, std::string locale, std::string market) {
    return Post("/api/settings/dismiss-pending-base-plugin", manager_token_,
                {{"canonical_type", type}, {"locale", locale}, {"market", market}});
  };
  // A tax entry is queued, but for DE. The wrong market alone makes it a miss.
  EXPECT_EQ(post("tax", "", "FR").status, 400);
  auto prompt = Post("/api/settings/dismiss-pending-base-plugin", cashier_token_,
                     {{"canonical_type", "language"}, {"locale", "de"}, {"market", ""}});
  // The prompt must leave the queue alone, since the manager dismisses this same entry next.
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");

  auto lang = post("language", "de", "");
  EXPECT_EQ(lang.status, 200);
  // An empty answer leaves nothing to show where the notice was.
  EXPECT_EQ(lang.body, "");
  EXPECT_EQ(Stored("setup.tax_autoinstall.declined"), "<absent>") << "a language is no tax decision";
  EXPECT_EQ(post("tax", "", "DE").status, 200);
  EXPECT_EQ(Stored("setup.tax_autoinstall.declined"), "market:DE");
  // The emptied queue is kept as an empty list, not removed.
  EXPECT_EQ(Stored("setup.pending_base_plugins"), "[]");
  // Two dismissals, two rows: the miss and the cashier's prompt added none.
  EXPECT_EQ(AuditRows("pending_base_plugin_dismissed").size(), 2u);
  EXPECT_EQ(post("language", "de", "").status, 400) << "gone since the page was drawn";
}

// Whether the notice can be dismissed depends on the country in the provisioning record, not on
// the shop's: the shop is in GB throughout, while the records name DE, Turkey and Austria.
TEST_F(SettingsStateTest, SigningDeviceProvisioningNotice) {
  EXPECT_EQ(Post("/api/settings/dismiss-tse-provisioning", cashier_token_, {}).status, 403);
  Store("fiscal.tse_provisioning_state", R"({"status":"kickoff_rejected","country":"DE","error_code":"E1"})");
  auto blocked = Post("/api/settings/dismiss-tse-provisioning", manager_token_, {});
  // Germany is one of the countries that must sign, so even a manager cannot put this notice away.
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.Header("X-CV-Response"), "refused");
  // However the record writes the code, the country that must sign keeps its notice.
  Store("fiscal.tse_provisioning_state", R"({"status":"kickoff_rejected","country":" tr ","error_code":"E1"})");
  EXPECT_EQ(Post("/api/settings/dismiss-tse-provisioning", manager_token_, {}).status, 409);
  EXPECT_NE(Stored("fiscal.tse_provisioning_state"), "");
  // Austria is not held to the hard gate, so the same rejected order can be dismissed there.
  Store("fiscal.tse_provisioning_state", R"({"status":"kickoff_rejected","country":"AT","error_code":"E1"})");
  EXPECT_EQ(Post("/api/settings/dismiss-tse-provisioning", manager_token_, {}).status, 200);
  EXPECT_EQ(Stored("fiscal.tse_provisioning_state"), "");
  auto rows = AuditRows("tse_provisioning_dismissed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON),
            nlohmann::json::parse(R"({"status":"kickoff_rejected","error_code":"E1"})"));
  // Dismissing again is accepted without effect, so a second click gives no error and no second
  // audit row.
  EXPECT_EQ(Post("/api/settings/dismiss-tse-provisioning", manager_token_, {}).status, 200) << "nothing left";
  EXPECT_EQ(AuditRows("tse_provisioning_dismissed").size(), 1u);
  // Dismissing cleared the record, so there is no order left to send again.
  EXPECT_EQ(Post("/api/settings/retry-tse-provisioning", manager_token_, {}).status, 409);
}

TEST_F(SettingsStateTest, ADismissalWaitsForAnOrderInFlightAndStays) {
  // The country is Austria because the dismissal has to be allowed. For Germany it would be
  // refused whatever the timing.
  Store("fiscal.tse_provisioning_state",
        R"({"status":"pending_kickoff","country":"AT","identity":{"legal_name":"Muster GmbH","owner_name":"Eva",)"
        R"("tax_number":"12/345/67890","address":"Hauptstr. 1"}})");
  // The person dismisses while the cloud is still answering the order. The
  // order gives the dismissal a while to get through; held back by the
  // provisioning lock it cannot, and comes after the accepted order.
  std::atomic<bool> dismissed{false};
  // Declared outside the sender so that it outlives the call and can be joined after the tick.
  std::thread dismiss;
  signing::setTSEKickoffSender([&](const Context&, const signing::tseProvisioningState&) {
    // The dismissal needs a thread of its own. The lock is held until the sender returns, so
    // waiting for the post right here would block both sides.
    dismiss = std::thread([&] {
      EXPECT_EQ(Post("/api/settings/dismiss-tse-provisioning", manager_token_, {}).status, 200);
      dismissed = true;
    });
    // The checks after the kick-off tell whether it finished.
    (void)testsupport::Eventually([&] { return dismissed.load(); }, std::chrono::seconds(2));
    return signing::tseKickoffAnswer{.Registered = true, .Status = 200};
  });
  // Sends the pending order, which runs the sender above and stores the accepted result before the
  // lock is let go.
  signing::tseProvisionRetryTick(ctx_, deps_);
  // The dismissal must be finished before the record is read, and before the flag it writes to
  // goes out of scope.
  dismiss.join();
  // If the dismissal had run first, the accepted order would have written its own state over it
  // and the notice would be back.
  EXPECT_EQ(Stored("fiscal.tse_provisioning_state"), "") << "a dismissed order stays dismissed";
}

// A retry is taken only for a refused order or failed access data, and only with a complete
// identity. Anything else gives 409 and leaves the record alone. The answer is the redrawn notice,
// so it already shows how the cloud replied.
TEST_F(SettingsStateTest, RetryingTheSigningDeviceOrderSendsItOnceAndAnswersTheNewBlock) {
  const std::string identity =
      R"("identity":{"legal_name":"Muster GmbH","owner_name":"Eva Muster","tax_number":"12/345/67890","address":"Hauptstr. 1, Berlin"})";
  struct Case {
    std::string name, record;
    std::optional<signing::tseKickoffAnswer> cloud;  // none: no cloud calls at all
    int status;
    std::string stored_status, stored_code, block_has;
    bool retry_button;
  };
  // The cloud's answer decides the outcome. Acceptance leads to "awaiting_ready". A 503 counts as
  // a refusal and, lacking a code of its own, is stored as "http_503", while a 400 keeps the code
  // it brought. A 500, an unregistered till or no sender at all leaves the order at
  // "pending_kickoff" for later.
  const Case cases[] = {
      {"a refused order the cloud now accepts", R"({"status":"kickoff_rejected","country":"DE",)" + identity +
       R"(,"error_code":"not_configured"})", signing::tseKickoffAnswer{.Registered = true, .Status = 200}, 200,
       "awaiting_ready", "", "The signing device is being set up.", false},
      {"access data that failed, refused again without a code",
       R"({"status":"credential_failed","country":"DE",)" + identity + R"(,"error_code":"unreachable"})",
       signing::tseKickoffAnswer{.Registered = true, .Status = 503}, 200, "kickoff_rejected", "http_503",
       "the signing service refused the order.", true},
      {"refused again with the cloud's own code", R"({"status":"kickoff_rejected","country":"DE",)" + identity + "}",
       signing::tseKickoffAnswer{.Registered = true, .Status = 400, .ErrorCode = "invalid_request"}, 200, "kickoff_rejected",
       "invalid_request", "business details were not accepted.", true},
      {"the cloud fails: left for the background retry", R"({"status":"kickoff_rejected","country":"DE",)" + identity +
       "}", signing::tseKickoffAnswer{.Registered = true, .Status = 500}, 200, "pending_kickoff", "",
       "The order for the signing device is waiting to be sent.", false},
      {"not registered with the cloud yet", R"({"status":"kickoff_rejected","country":"DE",)" + identity + "}",
       signing::tseKickoffAnswer{}, 200, "pending_kickoff", "", "waiting to be sent", false},
      {"no cloud calls in this build", R"({"status":"credential_failed","country":"DE",)" + identity + "}",
       std::nullopt, 200, "pending_kickoff", "", "waiting to be sent", false},
      {"access data that failed before any identity was stored",
       R"({"status":"credential_failed","country":"DE","error_code":"unreachable"})", signing::tseKickoffAnswer{}, 409,
       "credential_failed", "unreachable", "no signing device set-up to try again", false},
      {"an identity missing its address",
       R"({"status":"kickoff_rejected","country":"DE","identity":{"legal_name":"A","owner_name":"B","tax_number":"12/345/67890","address":""}})",
       signing::tseKickoffAnswer{}, 409, "kickoff_rejected", "", "no signing device set-up to try again", false},
      {"an order already accepted", R"({"status":"awaiting_ready","country":"DE",)" + identity + "}",
       signing::tseKickoffAnswer{}, 409, "awaiting_ready", "", "no signing device set-up to try again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store("fiscal.tse_provisioning_state", c.record);
    int calls = 0;
    std::string sent_identity;
    if (c.cloud) {
      // Captures this round's locals by reference. The next round replaces the sender or clears
      // it, and TearDown clears the last one.
      signing::setTSEKickoffSender([&](const Context&, const signing::tseProvisioningState& st) {
        ++calls;
        // The record is already back at "pending_kickoff" when the cloud is called, so an order
        // that gets no proper answer stays queued.
        EXPECT_EQ(st.Status, "pending_kickoff");
        EXPECT_EQ(st.Country, "DE");
        sent_identity = signing::tseIdentityOf(st).TaxNumber;
        return *c.cloud;
      });
    } else {
      // Without this, the sender of the case before would still be in place and would be called.
      signing::setTSEKickoffSender(nullptr);
    }
    auto before = AuditRows("tse_provisioning_state_changed");
    auto res = Post("/api/settings/retry-tse-provisioning", manager_token_, {});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.block_has), std::string::npos) << res.body;
    auto stored = nlohmann::json::parse(Stored("fiscal.tse_provisioning_state"));
    EXPECT_EQ(stored.value("status", ""), c.stored_status);
    // A code that is missing and one that is empty both read "" here.
    EXPECT_EQ(stored.value("error_code", ""), c.stored_code);
    auto rows = NewRows("tse_provisioning_state_changed", before);
    if (c.status != 200) {
      // A refused retry must be turned down before the cloud is called, not after.
      EXPECT_EQ(calls, 0);
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(res.Header("X-CV-Response"), "refused");
      continue;
    }
    EXPECT_EQ(calls, c.cloud ? 1 : 0) << "sent once";
    if (calls) {
      EXPECT_EQ(sent_identity, "12/345/67890");
    }
    // The button comes back only where the order ended as refused. A waiting or accepted order
    // must not invite a second sending.
    EXPECT_EQ(res.body.find("data-testid=\"tse-retry\"") != std::string::npos, c.retry_button);
    EXPECT_NE(res.body.find("data-testid=\"tse-dismiss-blocked\""), std::string::npos) << "Germany must sign";
    EXPECT_EQ(stored["identity"].value("address", ""), "Hauptstr. 1, Berlin") << "the identity is kept";
    // The retry itself, then the cloud's answer when it changed the order; all the manager's.
    size_t want_rows = c.stored_status == "pending_kickoff" ? 1 : 2;
    ASSERT_EQ(rows.size(), want_rows);
    for (const auto& row : rows) {
      EXPECT_EQ(row.ActorID, manager_);
      EXPECT_EQ(row.EntityType, "fiscal");
      EXPECT_EQ(row.EntityID, "tse");
    }
    // The retry clears the old error code, so an earlier "unreachable" does not linger on an order
    // that is waiting again.
    EXPECT_TRUE(Audited("tse_provisioning_state_changed", R"({"status":"pending_kickoff","error_code":""})"));
  }
}

TEST_F(SettingsStateTest, OnlyAManagerOnTheMainTillRetriesTheSigningDeviceOrder) {
  // This record could be retried, so the refusals below come from who asks and on which till, not
  // from the order.
  Store("fiscal.tse_provisioning_state",
        R"({"status":"kickoff_rejected","country":"DE","identity":{"legal_name":"A","owner_name":"B","tax_number":"12/345/67890","address":"C"}})");
  int calls = 0;
  signing::setTSEKickoffSender([&](const Context&, const signing::tseProvisioningState&) {
    ++calls;
    return signing::tseKickoffAnswer{.Registered = true, .Status = 200};
  });
  auto cashier = Post("/api/settings/retry-tse-provisioning", cashier_token_, {});
  // No PIN prompt here: a cashier is turned down outright.
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, "manager or admin required\n");
  Store("sync.primary_url", "https://192.0.2.10:8080");
  auto follower = Post("/api/settings/retry-tse-provisioning", manager_token_, {});
  EXPECT_EQ(follower.status, 409);
  EXPECT_EQ(follower.Header("X-CV-Response"), "refused");
  EXPECT_NE(follower.body.find("main till"), std::string::npos) << follower.body;
  EXPECT_EQ(calls, 0);
  // Neither refused attempt moved the record on to "pending_kickoff".
  EXPECT_NE(Stored("fiscal.tse_provisioning_state").find("kickoff_rejected"), std::string::npos);

  // A person's accepted retry makes the cloud sync look for the ready device at once.
  Store("sync.primary_url", "");
  deps_.CloudSyncNow = std::make_shared<WakeChannel>();
  EXPECT_EQ(Post("/api/settings/retry-tse-provisioning", manager_token_, {}).status, 200);
  EXPECT_EQ(calls, 1);
  // TrySend fails when a wake is already waiting, so a false result proves that the retry sent
  // one.
  EXPECT_FALSE(deps_.CloudSyncNow->TrySend()) << "a wake is already pending";
}

TEST(ShopLocalePick, RegionalVariants) {
  struct Case {
    std::string pick, confirmed, country_default, want;
  };
  // A bare "ar" becomes "ar-EG" from the confirmed locale before the country's "ar-SA" is looked
  // at. With "en-GB" confirmed the language differs, so the country's "ar-SA" is used. With
  // nothing confirmed and "tr-TR" as the default neither fits, and "ar" stays bare.
  const Case cases[] = {
      {"ar-EG", "ar-SA", "ar-SA", "ar-EG"},
      {"ar", "ar-EG", "ar-SA", "ar-EG"},
      {"ar", "en-GB", "ar-SA", "ar-SA"},
      {"ar", "", "tr-TR", "ar"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveShopLocalePick(c.pick, c.confirmed, c.country_default), c.want);
}

}  // namespace
}  // namespace cv::pages::settingscreens
