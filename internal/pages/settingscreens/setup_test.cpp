/*
 * Drives the first-run wizard over HTTP: GET /setup for its page, POST /api/setup for its form,
 * then the stored settings, tables and session are read to see what came of it. The fixture turns
 * its three users off, replaces the guess sources, registers the routes and then serves. A test
 * usually takes the nonce from the page, builds a whole form and changes single fields, so a case
 * states just what differs. A completed setup ends the wizard, so tests that complete it in a loop
 * clear the PINs before the next case.
 */
#include "internal/pages/settingscreens/setup.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/settingscreens/setup_countries.h"
#include "internal/pages/settingscreens/setup_detect.h"
#include "internal/pages/signing/tse_provisioning.h"
#include "internal/settings/country_settings.h"
#include "internal/taxrate/taxrate.h"
#include "internal/tills/registers_repo.h"
#include "internal/pages/first_boot.h"
#include "internal/pages/staff/auth_pages.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {
namespace {

using testing::Fields;

// A fresh till (no active user has a PIN) serving the wizard and the sign-in
// routes; the machine's own language and zone are hidden from the guesses.
class SetupTest : public testing::SettingsTest {
 protected:
  void SetUp() override {
    // The base goes first, because the lines below already work with deps_, ctx_ and router_.
    SettingsTest::SetUp();
    saved_locale_ = localeEnvSource;
    saved_zone_ = timezoneSource;
    // Reads the member at each call, so a test changes the guess between two requests by assigning
    // locale_env_. It holds this, so TearDown has to put the old source back before the fixture is
    // gone.
    localeEnvSource = [this] { return locale_env_; };
    timezoneSource = [] { return std::string(); };
    auto& repo = deps_.AuthSvc->Repo();
    // The users are switched off, not deleted; one test turns the manager on again to end the
    // wizard.
    for (const auto& id : {cashier_, manager_, admin_}) ASSERT_TRUE(repo.SetUserActive(ctx_, repo.handle(), id, false));
    staff::registerAuth(router_, deps_, sale_services_, *deps_.AuthSvc);
    registerSetup(router_, deps_, plugins_, sale_services_, *deps_.AuthSvc);
    Serve();
  }
  void TearDown() override {
    localeEnvSource = saved_locale_;
    timezoneSource = saved_zone_;
    // A completed setup can change the language and currency defaults, which live outside the
    // fixture; they are put back so that later tests start from English and pounds.
    l10n::SetDefaultLocale("en");
    l10n::InitCurrency("GBP");
    SettingsTest::TearDown();
  }

  // The wizard's nonce, from its page.
  std::string Nonce() {
    // The lang in the address keeps a guessed language from answering with a redirect instead of
    // the page.
    auto page = Get("/setup?lang=en", "");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="setup_nonce" value="([0-9a-f]{32})")re")))
        << page.body;
    // A page without a nonce is recorded as a failure above and gives "", so the caller goes on
    // and fails at its own checks too.
    return m.empty() ? std::string() : m[1].str();
  }
  // A whole wizard form that completes the setup; each case changes it.
  Fields Form(const std::string& nonce, std::string pin = "2468") {
    // The PIN fills both fields, so a case that wants a mismatch changes pin_confirm alone, while
    // one that wants a badly formed PIN has to change both.
    return {{"setup_nonce", nonce},  {"country", "DE"},       {"currency", "EUR"},        {"tax_rate_pct", "19"},
            {"tax_inclusive", "on"}, {"currency_touched", "1"}, {"store_name", "Eckladen"}, {"till_name", "Kasse 1"},
            {"shop_type", "retail"}, {"pin", pin},            {"pin_confirm", pin}};
  }
  // Works on a copy, so one base form can serve many cases. A key already there is changed in
  // place and a new one is appended, so no field is sent twice.
  static Fields With(Fields form, const Fields& changes) {
    for (const auto& [k, v] : changes) {
      auto it = std::find_if(form.begin(), form.end(), [&](const auto& f) { return f.first == k; });
      if (it == form.end()) {
        form.emplace_back(k, v);
      } else {
        it->second = v;
      }
    }
    return form;
  }
  static Fields Without(Fields form, std::string_view key) {
    // Leaves the field out of the request altogether, which is not the same as sending it empty.
    std::erase_if(form, [&](const auto& f) { return f.first == key; });
    return form;
  }
  static bool Shows(const http::testing::CurlResult& res, std::string_view text) {
    return res.body.find(text) != std::string::npos;
  }
  static std::string StartStep(const http::testing::CurlResult& res) {
    std::smatch m;
    // Without the attribute the result is "", which matches no expected step.
    return std::regex_search(res.body, m, std::regex(R"re(data-start-step="([0-9]+)")re")) ? m[1].str() : "";
  }
  bool Fresh() {
    auto first = deps_.AuthSvc->NeedsFirstBoot(ctx_);
    EXPECT_TRUE(first);
    // A failed query is recorded above and reads as "not fresh", so the error is not dereferenced.
    return first && *first;
  }
  // -1 stands for a failed read; no COUNT(*) yields it, so it cannot pass for an expected 0 or 1.
  int64_t Count(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).template Get<int64_t>().value_or(-1); }
  template <class... A>
  std::string Text(std::string_view sql, const A&... args) {
    return fx_->db().QueryRow(ctx_, sql, args...).template Get<std::string>().value_or("(none)");
  }

  std::string locale_env_;
  std::function<std::string()> saved_locale_, saved_zone_;
};

