// The settings screen as each role opens it, and the rows its list keeps.
#include "internal/pages/settings_page.h"

#include "internal/demo/demo_seed.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages {
namespace {

// One card of the page, up to the next card.
std::string cardOf(const std::string& body, std::string_view id) {
  // The match takes in the closing quote of the id, so an id that merely begins another one does
  // not match. An absent card gives an empty string, in which a search for unwanted text also
  // finds nothing, so a caller must show by another check that the card was there.
  size_t at = body.find(fmt::format("<section class=\"card settings-card\" id=\"{}\"", id));
  if (at == std::string::npos) return {};
  // Searching from at + 1 steps over this card's own opening tag. For the last card the search
  // gives npos, and npos - at is still larger than what is left, so substr stops at the end of the
  // body and the piece includes whatever follows the card.
  return body.substr(at, body.find("<section class=\"card", at + 1) - at);
}

class SettingsPageTest : public testing::PagesTest {
 protected:
  // The store is put into deps_ before the route is registered, and the route is registered before
  // Serve. The tests write settings and runtime state after that and expect the next request to
  // show them.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerSettingsPage(router_, deps_);
    Serve();
  }
};

TEST_F(SettingsPageTest, ManagersSeeTheCardsOthersTheForbiddenPage) {
  EXPECT_EQ(Get("/settings", cashier_token_).status, 403);
  // This name is the placeholder, which the page must treat as no name. The till's name beside it
  // is an ordinary one and must come back as its field's value.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.name", "my store"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "till.name", "Front"));
  // With every payment method inactive, the payments row, card and tile must be missing together.
  // ThePaymentsCardShowsThePreferredMethodAndEachFee covers the opposite case.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE payment_methods SET is_active = 0"));
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 500);
  for (std::string_view want :
       {"data-testid=\"settings-grid\"", "href=\"#cat-shop\"", "id=\"settings-store-name\"",
        "id=\"settings-staff-languages\"", "id=\"settings-shop-type\"", "id=\"settings-display\"",
        "id=\"settings-tills\"", "id=\"settings-about\"", "id=\"settings-diagnostics\"", "data-key=\"settings-tills\"",
        "value=\"Front\"", "data-testid=\"diagnostics-block\"", "href=\"#cat-advanced\""}) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  }
  // A placeholder name shows as an empty field; no active payment method, no payments row, card or tile.
  EXPECT_NE(page.body.find("name=\"store_name\" value=\"\""), std::string::npos);
  // The navigation row, the category tile and the card are looked for separately, since a page
  // that dropped just one of them would leave a link without a target or a card without a link.
  EXPECT_EQ(page.body.find("data-key=\"settings-payments\""), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"#cat-payments\""), std::string::npos);
  EXPECT_EQ(page.body.find("id=\"settings-payments\""), std::string::npos);
  EXPECT_EQ(page.body.find("disabled>\n<p class=\"muted\">"), std::string::npos) << "nothing locked on a main till";

  // The fragment is fetched by itself and must carry its own htmx trigger, which asks again every
  // 15 seconds.
  auto status = Get("/ui/settings/window-mode-status", manager_token_);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("hx-trigger=\"every 15s\""), std::string::npos);
}

TEST_F(SettingsPageTest, AnAdditionalTillOutOfReachLocksTheShopWideCards) {
  // Storing a main till's address is what turns this till into a follower. The address is from a
  // range reserved for documentation, so no main till answers there and the page has to draw its
  // locked form.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.10:8080"));
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200);
  // The disabled attribute is expected directly after the region's name, so a region that is
  // marked but left open to change fails here.
  for (std::string_view region :
       {"settings-store-name", "settings-staff-languages", "settings-shop-type", "settings-order-no",
        "settings-order-type-prompt", "settings-barcode", "settings-catalog-import-barcode-default",
        "settings-catalog-pre-pack-unit-price", "settings-sell-screen", "settings-stock-tracking", "settings-idle-lock",
        "settings-kiosk-idle-reset", "settings-kiosk-payment-mode", "settings-telemetry"}) {
    EXPECT_NE(page.body.find(fmt::format("data-lock-region=\"{}\" disabled", region)), std::string::npos) << region;
  }
  // The apostrophe is the typographic one; a straight one would not match the message.
  EXPECT_NE(page.body.find("main till can’t be reached"), std::string::npos);
  // The window belongs to this till alone and stays open to change.
  std::string display = cardOf(page.body, "settings-display");
  // The leading space ties the match to a separate attribute. An empty piece would pass this line
  // too, and the next check, which needs the window form to be present, rules that out.
  EXPECT_EQ(display.find(" disabled"), std::string::npos);
  EXPECT_NE(display.find("hx-post=\"/api/settings/window-mode\""), std::string::npos);
}

