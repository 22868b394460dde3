// The settings screen as each role opens it, and the rows its list keeps.
#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/settingscreens/settings_page.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <regex>
#include <set>

#include "internal/dbtest/log_capture.h"
#include "internal/demo/demo_seed.h"
#include "internal/history/history_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/render/icons.h"
#include "internal/settings/store.h"
#include "internal/pages/export_plugins.h"

namespace cv::pages::settingscreens {
namespace {

// One card of the page, up to the next card.
std::string cardOf(const std::string& body, std::string_view id) {
  // The closing quote after the id keeps a longer id that starts the same way from matching. The
  // search for the next card starts at `at + 1`, or it would find this card's own opening tag
  // again. For the last card that search gives npos, the length becomes huge and substr stops at
  // the end of the page, so the result then holds everything after the card as well. An id the
  // page does not have gives an empty string.
  size_t at = body.find(fmt::format("<section class=\"card settings-card\" id=\"{}\"", id));
  if (at == std::string::npos) return {};
  return body.substr(at, body.find("<section class=\"card", at + 1) - at);
}

// Serves the settings page over the fixture's own database, so a test writes a setting or changes
// the runtime state and then reads the HTML of the next request. Several tests replace
// `deps_.Routes` or `plugins_.Exports` after the page is registered and expect the next request to
// follow, so the handlers have to read through the references they were given and not keep early
// copies.
class SettingsPageTest : public testing::PagesTest {
 protected:
  // The base set-up comes first because the settings store is built on `fx_->db()`. The store has
  // to be in `deps_` and the routes in the router before Serve, as the tests send requests
  // straight away.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerSettingsPage(router_, deps_, plugins_, devices_);
    Serve();
  }
};

TEST_F(SettingsPageTest, ManagersSeeTheCardsOthersTheForbiddenPage) {
  // The refusal is checked by its status, before anything is stored, so it depends on the role
  // alone.
  EXPECT_EQ(Get("/settings", cashier_token_).status, 403);
  // "my store" is the placeholder: the name field is expected to be empty further down although
  // this value is stored. "Front" is a real till name and must come back in its field.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.name", "my store"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "till.name", "Front"));
  // Switching off every payment method is what makes the payments row, tile and card disappear
  // together below.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE payment_methods SET is_active = 0"));
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 500);
  for (std::string_view want :
       {"data-testid=\"settings-grid\"", "href=\"#cat-shop\"", "id=\"settings-store-name\"",
        "id=\"settings-staff-languages\"", "id=\"settings-shop-type\"", "id=\"settings-display\"",
        "id=\"settings-tills\"", "id=\"settings-about\"", "id=\"settings-diagnostics\"", "data-key=\"settings-tills\"",
        "value=\"Front\"", "data-testid=\"diagnostics-block\"", "href=\"#cat-advanced\""}) {
    // These are plain substring searches over the whole page, so they prove that a piece is there
    // but not in which card it stands. Changing the order or quoting of attributes in the markup
    // breaks them.
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  }
  // A placeholder name shows as an empty field; no active payment method, no payments row, card or tile.
  EXPECT_NE(page.body.find("name=\"store_name\" value=\"\""), std::string::npos);
  EXPECT_EQ(page.body.find("data-key=\"settings-payments\""), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"#cat-payments\""), std::string::npos);
  EXPECT_EQ(page.body.find("id=\"settings-payments\""), std::string::npos);
  // The pattern spans two lines: an opening tag that ends in `disabled` with the muted explanation
  // directly below it. That is how a locked region would begin.
  EXPECT_EQ(page.body.find("disabled>\n<p class=\"muted\">"), std::string::npos) << "nothing locked on a main till";

  auto status = Get("/ui/settings/window-mode-status", manager_token_);
  EXPECT_EQ(status.status, 200);
  // htmx polls because of this attribute, so the fragment itself has to carry it for the note to
  // go on asking every 15 seconds.
  EXPECT_NE(status.body.find("hx-trigger=\"every 15s\""), std::string::npos);
}