TEST(SetupCountries, OtherComesLastAndRatesReadAsFormText) {
  // "OTHER" stands in the middle on purpose, so the move to the end shows. Rates are in hundredths
  // of a percent: 500 reads "5" and 750 reads "7.5", without trailing zeros.
  std::vector<settings::CountrySetting> rows = {
      {.Code = "AE", .NameKey = "setup.country.ae", .Currency = "AED", .TaxRateBP = 500, .TaxInclusive = true},
      {.Code = "OTHER", .NameKey = "setup.country.other"},
      {.Code = "XK", .Currency = "EUR", .TaxRateBP = 750},
  };
  auto got = countrySettingsToSetupCountries(rows);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (setupCountry{"AE", "setup.country.ae", "AED", 500, "5", true}));
  EXPECT_EQ(got[1], (setupCountry{"XK", "", "EUR", 750, "7.5", false}));
  EXPECT_EQ(got[2].Code, "OTHER");

  auto builtin = builtinSetupCountries();
  // Counts "OTHER" too. A country added to the built-in list changes this number, and the number
  // of tiles the page test expects.
  ASSERT_EQ(builtin.size(), 15u);
  EXPECT_EQ(builtin.front().Code, "GB");
  EXPECT_EQ(builtin.back().Code, "OTHER");
}