TEST_F(SettingsPageTest, CurrencyAndLanguageCardsShowTheShopsChoices) {
  // The locale is the shop's stored choice, while page_lang is only the language this request is
  // drawn in, so the two can differ: the first case has a Turkish shop seen on an English page.
  struct Case {
    std::string name, currency, display, locale, page_lang;
    std::vector<std::string> want;
  };
  // Fallbacks are traced through the selected option: display "fancy" must select "auto", and
  // locale "ar-EG" must select "ar". XAF has no entry of its own, so it must be added as an option
  // labelled with its bare code. In the Arabic case U+2066 and U+2069 enclose the example amount,
  // which keeps its sign and digits in order inside right-to-left text.
  const Case cases[] = {
      {"a listed currency written by its code",
       "EUR", "code", "tr", "en",
       {"<option value=\"EUR\" selected>", "<option value=\"code\" selected>Currency code (EUR 12.50)</option>",
        "<option value=\"symbol\">Symbol (€12.50)</option>", "<option value=\"tr\" lang=\"tr\" selected>"}},
      {"an unknown display mode counts as the usual one, a regional locale picks its language",
       "GBP", "fancy", "ar-EG", "en",
       {"<option value=\"GBP\" selected>", "<option value=\"auto\" selected>", "<option value=\"ar\" lang=\"ar\" selected>"}},
      {"a currency outside the table stays the shop's own choice",
       "XAF", "", "en", "en", {"<option value=\"XAF\" selected>XAF</option>"}},
      {"examples are isolated on a right-to-left page",
       "EUR", "symbol", "en", "ar", {"<option value=\"symbol\" selected>الرمز (\u2066€١٢٫٥٠\u2069)</option>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deps_.UpdateState([&](RuntimeState& st) {
      st.Currency = c.currency;
      st.CurrencyDisplay = c.display;
      st.Locale = c.locale;
    });
    auto page = Get("/settings?lang=" + c.page_lang, manager_token_);
    ASSERT_EQ(page.status, 200);
    // The searches below start at this card but run to the end of the page, because the expected
    // texts include language options, which must therefore come at or after the currency card.
    size_t card = page.body.find("id=\"settings-currency\"");
    ASSERT_NE(card, std::string::npos);
    for (const auto& w : c.want) EXPECT_NE(page.body.find(w, card), std::string::npos) << w;
    // Only the currency select is cut out for counting, as the selects for display and language
    // have selected options of their own.
    size_t select = page.body.find("data-testid=\"currency-select\"", card);
    std::string options = page.body.substr(select, page.body.find("</select>", select) - select);
    size_t selected = 0;
    // Counting catches what the searches above miss: a stored currency marked twice, or a default
    // left selected beside it. Two selected options would leave the choice to the browser, and a
    // later save could store the wrong currency.
    for (size_t at = options.find(" selected>"); at != std::string::npos; at = options.find(" selected>", at + 1)) ++selected;
    EXPECT_EQ(selected, 1u) << "one currency is the shop's";

  }
}

TEST_F(SettingsPageTest, ThePaymentsCardShowsThePreferredMethodAndEachFee) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "payments.default_method", "card"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "payments.fee.card", R"({"bp":175,"fixed":20})"));
  // The damaged value belongs to a different method from the good one, so the test shows that it
  // neither breaks the page nor disturbs the card fee.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "payments.fee.cash", "not json"));
  // The yen has no decimals, so the fixed part of 20 must appear as 20. Code that divided by 100
  // whatever the currency would show 0.20.
  deps_.UpdateState([](RuntimeState& st) { st.Currency = "JPY"; });
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"#cat-payments\""), std::string::npos);
  size_t card = page.body.find("id=\"settings-payments\"");
  ASSERT_NE(card, std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"card\" selected>", card), std::string::npos);
  // The method's own field marks where its row begins, and the searches for its fee start there,
  // so a value drawn for an earlier method cannot satisfy them.
  size_t row = page.body.find("name=\"method\" value=\"card\"", card);
  ASSERT_NE(row, std::string::npos);
  // 175 basis points as a percent; 20 minor units of a currency without decimals.
  EXPECT_NE(page.body.find("name=\"percent\" value=\"1.75\"", row), std::string::npos);
  EXPECT_NE(page.body.find("name=\"fixed\" value=\"20\"", row), std::string::npos);
  EXPECT_NE(page.body.find("id=\"fee-msg-card\"", row), std::string::npos);
  size_t cash = page.body.find("name=\"method\" value=\"cash\"", card);
  ASSERT_NE(cash, std::string::npos);
  EXPECT_NE(page.body.find("name=\"percent\" value=\"\"", cash), std::string::npos) << "a damaged fee shows none";
}