// On a main till the tills card counts the quarantined sales and leads to
// them, for a manager of the tills; a till that follows a main till has no
// quarantine of its own.
TEST_F(SettingsPageTest, TheTillsCardLeadsToTheQuarantine) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.name", "my store"));
  // Two quarantined sales with different ids, so the count in the card's sentence has to be 2.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sync_journal_quarantine (id, till_id, sale_id, receipt_no, reason, "
                                   "payload_json, quarantined_at) VALUES ('q1', 't', 's1', 'R-1', 'x', '{}', 'now'), "
                                   "('q2', 't', 's2', 'R-2', 'x', '{}', 'now')"));
  auto card = cardOf(Get("/settings", manager_token_).body, "settings-tills");
  // The apostrophe is looked for in its escaped form, because the sentence is HTML text by the
  // time it reaches the page.
  EXPECT_NE(card.find("could not be added to this till&#39;s books: 2."), std::string::npos) << card;
  EXPECT_NE(card.find("href=\"/sync-quarantine\""), std::string::npos) << card;
  // The two quarantine rows stay in the table. The link therefore has to go because the till now
  // follows a main till, and not because there is nothing left to count.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://10.0.0.2:8080"));
  card = cardOf(Get("/settings", manager_token_).body, "settings-tills");
  EXPECT_EQ(card.find("/sync-quarantine"), std::string::npos) << card;
}

// The printer card leads to the receipt designer only while this build serves it.
TEST_F(SettingsPageTest, ThePrinterCardLinksTheReceiptDesignerOnlyWhenServed) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.name", "my store"));
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "not served");
    // `served` is captured by value, so the predicate does not depend on the loop variable after
    // this round. It answers for the designer's path alone; every other path counts as not served.
    deps_.Routes = ::cv::pages::testing::RoutesServing([served](std::string_view href) { return served && href == "/receipt-designer"; });
    auto page = Get("/settings", manager_token_);
    ASSERT_EQ(page.status, 200);
    const std::string card = cardOf(page.body, "settings-printer");
    ASSERT_FALSE(card.empty());
    // Comparing two booleans covers both directions with one line: the link must be there when the
    // route is served and must be gone when it is not.
    EXPECT_EQ(card.find("href=\"/receipt-designer\"") != std::string::npos, served) << card;
  }
  deps_.Routes = nullptr;
}

// The list's rows, in every language, show no character a till's fonts may
// lack (emoji and their presentation selectors show as boxes without a
// colour-emoji font); the pictures beside them are the built-in icons.
TEST_F(SettingsPageTest, TheListShowsOnlyPicturesTheTillDraws) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.name", "my store"));
  // The pattern relies on the order class, href, data-key, and on the row standing on one line,
  // since `.` does not match a line break in this regex grammar. The lazy `(.*?)` stops at the
  // row's own closing tag; a greedy one would swallow all later rows on that line.
  const std::regex row(R"re(<a class="settings-row" href="#[^"]*" data-key="([^"]*)"[^>]*>(.*?)</a>)re");
  const std::regex icon(R"re(data-icon="([^"]*)")re");
  for (const char* lang : {"en", "ar", "fa", "tr"}) {
    SCOPED_TRACE(lang);
    auto page = Get(std::string("/settings?lang=") + lang, manager_token_);
    ASSERT_EQ(page.status, 200);
    std::set<std::string> pictured;
    int rows = 0;
    // The default-constructed iterator marks the end. The matches point into `page.body`, which
    // lives until the round is over. `rows` goes up with each match and is checked after the loop.
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), row), end; it != end; ++it, ++rows) {
      // Both groups are copied into named strings. The icon search below keeps positions inside
      // `inner`, so that string has to outlive the match object's use.
      const std::string key = (*it)[1], inner = (*it)[2];
      std::smatch m;
      if (std::regex_search(inner, m, icon)) {
        // An empty result from `iconHTML` counts as an unknown name, so a misspelt icon fails here
        // with the row's key.
        EXPECT_NE(render::iconHTML(m[1].str()), "") << key << " shows an icon the set does not have: " << m[1];
        pictured.insert(key);
      }
      // The svg alternative stands first, so a picture goes together with everything inside it,
      // and the other tags are then removed one by one. What remains is the text that the till's
      // fonts have to draw.
      const std::string text = std::regex_replace(inner, std::regex("<svg.*</svg>|<[^>]*>"), "");
      // There is no step in the loop head because `U8_NEXT` moves `i` past the character it reads,
      // by one to four bytes for valid text. The index and the length are `int32_t`, the type
      // ICU's macros work with.
      for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        // `U8_NEXT` gives a negative value for broken UTF-8, so damaged text fails too. The
        // presentation selector U+FE0F is tested by itself because it is not a pictograph in its
        // own right. Plain digits do not have this property, so a label with a number passes.
        EXPECT_FALSE(c < 0 || u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) || c == 0xFE0F)
            << key << ": U+" << std::hex << c << " in \"" << text << "\"";
      }
    }
    // Guards the loop above: if the row markup changed and the pattern matched nothing, no check
    // inside the loop would run and the test would pass without having looked at a row.
    EXPECT_GT(rows, 20);
    // The set is compared exactly, so a row that gains or loses its picture fails in each
    // language. Change this list together with the icons.
    EXPECT_EQ(pictured, (std::set<std::string>{"settings-data", "settings-invoice", "settings-retention", "settings-tills"}));
  }
}