TEST_F(SetupTest, TheGateAndTheLanguageGuess) {
  // A language the till shows sends the browser to it once, keeping the query.
  locale_env_ = "ar_SA.UTF-8";
  auto guessed = Get("/setup?tax_country=de", "");
  EXPECT_EQ(guessed.status, 303);
  // The guess, ar from ar_SA, is put in front and the query that was there is kept behind it.
  EXPECT_EQ(guessed.Header("Location"), "/setup?lang=ar&tax_country=de");
  EXPECT_EQ(Get("/setup?lang=", "").status, 200) << "a lang in the address, even empty, is the choice";

  // One it can neither show nor install is remembered and named on the page.
  locale_env_ = "sw_KE.UTF-8";
  auto unknown = Get("/setup", "");
  ASSERT_EQ(unknown.status, 200);
  // The bare language is stored, without the region of sw_KE.
  EXPECT_EQ(Stored("setup.detected_lang_unavailable"), "sw");
  EXPECT_TRUE(Shows(unknown, "data-testid=\"setup-lang-coming-soon\"")) << unknown.body;
  EXPECT_TRUE(Shows(unknown, "sw"));

  // Every country is a tile, "OTHER" last, none pre-selected without a guess.
  locale_env_ = "";
  auto page = Get("/setup", "");
  std::vector<std::string> codes;
  std::regex tile(R"re(data-testid="setup-country-([A-Z]+)")re");
  // Collects the codes in the order of the page, so the last one found is the last tile shown.
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), tile); it != std::sregex_iterator(); ++it) {
    codes.push_back((*it)[1].str());
  }
  ASSERT_EQ(codes.size(), 15u) << page.body;
  EXPECT_EQ(codes.back(), "OTHER");
  EXPECT_FALSE(Shows(page, "aria-checked=\"true\""));
  EXPECT_TRUE(Shows(page, "name=\"tax_inclusive\" value=\"on\"")) << "no country: prices include tax";
  EXPECT_FALSE(Shows(page, "data-setup-show-all"));

  // A guessed country is the one tile shown, with its money defaults.
  timezoneSource = [] { return std::string("Europe/Berlin"); };
  // The zone gives DE, which is among the tiles; currency and rate then come from that country's
  // row, with no locale set.
  auto berlin = Get("/setup", "");
  EXPECT_TRUE(Shows(berlin, "aria-checked=\"true\" data-code=\"DE\"")) << berlin.body;
  EXPECT_TRUE(Shows(berlin, "name=\"currency\" value=\"EUR\""));
  EXPECT_TRUE(Shows(berlin, "name=\"tax_rate_pct\" value=\"19\""));
  EXPECT_TRUE(Shows(berlin, "data-setup-show-all"));

  // Once someone can sign in, the wizard is over.
  auto& repo = deps_.AuthSvc->Repo();
  // This user has a PIN from the fixture, so being active again is enough to end the first run.
  ASSERT_TRUE(repo.SetUserActive(ctx_, repo.handle(), manager_, true));
  auto done = Get("/setup", "");
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.Header("Location"), "/");
}

TEST_F(SetupTest, TheStepThePageOpensOn) {
  struct Case {
    std::string query;
    std::string step;
    bool skip_warning_query;
  } cases[] = {
      {"lang=en", "1", false},
      {"lang=en&tax_country=de", "3", false},
      {"lang=en&tax_country=FR", "1", false},
      {"lang=en&tax_country=OTHER", "1", false},
      {"lang=en&tax_country=de&tax_plugin_skip_ack=1", "4", true},
      {"lang=en&tax_plugin_skip_ack=1", "1", false},
  };
  // A country given in lower case is accepted and opens step 3; FR and OTHER stay on step 1. The
  // skip acknowledgement counts just beside a country: with de it leads to step 4, alone it leaves
  // the page on step 1.
  for (const auto& c : cases) {
    auto page = Get("/setup?" + c.query, "");
    ASSERT_EQ(page.status, 200) << c.query;
    EXPECT_EQ(StartStep(page), c.step) << c.query;
  }
  // The pending language by its own name; a malformed tag shows no note.
  for (auto [tag, name] : {std::pair{"fr", "français"}, {"pt-BR", "português (Brasil)"}, {"x", ""},
                           {"abcdefghijklm", ""}, {"zh_Hant", ""}}) {
    // An empty name marks a tag that must bring no note: a single letter, thirteen letters, or an
    // underscore in place of the hyphen.
    auto page = Get(std::string("/setup?lang=en&install_pending=") + tag, "");
    EXPECT_EQ(Shows(page, "data-testid=\"setup-lang-install-pending\""), *name != '\0') << tag;
    if (*name) { EXPECT_TRUE(Shows(page, std::string("“") + name + "” is still being installed")) << page.body; }
  }
}