// Each card shows what is in force: the defaults on a fresh till, the stored
// values otherwise (a wait the card does not offer is listed, not lost).
TEST_F(SettingsPageTest, TheSwitchAndChoiceCardsShowWhatIsInForce) {
  // With shown false the text must be missing from that card, which is how a switch that is off is
  // checked: its markup has no checked attribute.
  struct Want {
    std::string card, present;
    bool shown = true;
  };
  // What a card shows comes from two places: stored holds keys written to the settings store, and
  // state changes the runtime state. An empty state leaves the runtime state as it is.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::function<void(RuntimeState&)> state;
    std::vector<Want> want;
  };
  // The order matters. The cases share one fixture and nothing is reset between them, so the fresh
  // till must come first; after the second case its stored keys and runtime state would remain.
  // The closing quote after "barcode-EAN13" keeps that test id apart from the longer one that
  // starts the same way. The country is stored as " de ", with spaces, and the printer advisory is
  // still expected with it.
  const std::vector<Case> cases = {
      {"fresh till",
       {},
       nullptr,
       {{"settings-order-no", "<option value=\"trading_period_reset\" selected>"},
        {"settings-order-type-prompt", "<option value=\"top\" selected>"},
        {"settings-idle-lock", "<option value=\"10\" selected>10 minutes</option>"},
        {"settings-idle-lock", "<option value=\"0\">never</option>"},
        {"settings-kiosk-idle-reset", "<option value=\"60\" selected>"},
        {"settings-kiosk-payment-mode", "<option value=\"kiosk\" selected>at the kiosk</option>"},
        {"settings-display", "<option value=\"normal\" selected>"},
        {"settings-sell-screen", "value=\"category_tabs\" checked"},
        {"settings-barcode", "value=\"EAN13\">"},
        {"settings-barcode", "value=\"true\" checked data-testid=\"barcode-EAN13\""},
        {"settings-barcode", "value=\"true\" checked data-testid=\"barcode-EAN13_PRICE_PREFIX02\"", false},
        {"settings-stock-tracking", " checked", false},
        {"settings-telemetry", " checked", false},
        {"settings-notices", " checked", false},
        {"settings-catalog-import-barcode-default", " checked", false},
        {"settings-catalog-pre-pack-unit-price", " checked", false},
        {"settings-printer", "<option value=\"off\" selected>No printer</option>"},
        {"settings-printer", "<option value=\"utf8\" selected>UTF-8</option>"},
        {"settings-printer", "<option value=\"2\" selected>Pin 2</option>"},
        {"settings-printer", "<option value=\"always\" selected>After every sale</option>"},
        {"settings-printer", "checked data-testid=\"printer-voucher-slip\"", false},
        {"settings-printer", "printer-policy-advisory", false}}},
      {"stored choices",
       {{"sale.display_no_scheme", "lifetime_no_reset"},
        {"sale.order_type_prompt", "at_pay"},
        {"catalog_import_barcode_from_sku_default", "1"},
        {"catalog_pre_pack_unit_price_enabled", "1"},
        {"marketplace.telemetry_opt_in", "true"},
        {"notices.enabled", "true"},
        {"barcode_enabled_symbologies", R"(["EAN13_PRICE_PREFIX02"])"},
        {"printer.mode", "network"},
        {"printer.address", "10.0.0.7:9100"},
        {"printer.charset", "cp858"},
        {"printer.drawer_pin", "5"},
        {"printer.receipt_policy", "ask"},
        {"printer.voucher_slip", "true"},
        {"printer.kitchen_addr", "10.0.0.8"},
        {"store.country", " de "}},
       [](RuntimeState& st) {
         // The card does not offer 45 minutes, so the page has to add the option and select it.
         // Without it the browser would show another wait, and the next save would overwrite the
         // stored one.
         st.IdleLockMinutes = 45;
         // Zero stands for no reset at all and must be shown as "never", not as a wait of no
         // seconds.
         st.KioskIdleResetSeconds = 0;
         st.KioskPaymentMode = "counter";
         st.WindowMode = "fullscreen";
         st.LaunchOnStartup = true;
         st.BrowsingMode = "strip_overflow";
         st.AllowNegativeInventory = true;
       },
       {{"settings-order-no", "<option value=\"lifetime_no_reset\" selected>"},
        {"settings-order-type-prompt", "<option value=\"at_pay\" selected>"},
        {"settings-idle-lock", "<option value=\"45\" selected>45 minutes</option>"},
        {"settings-kiosk-idle-reset", "<option value=\"0\" selected>never</option>"},
        {"settings-kiosk-payment-mode", "<option value=\"counter\" selected>"},
        {"settings-display", "<option value=\"fullscreen\" selected>"},
        {"settings-display", "checked data-testid=\"launch-on-startup\""},
        {"settings-sell-screen", "value=\"strip_overflow\" checked"},
        {"settings-barcode", "value=\"true\" checked data-testid=\"barcode-EAN13_PRICE_PREFIX02\""},
        {"settings-barcode", "value=\"true\" checked data-testid=\"barcode-EAN13\"", false},
        {"settings-stock-tracking", "checked data-testid=\"allow-negative-inventory\""},
        {"settings-telemetry", "checked data-testid=\"telemetry-switch\""},
        {"settings-notices", "checked data-testid=\"notices-switch\""},
        {"settings-catalog-import-barcode-default", "checked data-testid=\"import-barcode-default\""},
        {"settings-catalog-pre-pack-unit-price", "checked data-testid=\"pre-pack-unit-price\""},
        {"settings-printer", "<option value=\"network\" selected>"},
        {"settings-printer", "value=\"10.0.0.7:9100\""},
        {"settings-printer", "value=\"10.0.0.8\""},
        {"settings-printer", "<option value=\"cp858\" selected>"},
        {"settings-printer", "<option value=\"5\" selected>Pin 5</option>"},
        {"settings-printer", "<option value=\"ask\" selected>"},
        {"settings-printer", "checked data-testid=\"printer-voucher-slip\""},
        {"settings-printer", "printer-policy-advisory"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.stored) ASSERT_TRUE(deps_.Settings->Set(ctx_, k, v));
    // Calling an empty std::function throws, so the fresh case, which has none, is skipped here.
    if (c.state) deps_.UpdateState(c.state);
    // The language is fixed because the expected option labels are English text.
    auto page = Get("/settings?lang=en", manager_token_);
    ASSERT_EQ(page.status, 200);
    for (const auto& w : c.want) {
      // The search is kept to one card because texts such as " checked" also occur in others,
      // where they would satisfy or spoil a check that is not about them.
      std::string card = cardOf(page.body, w.card);
      // Without this a card missing from the page would pass each row that expects a text to be
      // absent.
      ASSERT_FALSE(card.empty()) << w.card;
      EXPECT_EQ(card.find(w.present) != std::string::npos, w.shown) << w.card << ": " << w.present;
    }
  }
}

TEST_F(SettingsPageTest, TheDataCardOffersTheSampleDataWhileThereIsAny) {
  // The page is fetched once before seeding to prove that the card depends on the sample data and
  // is not simply part of the page.
  auto before = Get("/settings", manager_token_);
  EXPECT_EQ(before.body.find("data-testid=\"card-data\""), std::string::npos) << "nothing to offer yet";
  // One run of the seeding leaves six sample records, the number the card's sentence must give
  // below.
  ASSERT_TRUE(demo::DemoSeedRepo().SeedDemoCustomersPromos(ctx_, fx_->db()));
  auto page = Get("/settings", manager_token_);
  EXPECT_NE(page.body.find("data-testid=\"card-data\""), std::string::npos);
  EXPECT_NE(page.body.find("6 sample records are still on this till."), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("hx-post=\"/api/settings/remove-demo-catalogue\""), std::string::npos);
}

TEST(SettingsList, SecretsAndTheTillsIdentityAreNeverListed) {
  struct Case {
    std::string key, value;
    bool hidden;
  };
  // The pairs mark where each rule ends. The marketplace prefix alone does not hide a key, since
  // marketplace.store_id stays listed, whereas both till_identity keys are hidden.
  // "cloud.Password" shows that a capital letter does not let a password through. The value counts
  // as well: one that starts with "sealed:v1:" is hidden under a key that looks harmless, but the
  // same marker in the middle of a note is not a reason to hide it.
  const Case cases[] = {
      {"store.name", "Corner Bakery", false},
      {"sync.bearer", "b", true},
      {"sync.primary_url", "https://192.0.2.1:8080", false},
      {"marketplace.token", "t", true},
      {"marketplace.token_expires", "2030", true},
      {"marketplace.device_id", "d", true},
      {"marketplace.endpoint_override", "https://x", true},
      {"marketplace.enrolled_at", "2026", true},
      {"marketplace.paired_at", "2026", true},
      {"marketplace.terms_version", "3", true},
      {"marketplace.store_id", "s-1", false},
      {"till_identity.private_key", "k", true},
      {"till_identity.fingerprint", "f", true},
      {"printer.api_key", "k", true},
      {"cloud.Password", "p", true},
      {"plugin.acme.webhook", "sealed:v1:AAAA", true},
      {"plugin.acme.note", "a note about sealed:v1: values", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hiddenFromSettingsList(c.key, c.value), c.hidden) << c.key;
}

TEST_F(SettingsPageTest, TheFullListShowsEverySettingButTheSecrets) {
  // Ordinary settings and hidden ones are stored together, so a single page must show the former
  // and leave out the latter. The shop name contains angle brackets to test escaping inside an
  // attribute.
  for (auto [k, v] : {std::pair{"store.name", "Corner <Bakery>"}, {"marketplace.token", "tok-123-secret"},
                      {"till_identity.device_id", "dev-77"}, {"plugin.acme.webhook", "sealed:v1:c2VjcmV0"},
                      {"receipt.footer", "Thank you"}}) {
    ASSERT_TRUE(deps_.Settings->Set(ctx_, k, v));
  }
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200);
  size_t card = page.body.find("id=\"settings-all\"");
  ASSERT_NE(card, std::string::npos);
  EXPECT_NE(page.body.find("data-key=\"settings-all\" data-cat=\"advanced\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"key\" value=\"receipt.footer\"", card), std::string::npos);
  EXPECT_NE(page.body.find("value=\"Corner &lt;Bakery&gt;\"", card), std::string::npos) << "values are escaped";
  EXPECT_NE(page.body.find("data-testid=\"settings-kv-new\"", card), std::string::npos);
  // These searches cover the whole page and not just the full list, so a secret shown by another
  // card fails too. Key names are looked for as well as values, because a hidden setting must not
  // even be named.
  for (std::string_view secret : {"tok-123-secret", "marketplace.token", "dev-77", "till_identity.", "c2VjcmV0"}) {
    EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;
  }
}

TEST(SettingsNavFilter, RowsDroppedByTheirOwnCondition) {
  std::vector<settingsnav::Row> rows;
  // The rows have nothing but their Key set, so the filter has to decide by the key alone. The
  // last one has no condition and must survive each call.
  for (std::string key : {"settings-issuereport", "settings-privacy", "settings-payments", "settings-data",
                          "settings-staff-links", "settings-store-name"}) {
    rows.push_back({.Key = key});
  }
  auto keys = [](const std::vector<settingsnav::Row>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Key);
    return out;
  };
  EXPECT_EQ(keys(filterSettingsNavForRender(rows, true, true, true, false, true)).size(), 6u);
  // With each condition off, just the unconditional row is left.
  EXPECT_EQ(keys(filterSettingsNavForRender(rows, false, false, false, false, false)),
            (std::vector<std::string>{"settings-store-name"}));
  // The first flag by itself keeps the privacy and data rows; the issue report, payments and staff
  // links rows each need one of the others. The expected list also fixes the order: rows that stay
  // keep their places relative to each other.
  EXPECT_EQ(keys(filterSettingsNavForRender(rows, true, false, false, false, false)),
            (std::vector<std::string>{"settings-privacy", "settings-data", "settings-store-name"}))
      << "a manager keeps the data row without demo data";
}

}  // namespace
}  // namespace cv::pages