TEST_F(SettingsPageTest, AnAdditionalTillOutOfReachLocksTheShopWideCards) {
  // The address belongs to a range reserved for documentation, so no real main till answers there.
  // The setting alone turns this till into an additional one.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.10:8080"));
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200);
  for (std::string_view region :
       {"settings-store-name", "settings-staff-languages", "settings-shop-type", "settings-order-no",
        "settings-order-type-prompt", "settings-barcode", "settings-catalog-import-barcode-default",
        "settings-catalog-pre-pack-unit-price", "settings-sell-screen", "settings-stock-tracking", "settings-idle-lock",
        "settings-kiosk-idle-reset", "settings-kiosk-payment-mode", "settings-telemetry", "settings-retention"}) {
    // `disabled` has to follow the region's name directly, which ties the lock to that region and
    // not to some other control on the page.
    EXPECT_NE(page.body.find(fmt::format("data-lock-region=\"{}\" disabled", region)), std::string::npos) << region;
  }
  EXPECT_NE(page.body.find("main till can’t be reached"), std::string::npos);
  // The window belongs to this till alone and stays open to change.
  std::string display = cardOf(page.body, "settings-display");
  // The leading space limits the search to an attribute. The whole card is searched, so a single
  // disabled control in it fails the test.
  EXPECT_EQ(display.find(" disabled"), std::string::npos);
  EXPECT_NE(display.find("hx-post=\"/api/settings/window-mode\""), std::string::npos);
}

TEST_F(SettingsPageTest, CurrencyAndLanguageCardsShowTheShopsChoices) {
  // `locale` is the language the shop has stored, while `page_lang` is the one this request is
  // shown in. They are separate so that a shop set to Turkish can be read on an English page.
  struct Case {
    std::string name, currency, display, locale, page_lang;
    std::vector<std::string> want;
  };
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
  // The cases share one fixture, so each sets all three state fields and nothing carries over. In
  // the right-to-left case the example stands between U+2066 and U+2069, which keep the sign and
  // the digits in left-to-right order inside Arabic text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deps_.UpdateState([&](RuntimeState& st) {
      st.Currency = c.currency;
      st.CurrencyDisplay = c.display;
      st.Locale = c.locale;
    });
    auto page = Get("/settings?lang=" + c.page_lang, manager_token_);
    ASSERT_EQ(page.status, 200);
    // The searches for the wanted options start at the currency card and run to the end of the
    // page, so they also reach the language choice, wherever after this point it stands.
    size_t card = page.body.find("id=\"settings-currency\"");
    ASSERT_NE(card, std::string::npos);
    for (const auto& w : c.want) EXPECT_NE(page.body.find(w, card), std::string::npos) << w;
    // The count is cut down to this one select because the display and language selects have a
    // selected option of their own.
    size_t select = page.body.find("data-testid=\"currency-select\"", card);
    std::string options = page.body.substr(select, page.body.find("</select>", select) - select);
    size_t selected = 0;
    // Counting from `at + 1` moves past the last hit; without it the loop would find the same one
    // for ever. For the currency outside the table, one hit means its extra option is selected and
    // no listed currency is selected beside it.
    for (size_t at = options.find(" selected>"); at != std::string::npos; at = options.find(" selected>", at + 1)) ++selected;
    EXPECT_EQ(selected, 1u) << "one currency is the shop's";

  }
}