TEST_F(SetupTest, RefusalsReopenTheStepOfTheError) {
  // One nonce serves all the posts of this test, as a refusal does not use it up.
  std::string nonce = Nonce();
  Fields form = Form(nonce);
  // The two flags say whether the shop's and the till's name come back in their fields. A flag is
  // false where the case itself replaced that name, since the usual value was then never sent.
  struct Case {
    std::string what;
    Fields form;
    std::string key;
    std::string step;
    bool keeps_shop, keeps_till;
  } cases[] = {
      {"three digits", With(form, {{"pin", "246"}, {"pin_confirm", "246"}}), "auth.error.pin_format", "6", true, true},
      {"nine digits", With(form, {{"pin", "246813579"}, {"pin_confirm", "246813579"}}), "auth.error.pin_format", "6",
       true, true},
      {"Arabic-Indic digits", With(form, {{"pin", "\u0662\u0664\u0666\u0668"}, {"pin_confirm", "\u0662\u0664\u0666\u0668"}}),
       "auth.error.pin_format", "6", true, true},
      {"a mismatch", With(form, {{"pin_confirm", "2469"}}), "auth.error.pin_mismatch", "6", true, true},
      {"three of four identity fields",
       With(form, {{"tse_legal_name", "Eckladen GmbH"}, {"tse_owner_name", "Eva Eck"}, {"tse_tax_number", "12/345/67890"}}),
       "setup.error.tse_identity_incomplete", "3", true, true},
      {"a bad tax number",
       With(form, {{"tse_legal_name", "Eckladen GmbH"}, {"tse_owner_name", "Eva Eck"}, {"tse_tax_number", "12345"},
                   {"tse_address", "Hauptstr. 1, Berlin"}}),
       "setup.error.tse_tax_number", "3", true, true},
      {"the placeholder in another case", With(form, {{"store_name", "mY sHOP"}}), "setup.error.store_name_required",
       "4", false, true},
      {"a shop name with a tab", With(form, {{"store_name", "Eck\tladen"}}), "settings.store_name.error_invalid_chars",
       "4", false, true},
      {"no till name", With(form, {{"till_name", "  "}}), "tills.pairing.error.name_required_field", "4", true, false},
      {"a long till name", With(form, {{"till_name", std::string(61, 'k')}}), "sync.error.name_too_long", "4", true,
       false},
      {"an expired cloud pairing", With(form, {{"cloud_paired", "1"}}), "setup.cloud.error.expired", "1", true, true},
  };
  for (const auto& c : cases) {
    auto res = Post("/api/setup", "", c.form);
    ASSERT_EQ(res.status, 200) << c.what;
    EXPECT_EQ(StartStep(res), c.step) << c.what;
    // The text is escaped before the search because the page prints it escaped; a message with an
    // apostrophe would not be found otherwise.
    EXPECT_TRUE(Shows(res, tmpl::HTMLEscapeString(l10n::T("en", c.key)))) << c.what << "\n" << res.body;
    // The closing quote belongs to the search, so the legal name "Eckladen GmbH" does not pass for
    // the shop's name "Eckladen".
    EXPECT_EQ(Shows(res, "value=\"Eckladen\""), c.keeps_shop) << c.what;
    EXPECT_EQ(Shows(res, "value=\"Kasse 1\""), c.keeps_till) << c.what;
    EXPECT_TRUE(Shows(res, "name=\"pin\" inputmode=\"numeric\" maxlength=\"8\"")) << c.what;
    EXPECT_FALSE(Shows(res, "value=\"2468\"")) << c.what << ": the PIN never comes back";
    // No cookie means that a refused form signs nobody in.
    EXPECT_EQ(res.Header("Set-Cookie"), "") << c.what;
  }
  // The identity typed comes back on its step; the errors of steps 6 and 7
  // stand inside them rather than in the banner.
  auto tse = Post("/api/setup", "", cases[4].form);
  // Cases are picked by position here: 4 is the identity with three of its four fields, 3 the PIN
  // mismatch. A case inserted before them shifts both.
  EXPECT_TRUE(Shows(tse, "value=\"Eckladen GmbH\""));
  EXPECT_TRUE(Shows(tse, "data-setup-banner=\"3\""));
  EXPECT_FALSE(Shows(Post("/api/setup", "", cases[3].form), "data-setup-banner"));

  // Checked once after all the refusals, so a single one that had stored something would show
  // here.
  EXPECT_TRUE(Fresh()) << "no refusal gave anyone a PIN";
  EXPECT_EQ(Stored("till.name"), "<absent>");
  EXPECT_EQ(Stored("setup.completed"), "<absent>");
}