TEST_F(SettingsPageTest, ThePaymentsCardShowsThePreferredMethodAndEachFee) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "payments.default_method", "card"));
  // A fee is stored as JSON under the method's name: `bp` is the share in basis points and `fixed`
  // the amount in minor units. The card fee is well formed and the cash fee below is not, so one
  // request shows both outcomes.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "payments.fee.card", R"({"bp":175,"fixed":20})"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "payments.fee.cash", "not json"));
  // The yen has no minor digits, so a stored fixed fee of 20 has to appear as 20, with no decimal
  // point put in.
  deps_.UpdateState([](RuntimeState& st) { st.Currency = "JPY"; });
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"#cat-payments\""), std::string::npos);
  size_t card = page.body.find("id=\"settings-payments\"");
  ASSERT_NE(card, std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"card\" selected>", card), std::string::npos);
  // The hidden method field marks where a method's fee form begins. The later searches start from
  // it, so they pass over the forms that come earlier in the card.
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
  // `shown` is true unless a case says otherwise; with false, `present` is text that the card must
  // not contain.
  struct Want {
    std::string card, present;
    bool shown = true;
  };
  // The choices come from two places: `stored` goes into the settings table and `state` changes
  // the runtime state. A null `state` leaves the runtime state as the fixture set it.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::function<void(RuntimeState&)> state;
    std::vector<Want> want;
  };
  // The order matters: both cases use the same database, so the fresh till has to come before the
  // case that stores values. The stored barcode list replaces the defaults instead of adding to
  // them: it names only the price-prefix type, so EAN13, on at first, has to be off afterwards.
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
         // A choice of 45 minutes is not on offer, so the card has to add it as its own selected
         // option; the fresh till shows 10.
         st.IdleLockMinutes = 45;
         // Zero is a real choice here and means never. It must not be taken for an unset value,
         // which would bring back the 60 seconds of the fresh till.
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
    // Only a case that has a function changes the state; the fresh till leaves it empty, and
    // calling an empty `std::function` throws.
    if (c.state) deps_.UpdateState(c.state);
    auto page = Get("/settings?lang=en", manager_token_);
    ASSERT_EQ(page.status, 200);
    for (const auto& w : c.want) {
      std::string card = cardOf(page.body, w.card);
      // Without this check, an entry that expects text to be absent would pass on a card that is
      // not on the page at all.
      ASSERT_FALSE(card.empty()) << w.card;
      // The bare " checked" entries mean that no box in the whole card is ticked, while those with
      // a test id speak of one box. The printer advisory is expected with the policy "ask" and the
      // country stored as " de ", and not on the fresh till.
      EXPECT_EQ(card.find(w.present) != std::string::npos, w.shown) << w.card << ": " << w.present;
    }
  }
}

TEST_F(SettingsPageTest, TheDataCardOffersItsToolsAndTheSampleDataWhileThereIsAny) {
  auto fresh = Get("/settings?lang=en", manager_token_);
  ASSERT_EQ(fresh.status, 200);
  std::string card = cardOf(fresh.body, "settings-data");
  ASSERT_FALSE(card.empty()) << "a manager always has the data tools";
  EXPECT_NE(fresh.body.find("data-key=\"settings-data\""), std::string::npos);
  // Besides the tools, the card has to state what it has none of: no archives and no export
  // plug-in both get a note of their own, not an empty space.
  for (std::string_view want : {"data-data-act=\"/api/data/reset-transactions\"", "data-testid=\"archives-none\"",
                                "data-customer-search", "data-data-act=\"/api/data/cleanup-catalog\"",
                                "data-testid=\"data-export-none\""}) {
    EXPECT_NE(card.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(card.find("data-testid=\"demo-count\""), std::string::npos) << "no sample data, no removal";
  EXPECT_EQ(card.find("data-testid=\"tse-block\""), std::string::npos) << "no signing-device notice without a record";

  // One archive without sales may go at once; one with a sale is kept by law.
  history::HistoryRepo history;
  // The order of the next steps makes the two archives. This first reset finds no sales and leaves
  // an empty one; the sale inserted afterwards is taken up by the second reset, which leaves an
  // archive of one.
  ASSERT_TRUE(history.ResetTransactionHistory(ctx_, fx_->db(), manager_, ""));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sales (id, receipt_no, status, subtotal, total, created_at) "
                                   "VALUES ('s1', '1-000000001', 'completed', 500, 500, '2026-03-14T10:00:00Z')"));
  ASSERT_TRUE(history.ResetTransactionHistory(ctx_, fx_->db(), manager_, ""));
  auto batches = history.ListResetBatches(ctx_, fx_->db());
  // The result is tested before it is dereferenced, and `&&` stops at a failed one. The exact size
  // matters because the loop below would pass on an empty list without checking anything.
  ASSERT_TRUE(batches && batches->size() == 2u);
  ASSERT_TRUE(demo::DemoSeedRepo().SeedDemoCustomersPromos(ctx_, fx_->db()));
  auto page = Get("/settings?lang=en", manager_token_);
  card = cardOf(page.body, "settings-data");
  // Both archives offer the restore. The purge has to match `SalesCount == 0`, so it is offered
  // for the first archive and withheld for the one with a sale.
  for (const auto& b : *batches) {
    std::string restore = fmt::format("data-data-act=\"/api/data/reset-archives/{}/restore\"", b.ID);
    std::string purge = fmt::format("data-data-act=\"/api/data/reset-archives/{}/purge\"", b.ID);
    EXPECT_NE(card.find(restore), std::string::npos) << b.ID;
    EXPECT_EQ(card.find(purge) != std::string::npos, b.SalesCount == 0) << "only the empty archive may be purged";
  }
  EXPECT_NE(card.find(">1 sale<br><span class=\"muted\" data-testid=\"archive-kept\">Kept by law until "),
            std::string::npos);
  EXPECT_NE(card.find(">0 sales</td>"), std::string::npos);
  // The six are the customers and promotions that the seeding step above put in; a change to the
  // sample data changes this number.
  EXPECT_NE(card.find("6 sample records are still on this till."), std::string::npos);
  EXPECT_NE(card.find("hx-post=\"/api/settings/remove-demo-catalogue\""), std::string::npos);

  // An export plug-in is offered by its entry's label.
  auto exports = std::make_shared<testing::FakeExportPlugins>();
  // The label contains angle brackets on purpose: the option further down has to show them
  // escaped, while its value is the entry's plain id.
  exports->entries = [](const Context&) -> Result<std::vector<ExportEntry>> {
    return std::vector<ExportEntry>{{"acme", "datev", "DATEV <CSV>", {"sales"}}};
  };
  plugins_.Exports = exports;
  card = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-data");
  EXPECT_NE(card.find("<option value=\"datev\">DATEV &lt;CSV&gt;</option>"), std::string::npos) << card;
  EXPECT_EQ(card.find("data-export-none"), std::string::npos);
}

TEST_F(SettingsPageTest, TheDataToolsAreOnlyForStaffWhoManageTheData) {
  auto& repo = deps_.AuthSvc->Repo();
  // Takes this one permission from the manager role and leaves the others. The page still opens
  // with 200, so what changes below comes from this permission alone.
  ASSERT_TRUE(repo.SetRolePermission(ctx_, repo.handle(), "manager", "data_management", false));
  auto page = Get("/settings?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  std::string card = cardOf(page.body, "settings-data");
  ASSERT_FALSE(card.empty());
  EXPECT_NE(card.find("data-testid=\"data-manager-only\""), std::string::npos);
  for (std::string_view tool : {"/api/data/reset-transactions", "data-customer-search", "/api/data/cleanup-catalog"}) {
    EXPECT_EQ(card.find(tool), std::string::npos) << tool;
  }
  // The sample data's removal needs no more than the settings.
  ASSERT_TRUE(demo::DemoSeedRepo().SeedDemoCustomersPromos(ctx_, fx_->db()));
  card = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-data");
  EXPECT_NE(card.find("data-testid=\"demo-count\""), std::string::npos);
  // The note for staff without the permission stands in for an otherwise empty card. Once there is
  // sample data to remove, the card has something to offer and the note goes.
  EXPECT_EQ(card.find("data-testid=\"data-manager-only\""), std::string::npos);
}

TEST_F(SettingsPageTest, TheDataCardListsThePlugInsTheFirstRunQueued) {
  // One entry has been prompted and the other has not, and both have to be listed. The tax entry
  // is named by its market and the language entry by its locale; the field that does not apply is
  // empty.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "setup.pending_base_plugins",
                                  R"([{"canonical_type":"tax","locale":"","market":"DE","prompted":false},)"
                                  R"({"canonical_type":"language","locale":"pl","market":"","prompted":true}])"));
  std::string card = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-data");
  EXPECT_NE(card.find("<span>Tax plug-in for DE</span>"), std::string::npos) << card;
  EXPECT_NE(card.find("<span>Language pack pl</span>"), std::string::npos);
  // The target is written as an attribute selector, which takes the id as a plain string. The id
  // is built from the entry's type and has to be the same as that of the message element checked
  // next, or htmx has nowhere to put the answer.
  EXPECT_NE(card.find("hx-target=\"[id='pending-plugin-msg-tax']\""), std::string::npos);
  EXPECT_NE(card.find("id=\"pending-plugin-msg-tax\""), std::string::npos) << "the dismiss prompt's target exists";
  EXPECT_NE(card.find("name=\"market\" value=\"DE\""), std::string::npos);
  // A value that cannot be read as a list counts as no list: the block goes, and the card is still
  // drawn.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "setup.pending_base_plugins", "not a list"));
  card = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-data");
  EXPECT_EQ(card.find("data-testid=\"pending-plugins\""), std::string::npos);
}