TEST_F(SetupTest, TheGuardWantsTheNonceFromTheTillsOwnPage) {
  std::string nonce = Nonce();
  // Each case is wrong in one point: the first two come from the right origin without the right
  // nonce, the last has the right nonce but a foreign origin. The false nonce has the proper
  // length and digits, so its value is what is refused.
  struct Case {
    std::string what;
    Fields form;
    std::vector<std::string> headers;
  } cases[] = {
      {"no nonce", Without(Form(nonce), "setup_nonce"), {"Origin: " + Origin()}},
      {"another nonce", With(Form(nonce), {{"setup_nonce", std::string(32, 'a')}}), {"Origin: " + Origin()}},
      {"another site", Form(nonce), {"Origin: http://shop.example"}},
  };
  for (const auto& c : cases) {
    auto res = PostForm("/api/setup", "", c.form, c.headers);
    EXPECT_EQ(res.status, 403) << c.what;
  }
  EXPECT_TRUE(Fresh());
  EXPECT_EQ(Stored("store.country"), "<absent>") << "nothing stored";
  EXPECT_EQ(Stored("till.name"), "<absent>");
  // The header does as well as the field.
  auto res = PostForm("/api/setup", "", Without(Form(nonce), "setup_nonce"),
                      {"Origin: " + Origin(), "X-CV-Setup-Nonce: " + nonce});
  // The same nonce still works after the refused posts.
  EXPECT_EQ(res.status, 303) << res.body;
}

TEST_F(SetupTest, CompletingTheSetupSignsTheAdministratorIn) {
  auto done = Post("/api/setup", "", Form(Nonce()));
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.Header("Location"), "/import?welcome=1") << "the import page's welcome";
  // The session is resolved from the cookie of the answer, which shows that no separate sign-in
  // was needed.
  auto user = deps_.AuthSvc->ResolveNoTouch(ctx_, SessionToken(done));
  ASSERT_TRUE(user) << done.Header("Set-Cookie");
  EXPECT_EQ(user->Role, "admin");
  ASSERT_TRUE(deps_.AuthSvc->Login(ctx_, "2468"));
  // The PIN leads to the same user as the cookie, so the wizard did not make one account for the
  // session and another for the PIN.
  EXPECT_EQ(deps_.AuthSvc->Login(ctx_, "2468")->user.ID, user->ID);

  // Not all of these come from a field: store.locale, sale.order_type_prompt and
  // sync.receipt_prefix are not in the form, and the setup stores them by itself. The form's "on"
  // is stored as "true".
  for (auto [key, want] : {std::pair{"store.country", "DE"}, {"store.currency", "EUR"}, {"store.locale", "de-DE"},
                           {"store.tax_rate", "19"}, {"store.tax_inclusive", "true"},
                           {"store.currency_confirmed", "true"}, {"store.name", "Eckladen"}, {"till.name", "Kasse 1"},
                           {"shop.type", "retail"}, {"setup.completed", "true"}, {"sale.order_type_prompt", "off"},
                           {"sync.receipt_prefix", "1-"}}) {
    EXPECT_EQ(Stored(key), want) << key;
  }
  EXPECT_EQ(deps_.CurrentState().Currency, "EUR") << "the running till took the new state";
  // The two counts belong together: one active register in all, and that one carries the till's
  // name. The second count alone would miss a leftover register beside it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM registers WHERE is_active = 1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM registers WHERE is_active = 1 AND name = 'Kasse 1'"), 1)
      << "the till's register takes the till's name, which its shifts and reports show";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE item_type = 'gift_voucher' AND name = 'Gift voucher'"), 1)
      << "a new shop can sell vouchers at once";
  EXPECT_TRUE(Audited("first_boot_setup", R"({"via":"wizard","country":"DE","currency":"EUR"})"));

  // From now on the wizard leads to the sign-in page and the sale screen.
  auto again = Post("/api/setup", "", Form(std::string(32, '0'), "1357"));
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.Header("Location"), "/login");
  // The later submit set no PIN.
  EXPECT_FALSE(deps_.AuthSvc->Login(ctx_, "1357"));
  EXPECT_EQ(Get("/setup", "").Header("Location"), "/");
}