TEST_F(SettingsPageTest, TheSigningDeviceBlockSaysWhatTheOrderWaitsFor) {
  // The four booleans stand for the retry button, the dismiss button, the note that dismissing is
  // blocked, and the note that the main till handles this.
  struct Case {
    std::string name, record;
    bool main_till_elsewhere;
    std::string message;
    bool retry, dismiss, blocked, on_main;
  };
  // Retry belongs to the refused and failed states, not to those that still wait. Dismissing is
  // open to the Austrian records and blocked for the German ones, and " de " counts as German
  // despite the spaces and small letters. On a till that follows a main till neither button shows,
  // only the note. A refusal code without a text of its own, such as E42, gets the general
  // sentence.
  const Case cases[] = {
      {"waiting for the device", R"({"status":"awaiting_ready","country":"AT"})", false,
       "The signing device is being set up.", false, true, false, false},
      {"order not sent yet", R"({"status":"pending_kickoff","country":"AT"})", false,
       "The order for the signing device is waiting", false, true, false, false},
      {"refused for a known reason", R"({"status":"kickoff_rejected","country":"AT","error_code":"not_configured"})",
       false, "could not be ordered: the signing service is not set up for this shop.", true, true, false, false},
      {"refused for another reason in a country that must sign",
       R"({"status":"kickoff_rejected","country":" de ","error_code":"E42"})", false,
       "could not be ordered: the signing service refused the order.", true, false, true, false},
      {"access data failed", R"({"status":"credential_failed","country":"DE"})", false,
       "access data could not be set up", true, false, true, false},
      {"on a till that follows a main till", R"({"status":"credential_failed","country":"DE"})", true,
       "access data could not be set up", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.tse_provisioning_state", c.record));
    // Written in every round, as the store keeps its values from one case to the next.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", c.main_till_elsewhere ? "https://192.0.2.10:8080" : ""));
    std::string card = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-data");
    size_t block = card.find("data-testid=\"tse-block\"");
    ASSERT_NE(block, std::string::npos);
    // The search starts at the block, so a similar sentence earlier in the card cannot satisfy it.
    EXPECT_NE(card.find(c.message, block), std::string::npos) << card.substr(block, 600);
    EXPECT_EQ(card.find("data-testid=\"tse-retry\"") != std::string::npos, c.retry);
    EXPECT_EQ(card.find("data-testid=\"tse-dismiss\"") != std::string::npos, c.dismiss);
    EXPECT_EQ(card.find("data-testid=\"tse-dismiss-blocked\"") != std::string::npos, c.blocked);
    EXPECT_EQ(card.find("data-testid=\"tse-on-main\"") != std::string::npos, c.on_main);
  }
  // No record, a finished one and an unreadable one all come to the same result: the block is left
  // out and the card is still drawn.
  for (std::string_view none : {"", R"({"status":"ready","country":"DE"})", "not json"}) {
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.tse_provisioning_state", none));
    std::string card = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-data");
    EXPECT_EQ(card.find("data-testid=\"tse-block\""), std::string::npos) << none;
  }
}

// A shop in a market that must sign is told when no signing plug-in works;
// the way to install one shows only where the plug-ins page is served.
TEST_F(SettingsPageTest, TheDataCardSaysWhenAMarketThatMustSignHasNoSigner) {
  // Each call sends a new request, so it sees the settings as they are at that moment. It returns
  // the whole card when the notice is in it and an empty string otherwise, which lets one value
  // serve both for the presence check and for searching the text.
  auto notice = [&] {
    std::string card = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-data");
    return card.find("data-testid=\"fiscal-signer-missing\"") == std::string::npos ? std::string() : card;
  };
  deps_.UpdateState([](RuntimeState& s) { s.Country = "DE"; });
  EXPECT_EQ(notice(), "") << "a shop that is not the system of record needs no signer";
  // The country is already set, so this setting is what brings the notice up.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.system_of_record", "true"));
  std::string card = notice();
  ASSERT_NE(card, "");
  EXPECT_NE(card.find("No fiscal signing plug-in"), std::string::npos) << card;
  // No route has been declared as served yet, so the notice has to appear without a link; the next
  // step serves the plug-ins page and the link follows.
  EXPECT_EQ(card.find("data-testid=\"fiscal-signer-install\""), std::string::npos);
  deps_.Routes = ::cv::pages::testing::RoutesServing([](std::string_view href) { return href == "/plugins"; });
  EXPECT_NE(notice().find("href=\"/plugins\" data-testid=\"fiscal-signer-install\""), std::string::npos);
  // The shop is still the system of record here, so it is the change of country that removes the
  // notice.
  deps_.UpdateState([](RuntimeState& s) { s.Country = "GB"; });
  EXPECT_EQ(notice(), "");
}

// A German shop is told when no tax plug-in switches its takeaway rates;
// a failed check is logged and shows nothing.
TEST_F(SettingsPageTest, TheDataCardSaysWhenTakeawayRatesHaveNoWorkingTaxPlugIn) {
  // Works as in the test before: a new request each time, and an empty string when the notice is
  // not in the card.
  auto notice = [&] {
    std::string card = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-data");
    return card.find("data-testid=\"tax-switcher-missing\"") == std::string::npos ? std::string() : card;
  };
  // The country is given in small letters and still has to count as Germany. Unlike the signing
  // notice, this one does not wait for the system-of-record setting.
  deps_.UpdateState([](RuntimeState& s) { s.Country = "de"; });
  std::string card = notice();
  ASSERT_NE(card, "");
  EXPECT_NE(card.find("No tax plug-in for takeaway rates"), std::string::npos) << card;
  EXPECT_EQ(card.find("data-testid=\"tax-switcher-install\""), std::string::npos);
  deps_.Routes = ::cv::pages::testing::RoutesServing([](std::string_view href) { return href == "/plugins"; });
  EXPECT_NE(notice().find("href=\"/plugins\" data-testid=\"tax-switcher-install\""), std::string::npos);
  // Renaming the table makes the check's query fail while the rest of the database goes on
  // working, which is how the failure path is reached.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "ALTER TABLE plugin_hooks RENAME TO plugin_hooks_away"));
  {
    // The capture has to exist before the request, since `notice()` is what causes the log line.
    // One matching line is expected, for one request.
    dbtest::LogCapture log;
    EXPECT_EQ(notice(), "");
    EXPECT_EQ(log.Matching("missing-tax-rate-switcher check: ").size(), 1u);
  }
  // The table goes back before the country changes. Otherwise the check would still fail, and the
  // empty result for the other country would prove nothing.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "ALTER TABLE plugin_hooks_away RENAME TO plugin_hooks"));
  deps_.UpdateState([](RuntimeState& s) { s.Country = "GB"; });
  EXPECT_EQ(notice(), "");
}

TEST_F(SettingsPageTest, TheRetentionCardShowsTheModeTheArchiveAndWhatWaitsForTheCloud) {
  // Two reports of two days; the cloud has acknowledged neither.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO report_archive (id, kind, period, content_json, created_at, z_number) "
                             "VALUES ('a', 'eod', '2026-03-01T12:00:00Z', '{}', '2026-03-01T20:00:00Z', 1), "
                             "('b', 'eod', '2026-03-09T12:00:00Z', '{}', '2026-03-09T20:00:00Z', 2)"));
  // `checked` is the mode that must be ticked, `pending` whether the count of waiting reports
  // shows, and `refused` whether the refusal notice shows.
  struct Case {
    std::string stored, refused_at;
    std::string checked;
    bool pending, refused;
  };
  // Spaces around a mode are ignored, so " both " works, but capitals are not, so "Cloud" falls
  // back to the till. The count shows only in the modes that send reports to the cloud. The third
  // case has a time of refusal stored and still shows no notice, because the till mode sends
  // nothing.
  const Case cases[] = {
      {"", "", "till", false, false},
      {"Cloud", "", "till", false, false},  // an unknown spelling prunes as the till does
      {"till", "2026-03-10T00:00:00Z", "till", false, false},
      {" both ", "", "both", true, false},
      {"cloud", "2026-03-10T00:00:00Z", "cloud", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.stored + "'");
    // Both keys are written in every round, so a refusal from an earlier case cannot reach the
    // next one.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.report_retention_mode", c.stored));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "cloudsync.report_archive_refused_at", c.refused_at));
    auto page = Get("/settings?lang=en", manager_token_);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-key=\"settings-retention\" data-cat=\"advanced\""), std::string::npos);
    std::string card = cardOf(page.body, "settings-retention");
    ASSERT_FALSE(card.empty());
    // All three modes are compared with the expected one, which proves that the right button is
    // ticked and that the other two are not.
    for (std::string_view mode : {"till", "cloud", "both"}) {
      EXPECT_EQ(card.find(fmt::format("value=\"{}\" checked", mode)) != std::string::npos, mode == c.checked) << mode;
    }
    EXPECT_EQ(card.find("Reports waiting to upload to the cloud: 2") != std::string::npos, c.pending);
    EXPECT_EQ(card.find("data-testid=\"retention-refused\"") != std::string::npos, c.refused);
    EXPECT_NE(card.find("2 reports archived, from 01/03/2026 to 09/03/2026."), std::string::npos) << card;
    // The date field takes the ISO form, year first, although the sentence above shows the same
    // day as 01/03/2026.
    EXPECT_NE(card.find("name=\"from\" value=\"2026-03-01\""), std::string::npos) << "the export starts at the oldest";
    EXPECT_NE(card.find("hx-post=\"/api/settings/report-retention\""), std::string::npos);
    EXPECT_NE(card.find("action=\"/api/reports/archive/export\""), std::string::npos);
  }
  // With the archive empty there is no oldest or newest report to name, so the card has to use its
  // own sentence instead of a range.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM report_archive"));
  std::string empty = cardOf(Get("/settings?lang=en", manager_token_).body, "settings-retention");
  EXPECT_NE(empty.find("No end-of-day reports archived yet."), std::string::npos);
}

// The rule is a plain function of key and value, so it is tested without the page or a database.
TEST(SettingsList, SecretsAndTheTillsIdentityAreNeverListed) {
  struct Case {
    std::string key, value;
    bool hidden;
  };
  // A group is not hidden as a whole: `sync.primary_url` and `marketplace.store_id` stay listed
  // beside hidden neighbours. Secret words in a key count whatever their capitals, as in
  // `cloud.Password`. A value is sealed only when it begins with the mark; the note that mentions
  // the mark in mid-sentence stays listed.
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
  // Only the first pair names its type. It makes the list one of pairs of `const char*`, and the
  // braces after it are converted to that.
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
  // Unlike the searches above, these cover the whole page from its start, so a secret may not turn
  // up in another card either. Keys are looked for as well as values.
  for (std::string_view secret : {"tok-123-secret", "marketplace.token", "dev-77", "till_identity.", "c2VjcmV0"}) {
    EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;
  }
}

TEST(SettingsNavFilter, RowsDroppedByTheirOwnCondition) {
  std::vector<settingsnav::Row> rows;
  // The first five keys each have a condition of their own; the store name has none and has to
  // survive every call.
  for (std::string key : {"settings-issuereport", "settings-privacy", "settings-payments", "settings-data",
                          "settings-staff-links", "settings-store-name"}) {
    // Only the key is set, because the filter is judged by keys here; the other fields keep their
    // defaults.
    rows.push_back({.Key = key});
  }
  auto keys = [](const std::vector<settingsnav::Row>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Key);
    return out;
  };
  // The filter takes its rows by value, so the same list can be used for all three calls. Here the
  // data flag is false and all six rows stay, because the manager flag alone keeps the data row.
  EXPECT_EQ(keys(filterSettingsNavForRender(rows, true, true, true, false, true)).size(), 6u);
  // With every flag false the five conditional rows go, and the one without a condition is left.
  EXPECT_EQ(keys(filterSettingsNavForRender(rows, false, false, false, false, false)),
            (std::vector<std::string>{"settings-store-name"}));
  // Manager alone keeps the privacy and data rows. Issue reports, payments and staff links each
  // wait for their own flag, so being a manager does not bring them back. The comparison also
  // fixes the order: the rows left over stay in the order they came in.
  EXPECT_EQ(keys(filterSettingsNavForRender(rows, true, false, false, false, false)),
            (std::vector<std::string>{"settings-privacy", "settings-data", "settings-store-name"}))
      << "a manager keeps the data row without demo data";
}

}  // namespace
}  // namespace cv::pages::settingscreens