TEST_F(SetupTest, AGermanIdentityOrdersTheSigningDevice) {
  std::vector<signing::tseProvisioningState> sent;
  // Takes the place of the real sender, so nothing leaves the machine. The lambda refers to the
  // local vector and must not outlive it.
  signing::setTSEKickoffSender([&](const Context&, const signing::tseProvisioningState& st) {
    sent.push_back(st);
    // The order is answered with a refusal, to show that the setup completes all the same.
    return signing::tseKickoffAnswer{.Registered = true, .Status = 403, .ErrorCode = "not_configured"};
  });
  auto done = Post("/api/setup", "",
                   With(Form(Nonce()), {{"tse_legal_name", "Eckladen GmbH"}, {"tse_owner_name", "Eva Eck"},
                                        {"tse_tax_number", "12/345/67890"}, {"tse_address", "Hauptstr. 1, Berlin"}}));
  // Reset before the first ASSERT, because a failing ASSERT leaves the test at once and the sender
  // would keep a reference to a vector that is gone.
  signing::setTSEKickoffSender(nullptr);
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.Header("Location"), "/?tse_setup=rejected") << "the refusal is explained on the sale screen";
  ASSERT_EQ(sent.size(), 1u);
  // The sender sees the state before its answer is known; the stored state read below has moved on
  // to the refusal.
  EXPECT_EQ(sent[0].Status, "pending_kickoff");
  EXPECT_EQ(signing::tseIdentityOf(sent[0]).TaxNumber, "12/345/67890");
  auto state = nlohmann::json::parse(Stored("fiscal.tse_provisioning_state"));
  EXPECT_EQ(state["status"], "kickoff_rejected");
  EXPECT_EQ(state["error_code"], "not_configured");
  EXPECT_EQ(state["identity"]["legal_name"], "Eckladen GmbH");
}

TEST_F(SetupTest, WhatTheFormSaysOfMoneyAndCountry) {
  // Taken before any setup runs. A word in angle brackets in a case stands for the value in this
  // state, meaning that the form left it unchanged.
  const RuntimeState before = deps_.CurrentState();
  // Some cases by number: "7,5" is read as 7.5 percent, or 750 basis points, while 7.125 would be
  // 712.5, no whole number, and leaves the old rate. XYZ is not taken as a currency and nothing is
  // confirmed. The country "xk" is stored in upper case, but without a row it brings no locale.
  struct Case {
    std::string what;
    Fields changes;
    std::string country, currency, locale, rate, inclusive, confirmed;
  } cases[] = {
      {"tax_inclusive absent", {{"tax_inclusive", ""}}, "DE", "EUR", "de-DE", "19", "true", "true"},
      {"tax_inclusive off, a decimal comma", {{"tax_inclusive", "off"}, {"tax_rate_pct", "7,5"}}, "DE", "EUR", "de-DE",
       "7.5", "false", "true"},
      {"three decimals leave the rate", {{"tax_rate_pct", "7.125"}}, "DE", "EUR", "de-DE", "<rate>", "true", "true"},
      {"an unknown currency, touched", {{"currency", "XYZ"}}, "DE", "<currency>", "de-DE", "19", "true", "<absent>"},
      {"a known one, untouched beside the country recognised", {{"currency_touched", "0"}}, "DE", "EUR", "de-DE", "19",
       "true", "true"},
      {"untouched with no country picked", {{"currency_touched", "0"}, {"country", ""}}, "<country>", "EUR",
       "<locale>", "19", "true", "<absent>"},
      {"a country without a row", {{"country", "xk"}}, "XK", "EUR", "<locale>", "19", "true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a fresh till of its own state: no PIN, nothing stored.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings"));
    // The case before left its own currency and rate in the running till; without this the values
    // expected to stay unchanged would be those of that case.
    deps_.SetState(before);
    Fields form = Form(Nonce());
    // An empty value in the first change means that the field is left out. The empty country
    // further down is a second change, so it is sent as an empty field.
    if (c.changes[0].second.empty()) {
      form = Without(form, c.changes[0].first);
    } else {
      form = With(form, c.changes);
    }
    auto done = Post("/api/setup", "", form);
    ASSERT_EQ(done.status, 303) << done.body;
    auto subst = [&](const std::string& want, const std::string& placeholder, const std::string& old) {
      return want == placeholder ? old : want;
    };
    EXPECT_EQ(Stored("store.country"), subst(c.country, "<country>", before.Country));
    EXPECT_EQ(Stored("store.currency"), subst(c.currency, "<currency>", before.Currency));
    EXPECT_EQ(Stored("store.locale"), subst(c.locale, "<locale>", before.Locale));
    // The state holds basis points and the setting holds percent text, so the old rate is
    // formatted before the comparison.
    EXPECT_EQ(Stored("store.tax_rate"), subst(c.rate, "<rate>", taxrate::FormatPercent(before.TaxRateBP)));
    EXPECT_EQ(Stored("store.tax_inclusive"), c.inclusive);
    EXPECT_EQ(Stored("store.currency_confirmed"), c.confirmed);
    // Back to a fresh till for the next case.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE users SET pin_hash = NULL"));
  }
}

TEST_F(SetupTest, TheCountryChosenGivesTheStartingTaxCodesItsRates) {
  struct Case {
    std::string country, rate;
    // What the item editor offers, by name; then each code as name|rate|active.
    std::string offered, standard, reduced;
  } cases[] = {
      {"DE", "19", "Ermäßigter Steuersatz,Nullsteuersatz,Regelsteuersatz", "Regelsteuersatz|1900|1",
       "Ermäßigter Steuersatz|700|1"},
      {"GB", "20", "Reduced VAT,Standard VAT,Zero-rated", "Standard VAT|2000|1", "Reduced VAT|500|1"},
      // No reduced rate there, none offered.
      {"US", "0", "No sales tax,Sales tax", "Sales tax|0|1", "Reduced VAT|0|0"},
  };
  // The cases share one database, and just the PINs are cleared in between. The codes named for
  // one country are still there when the next is chosen, so each later case also shows that they
  // are rewritten.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    auto done = Post("/api/setup", "", With(Form(Nonce()), {{"country", c.country}, {"tax_rate_pct", c.rate}}));
    ASSERT_EQ(done.status, 303) << done.body;
    // The inner query sorts before the names are joined, so the text compared does not depend on
    // the order of the rows.
    EXPECT_EQ(Text("SELECT group_concat(name, ',') FROM (SELECT name FROM tax_codes WHERE is_active = 1 "
                   "ORDER BY name)"),
              c.offered);
    auto code = [&](std::string_view id) {
      return Text("SELECT name || '|' || rate_basis_points || '|' || is_active FROM tax_codes WHERE id = ?", id);
    };
    // The standard code follows the rate typed, "19" giving 1900, while the reduced rate has no
    // field and comes with the country. For US the reduced code remains as a row with rate 0 and
    // inactive, so it is missing from the offered names.
    EXPECT_EQ(code("tax_std"), c.standard);
    EXPECT_EQ(code("tax_red"), c.reduced);
    // Back to a fresh till for the next case.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE users SET pin_hash = NULL"));
  }
}

TEST_F(SetupTest, ASubmitAfterASaveFailureFinishesWithOneRegisterAndOneAdministrator) {
  // Each case's trigger has a name of its own: a pooled connection that has
  // not read the schema since another dropped a trigger still knows it, and
  // refuses to make one of the same name ("already exists").
  struct Case {
    // Each trigger makes one chosen write of the setup fail, so the cases stop it at different
    // points and leave different amounts of work behind.
    std::string what;
    std::string trigger;  // after "CREATE TRIGGER <name>"
  } cases[] = {
      {"the till name", "BEFORE INSERT ON settings WHEN NEW.key = 'till.name' BEGIN SELECT cv_test_disk_full(); END"},
      {"the PIN", "BEFORE UPDATE OF pin_hash ON users BEGIN SELECT cv_test_disk_full(); END"},
      {"the tax codes", "BEFORE UPDATE ON tax_codes BEGIN SELECT cv_test_disk_full(); END"},
      {"the money settings",
       "BEFORE INSERT ON settings WHEN NEW.key = 'store.tax_rate' BEGIN SELECT cv_test_disk_full(); END"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "fail_" + std::to_string(n++);
    auto made = fx_->db().Exec(ctx_, "CREATE TRIGGER " + name + " " + c.trigger);
    // Checked by itself, since a trigger that was not made would let the first submit succeed and
    // the failure below would mislead.
    ASSERT_TRUE(made) << made.error();
    auto failed = Post("/api/setup", "", Form(Nonce()));
    // A failed save answers with the wizard page, not with an error status, and opens it on step
    // 7.
    ASSERT_EQ(failed.status, 200);
    EXPECT_EQ(StartStep(failed), "7");
    // The full disk is named, not a restart advised.
    EXPECT_TRUE(Shows(failed, tmpl::HTMLEscapeString(l10n::T("en", "common.error.storage"))));
    // Whatever had been written by then, no PIN is left that would end the wizard and lock the
    // user out of a second try.
    EXPECT_TRUE(Fresh());
    // Dropped before the second submit, which has to pass the very write that failed.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER " + name));

    auto done = Post("/api/setup", "", Form(Nonce()));
    ASSERT_EQ(done.status, 303) << done.body;
    // A register or administrator added by the failed attempt, beside the one the second submit
    // uses, would make these counts 2.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM registers WHERE is_active = 1"), 1);
    // The row with the id 'system' is left out of the count. The administrator of an earlier case
    // stays active without a PIN, so a count of 1 in later cases means that the row was used
    // again.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE role = 'admin' AND is_active = 1 AND id <> 'system'"), 1);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE users SET pin_hash = NULL"));
  }
}

TEST_F(SetupTest, OfTwoSubmitsAtOnceExactlyOneSetsThePIN) {
  std::string nonce = Nonce();
  // Each thread writes its own slot and the slots are read after both joins, so no lock is needed.
  http::testing::CurlResult answers[2];
  auto submit = [&](int i, std::string pin) {
    // Each thread has a client of its own, so the two requests do not share a connection and can
    // overlap.
    http::testing::CurlClient own;
    http::Values form;
    for (const auto& [k, v] : Form(nonce, pin)) form.Add(k, v);
    answers[i] = own.Do("POST", URL("/api/setup"), form.Encode(),
                        {"Origin: " + Origin(), "Content-Type: application/x-www-form-urlencoded"});
  };
  std::thread a(submit, 0, "2468");
  std::thread b(submit, 1, "1357");
  a.join();
  b.join();
  // Either thread may win. If neither did, this picks 1 and the next check fails.
  int winner = answers[0].Header("Location") == "/import?welcome=1" ? 0 : 1;
  EXPECT_EQ(answers[winner].Header("Location"), "/import?welcome=1");
  // The loser is sent to the sign-in page like anyone who comes after the setup, with no error and
  // no session.
  EXPECT_EQ(answers[1 - winner].status, 303);
  EXPECT_EQ(answers[1 - winner].Header("Location"), "/login");
  EXPECT_EQ(SessionToken(answers[1 - winner]), "");
  auto user = deps_.AuthSvc->ResolveNoTouch(ctx_, SessionToken(answers[winner]));
  ASSERT_TRUE(user);
  // In the order of the threads, so the winner's index also finds its PIN. The loser's must not
  // work, which shows that it did not overwrite the winner's.
  std::string pins[] = {"2468", "1357"};
  EXPECT_TRUE(deps_.AuthSvc->Login(ctx_, pins[winner]));
  EXPECT_FALSE(deps_.AuthSvc->Login(ctx_, pins[1 - winner]));
}

}  // namespace
}  // namespace cv::pages::settingscreens
