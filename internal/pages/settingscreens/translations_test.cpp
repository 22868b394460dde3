/*
 * Exercises the translations editor, translate mode and the test overlay reader through the HTTP
 * routes a browser would call, plus a few direct calls. A shared fixture registers the routes on a
 * test server over its own database. The tests then compare three places that must agree after a
 * write: the answer's HTML, the override table and the installed catalogue. Refused requests are
 * followed by a look at the same places, so a refusal that still wrote something fails. Audit rows
 * are counted as well, because some requests that change nothing are still recorded.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/settingscreens/translations.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/config/config.h"
#include "internal/render/fake_page_rules_test.h"
#include "internal/render/translate_mode.h"
#include "internal/pages/i18n_overlay.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/shop_texts.h"
#include "internal/pages/translate_mode.h"
#include "internal/settings/store.h"
#include "internal/settings/translation_repo.h"
#include "tests/support/files.h"

namespace cv::pages::settingscreens {
namespace {

// The keys of the rows a table fragment shows, in order.
std::vector<std::string> RowKeys(std::string_view body) {
  std::vector<std::string> keys;
  constexpr std::string_view kMark = "data-testid=\"translations-row\" data-key=\"";
  // The search resumes one byte past the last hit, which is enough because the mark cannot begin
  // again inside itself at that offset.
  for (size_t at = body.find(kMark); at != std::string_view::npos; at = body.find(kMark, at + 1)) {
    // The mark ends with the opening quote of data-key, so the key starts right after it and runs
    // to the next quote.
    size_t start = at + kMark.size();
    keys.emplace_back(body.substr(start, body.find('"', start) - start));
  }
  return keys;
}

// Everything the routes read hangs off deps_, and they look at it when a request comes in. A test
// can therefore change cfg_.Demo or a setting halfway through and see the next request answer
// differently.
class TranslationsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    cfg_.Demo = false;
    // Held by pointer: cfg_ is a member of the fixture, so it lives as long as the routes that
    // look at it.
    deps_.Cfg = &cfg_;
    registerTranslations(router_, deps_);
    // Says whether translate mode is on for a path of the self-order family.
    for (const char* path : {"GET /probe", "GET /self-order/probe", "GET /api/self-order/probe"}) {
      // Registered for any signed-in user, so a cashier reaches the handler too and reads "off" as
      // a body instead of being turned away by the router.
      router_.Handle(path, [this](http::ResponseWriter& w, http::Request& r) {
        // A failed write shows in what the test's client reads.
        (void)w.Write(translateModeActive(deps_, r) ? "on" : "off");
      }, auth::kSignedInRoute);
    }
    // Page rendering asks these rules whether to add markers and the panel. Pointing them at the
    // same check as the probes keeps rendered pages and probe answers in step.
    render::testing::PageRulesWith([&](render::testing::FakePageRules& f) {
      f.translate_mode = [this](const http::Request& r) {
        // The rule is handed a const request while translateModeActive takes a mutable one, hence
        // the cast.
        return translateModeActive(deps_, const_cast<http::Request&>(r));
      };
    });
    // Comes last, once the routes, the probes and the page rules are all in place.
    Serve();
  }
  void TearDown() override {
    // The rules outlive a single test and their lambda captures this fixture, so they are dropped
    // before the base class takes anything down.
    render::UsePageRules(nullptr);
    PagesTest::TearDown();
  }

  http::testing::CurlResult Table(const std::string& query, const std::string& token) {
    return Get("/ui/translations-table?" + query, token);
  }
  // A request in translate mode (the cookie) of the token's user.
  std::vector<std::string> ModeCookie(const std::string& token, std::string_view value = "1") {
    // Session and mode travel in one Cookie header. Callers pass an empty token to Get or
    // PostForm, leaving this header to name the user.
    return {"Cookie: cv_session=" + token + "; cv_translate_mode=" + std::string(value)};
  }
  // Reads the stored rows from the database, bypassing the catalogue. Compared with Text, it tells
  // a write that was saved but not installed from one that was never saved.
  config::LocaleTexts Overrides() {
    auto all = settings::TranslationRepo().ListOverrides(ctx_, fx_->db());
    EXPECT_TRUE(all);
    return all ? *all : config::LocaleTexts{};
  }
  // What a page would show now: the text from the installed catalogue, with its layers already
  // resolved.
  std::string Text(std::string_view locale, std::string_view key) { return l10n::T(locale, key).str(); }

  config::Config cfg_;
};

TEST_F(TranslationsTest, EveryRouteNeedsTheSettingsPermission) {
  auto page = Get("/translations", cashier_token_);
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("<html"), std::string::npos) << "a full error page";
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/ui/translations-table?edit_locale=en"},
               {"POST", "/api/translations/set"},
               {"POST", "/api/translations/clear"}};
  for (const auto& c : cases) {
    // The form is complete and valid, so the 403 can come from nothing but the permission check.
    auto res = c.method == "GET" ? Get(c.path, cashier_token_)
                                 : PostForm(c.path, cashier_token_, {{"edit_locale", "en"}, {"key", "pos.error.sale_not_found"}, {"value", "x"}});
    EXPECT_EQ(res.status, 403) << c.path;
    EXPECT_EQ(res.body, "Manager or admin required\n") << c.path;
  }
  // The refused POSTs must stop before the store, not merely answer 403 after writing.
  EXPECT_TRUE(Overrides().empty());
  auto ok = Get("/translations?edit_locale=tr", manager_token_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("/ui/translations-table?edit_locale=tr"), std::string::npos);
  EXPECT_NE(ok.body.find("data-testid=\"translate-mode-card\""), std::string::npos);
}

TEST_F(TranslationsTest, TablePagesByTheLastKeyShown) {
  auto all = l10n::Catalogue()->Entries("en");
  // The limit=600 case expects 500 rows and a loader after them, so the catalogue needs more than
  // 500 keys; 600 leaves a margin.
  ASSERT_GT(all.size(), 600u);
  // The last three flags are the parts of a fragment: the table head, the loader that fetches the
  // next page and the end marker. A first page has the head, a continuation has rows alone, and a
  // search without hits has neither loader nor end. "%207%20" arrives as " 7 " and counts as 7.
  // The twenty-digit limit does not fit 64 bits, yet it is capped to 500 instead of falling back
  // to 100. Starting after all[size - 3] leaves the two last keys, so 2 rows.
  struct Case {
    std::string query;
    size_t rows;
    bool header, loader, end;
  } cases[] = {
      {"edit_locale=en", 100, true, true, false},
      {"edit_locale=en&limit=0", 100, true, true, false},
      {"edit_locale=en&limit=-1", 100, true, true, false},
      {"edit_locale=en&limit=ten", 100, true, true, false},
      {"edit_locale=en&limit=%207%20", 7, true, true, false},
      {"edit_locale=en&limit=600", 500, true, true, false},
      {"edit_locale=en&limit=99999999999999999999", 500, true, true, false},
      // After the last key: the end of the list alone, no table around it.
      {"edit_locale=en&after=" + all.back().Key, 0, false, false, true},
      {"edit_locale=en&after=" + all[all.size() - 3].Key, 2, false, false, true},
      {"edit_locale=en&q=NO-SUCH-TEXT-ANYWHERE", 0, true, false, false},
  };
  for (const auto& c : cases) {
    auto res = Table(c.query, manager_token_);
    // Fatal, as the counts below would say nothing useful about an error page.
    ASSERT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(RowKeys(res.body).size(), c.rows) << c.query;
    EXPECT_EQ(res.body.find("<thead>") != std::string::npos, c.header) << c.query;
    EXPECT_EQ(res.body.find("translations-loader") != std::string::npos, c.loader) << c.query;
    EXPECT_EQ(res.body.find("translations-end") != std::string::npos, c.end) << c.query;
  }
  // Following the loader's address continues exactly after the last row shown.
  auto first = Table("edit_locale=en&limit=150", manager_token_);
  auto keys = RowKeys(first.body);
  ASSERT_EQ(keys.size(), 150u);
  EXPECT_EQ(keys.front(), all.front().Key);
  // The key is escaped inside the loader's address, so the expected text has to be escaped the
  // same way.
  EXPECT_NE(first.body.find("after=" + http::QueryEscape(keys.back())), std::string::npos);
  auto second = RowKeys(Table("edit_locale=en&limit=150&after=" + http::QueryEscape(keys.back()), manager_token_).body);
  ASSERT_FALSE(second.empty());
  // The first page held indexes 0 to 149, so the next begins at 150: the after key itself is not
  // repeated and no row is skipped.
  EXPECT_EQ(second.front(), all[150].Key);
}

TEST_F(TranslationsTest, SearchIgnoresCaseAndReadsTheReference) {
  // Upper case finds the lower-case key.
  auto keys = RowKeys(Table("edit_locale=en&q=COMMON.ERROR.MANAGER_OR", manager_token_).body);
  EXPECT_EQ(keys, (std::vector<std::string>{"common.error.manager_or_admin_required"}));
  // In Turkish the English words appear only as the reference text.
  keys = RowKeys(Table("edit_locale=tr&q=manager+or+ADMIN+required", manager_token_).body);
  EXPECT_EQ(keys, (std::vector<std::string>{"common.error.manager_or_admin_required"}));
  // A locale without texts of its own still lists every key, marked untranslated.
  auto res = Table("edit_locale=xx&q=pos.", manager_token_);
  // The locale xx has no texts here, so the rows can only come from the reference list of keys.
  EXPECT_FALSE(RowKeys(res.body).empty());
  EXPECT_NE(res.body.find("Not translated yet"), std::string::npos);
}

TEST_F(TranslationsTest, SetStoresAsTypedAndClearRestoresTheNextLayer) {
  const std::string key = "common.error.manager_or_admin_required";
  // The value carries two blanks at both ends to show that nothing trims it on the way to the
  // table or the catalogue. The editor's current search goes along as q.
  auto res = PostForm("/api/translations/set", manager_token_,
                      {{"edit_locale", "tr"}, {"key", key}, {"value", "  Sadece müdür  "}, {"q", " mü "}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Overrides()["tr"][key], "  Sadece müdür  ");
  EXPECT_EQ(Text("tr", key), "  Sadece müdür  ") << "installed before the answer";
  // The answer replaces one row in the browser, so it must hold exactly the row that was saved.
  EXPECT_EQ(RowKeys(res.body), std::vector<std::string>{key});
  EXPECT_EQ(res.body.find("<thead>"), std::string::npos) << "the row alone";
  EXPECT_EQ(res.body.find("translations-end"), std::string::npos);
  EXPECT_NE(res.body.find("translations/clear"), std::string::npos) << "a shop row offers its reset";
  auto set_rows = AuditRows("translation_override_set");
  // One save gives one audit row. Its entity id joins locale and key with a slash, here
  // "tr/common.error.manager_or_admin_required".
  ASSERT_EQ(set_rows.size(), 1u);
  EXPECT_EQ(set_rows[0].EntityType, "translation");
  EXPECT_EQ(set_rows[0].EntityID, "tr/" + key);
  EXPECT_EQ(set_rows[0].ActorID, manager_);

  res = PostForm("/api/translations/clear", manager_token_, {{"edit_locale", "tr"}, {"key", key}});
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(Overrides().empty());
  // With the shop's wording gone, the lookup falls through to the built-in Turkish text, not to
  // English.
  EXPECT_EQ(Text("tr", key), "Müdür veya yönetici gerekli");
  // Clearing what is not there answers the row as it is, and is still audited.
  res = PostForm("/api/translations/clear", manager_token_, {{"edit_locale", "tr"}, {"key", key}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(RowKeys(res.body), std::vector<std::string>{key});
  // Both clears count, the one that removed a row and the one that found none.
  EXPECT_EQ(AuditRows("translation_override_cleared").size(), 2u);
}

TEST_F(TranslationsTest, SetRefusesMissingFieldsAndChangedPlaceholders) {
  // Body is compared as a prefix, so an entry may leave out the trailing newline. The spaces-only
  // case marks the limit of storing as typed: blanks around a text are kept, but a value of
  // nothing else counts as empty. In the placeholder cases both adding and dropping one is
  // refused: the voucher text needs two %d, and the Turkish value offers one.
  struct Case {
    std::string name, path, locale, key, value;
    int status;
    std::string body;
  } cases[] = {
      {"spaces only", "/api/translations/set", "en", "pos.error.sale_not_found", "   ", 400, "edit_locale, key and value required"},
      {"no locale", "/api/translations/set", " ", "pos.error.sale_not_found", "x", 400, "edit_locale, key and value required"},
      {"no key", "/api/translations/clear", "en", "", "", 400, "edit_locale and key required"},
      {"an extra %s and a %n", "/api/translations/set", "en", "age_check.tender_blocked", "%s%s%n", 400,
       "Keep the same placeholders as the standard English text.\n"},
      {"a %d missing", "/api/translations/set", "tr", "designer.receipt.voucher_slip_text_too_long",
       "En fazla %d satır olabilir.", 400, "Keep the same placeholders as the standard English text.\n"},
  };
  for (const auto& c : cases) {
    auto res = PostForm(c.path, manager_token_, {{"edit_locale", c.locale}, {"key", c.key}, {"value", c.value}});
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_TRUE(res.body.starts_with(c.body)) << c.name << ": " << res.body;
  }
  // Checked once after the loop, which covers every case above: a refusal leaves neither an
  // override nor an audit row.
  EXPECT_TRUE(Overrides().empty());
  EXPECT_TRUE(AuditRows("translation_override_set").empty());
  // The same placeholders in another order are a translation's own business.
  auto ok = PostForm("/api/translations/set", manager_token_,
                     {{"edit_locale", "tr"}, {"key", "designer.receipt.voucher_slip_text_too_long"},
                      {"value", "En çok %d satır, %d karakter."}});
  // This value has both %d of the voucher text, so it passes where the one with a single %d was
  // refused.
  EXPECT_EQ(ok.status, 200);
}

TEST_F(TranslationsTest, AStoreFailureSavesNothingAndSaysSoInTheUsersLanguage) {
  // From here on, writes to the override table fail as on a full disk, while the rest of the
  // request runs as usual.
  FillTheDiskFor("translation_overrides");
  auto res = PostForm("/api/translations/set", manager_token_, {{"edit_locale", "en"}, {"key", "pos.error.sale_not_found"}, {"value", "Till"}});
  EXPECT_EQ(res.status, 507) << "the full disk is named";
  EXPECT_EQ(res.body, "The till couldn't save this because its storage isn't working right now. Nothing was changed. "
                      "Try again; if it keeps happening, check that this device has free space.\n");
  // No audit row may claim a change that was not stored.
  EXPECT_TRUE(AuditRows("translation_override_set").empty());
  // The catalogue must still give the old text. Installing "Till" before the write had succeeded
  // would show wording that is gone after the next reload.
  EXPECT_NE(Text("en", "pos.error.sale_not_found"), "Till");
}

TEST_F(TranslationsTest, ConcurrentSavesLeaveTheCatalogueAsTheTableEnds) {
  // Each save reads the whole table and installs it: an older read installed
  // after a newer one would bring back a text already replaced.
  constexpr int kThreads = 6, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every save has its own value, such as "v3-12", so an older text brought back cannot pass
        // for the newest.
        std::string value = "v" + std::to_string(t) + "-" + std::to_string(i);
        // A fatal assertion here ends this thread's lambda and not the test; the thread can still
        // be joined.
        ASSERT_TRUE(settings::TranslationRepo().SetOverride(ctx_, fx_->db(), "en", "pos.error.sale_not_found", value, "u", "t"));
        // Saving and reloading are two steps, so another thread can save between them. The reload
        // then has to install what the table holds by that time, not the value this thread wrote.
        reloadShopOverrides(ctx_, fx_->db());
      }
    });
  }
  // All threads must finish first, or the two reads below could straddle a save.
  for (auto& th : threads) th.join();
  // Which thread wins is left to chance, so the test names no value and asks only that table and
  // catalogue agree.
  EXPECT_EQ(Text("en", "pos.error.sale_not_found"), Overrides()["en"]["pos.error.sale_not_found"]);
}

// Commas and blanks both separate, and empty pieces vanish: " a,,b  c ,a" gives a, b, c, each at
// its first place. Of 25 distinct items the first 20 stay. An item of 200 characters is kept
// whole, while one of 201 is dropped and not cut short.
TEST(TranslateModeLists, SplitListDropsRepeatsAndOversizedItems) {
  std::vector<std::string> many;
  std::string joined;
  for (int i = 0; i < 25; ++i) joined += "k" + std::to_string(i) + ",";
  for (int i = 0; i < 20; ++i) many.push_back("k" + std::to_string(i));
  struct Case {
    std::string text;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"pos.error.sale_not_found, pos.error.sale_not_found", 20, {"pos.error.sale_not_found"}},
      {" a,,b  c ,a", 20, {"a", "b", "c"}},
      {joined, 20, many},
      {std::string(201, 'x') + "," + std::string(200, 'y'), 20, {std::string(200, 'y')}},
      {"", 20, {}},
  };
  // Some inputs run to hundreds of characters, so a failure prints just their first 40.
  for (const auto& c : cases) EXPECT_EQ(splitList(c.text, c.limit), c.want) << c.text.substr(0, 40);
}

TEST_F(TranslationsTest, SwitchWritesTheCookieOnlyForThoseAllowed) {
  auto on = PostForm("/api/translate-mode", manager_token_, {{"on", "1"}});
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.Header("HX-Refresh"), "true");
  // No Max-Age makes it a session cookie, which browsers normally forget when they close.
  EXPECT_EQ(on.Header("Set-Cookie"), "cv_translate_mode=1; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(AuditRows("translate_mode_on").size(), 1u);

  // Off needs no permission: anything but "1" turns it off.
  auto off = PostForm("/api/translate-mode", cashier_token_, {{"on", "true"}});
  EXPECT_EQ(off.status, 200);
  // Max-Age=0 makes the browser delete the cookie. Name and Path must match those it was set with,
  // or the old one would stay.
  EXPECT_EQ(off.Header("Set-Cookie"), "cv_translate_mode=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  ASSERT_EQ(AuditRows("translate_mode_off").size(), 1u);
  // The switch-off is recorded under the cashier who asked for it.
  EXPECT_EQ(AuditRows("translate_mode_off")[0].ActorID, cashier_);

  auto cashier = PostForm("/api/translate-mode", cashier_token_, {{"on", "1"}});
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, "Manager or admin required\n");
  // A refusal must not hand out the cookie along with the 403.
  EXPECT_EQ(cashier.Header("Set-Cookie"), "");

  // In demo mode even an administrator is refused, and the routes see the change through the
  // pointer set in SetUp.
  cfg_.Demo = true;
  auto demo = PostForm("/api/translate-mode", admin_token_, {{"on", "1"}});
  EXPECT_EQ(demo.status, 403);
  EXPECT_EQ(demo.body, "Manager or admin required\n");
  // Restored so that the refusal below comes from the display mode, which has its own message, and
  // not from demo mode.
  cfg_.Demo = false;

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "display.mode", "self_order"));
  auto kiosk = PostForm("/api/translate-mode", admin_token_, {{"on", "1"}});
  EXPECT_EQ(kiosk.status, 403);
  EXPECT_EQ(kiosk.body, "Translate mode is not available on a self-order screen.\n");
  // The cookie is valid and the user an administrator, but the self-order setting turns the mode
  // off on an ordinary path as well.
  EXPECT_EQ(Get("/probe", "", ModeCookie(admin_token_)).body, "off");
}

// Permission is judged again on each request, so the cookie alone grants nothing. One row switches
// the mode on, and each of the others spoils a single condition: the value, the user or the path.
TEST_F(TranslationsTest, ModeIsOnOnlyForTheExactCookieAnAllowedUserAndPath) {
  struct Case {
    std::string path, value;
    bool manager;
    std::string want;
  } cases[] = {
      {"/probe", "1", true, "on"},
      {"/probe", "true", true, "off"},
      {"/probe", "", true, "off"},
      {"/probe", "1", false, "off"},  // a cashier signed in on a browser that kept the cookie
      {"/self-order/probe", "1", true, "off"},
      {"/api/self-order/probe", "1", true, "off"},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path, "", ModeCookie(c.manager ? manager_token_ : cashier_token_, c.value));
    EXPECT_EQ(res.body, c.want) << c.path << " " << c.value << " " << c.manager;
  }
  // The pages themselves carry the markers and the panel only in translate mode.
  auto page = Get("/translations", "", ModeCookie(manager_token_));
  EXPECT_NE(page.body.find("id=\"translate-panel\""), std::string::npos);
  // Marked texts carry their key, which is how the script can tell what message a piece of the
  // page came from.
  EXPECT_NE(page.body.find(render::MarkKey("translations.title", "Translations")), std::string::npos);
  EXPECT_NE(page.body.find("/public/translate-mode.js"), std::string::npos);
  auto plain = Get("/translations", manager_token_);
  EXPECT_EQ(plain.body.find("translate-panel"), std::string::npos);
  EXPECT_EQ(plain.body.find("\xF3\xA0\x80\x81"), std::string::npos) << "no marker outside translate mode";
}

TEST_F(TranslationsTest, PanelShowsTheKeyItsNotesAndTheServiceLinkForCoreKeys) {
  // The same manager without the cookie: permission is not enough while the mode is off.
  auto off = Get("/ui/translate-mode/panel?key=pos.error.sale_not_found", manager_token_);
  EXPECT_EQ(off.status, 403);

  // An empty key makes the panel take the first entry of keys. The blank after the comma and the
  // repeated pos check that both lists are cleaned.
  auto core = Get("/ui/translate-mode/panel?key=&keys=translations.title,%20pos.error.sale_not_found&ns=pos,shifts,pos",
                  "", ModeCookie(manager_token_));
  ASSERT_EQ(core.status, 200) << core.body;
  EXPECT_NE(core.body.find("data-key=\"translations.title\""), std::string::npos) << "the first of the keys is shown";
  EXPECT_NE(core.body.find(render::MarkKey("translations.mode.key", "Key")), std::string::npos)
      << "the panel's own texts are marked too";
  EXPECT_NE(core.body.find("Heading of the translations editor"), std::string::npos);
  EXPECT_NE(core.body.find("https://translate.corvane.com/translate/corvane/settings/en/"), std::string::npos);
  EXPECT_NE(core.body.find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  // The areas shown are not the raw ns values: pos and shifts go in, while sale, settings and
  // staff come out.
  for (std::string_view area : {"<code dir=\"ltr\">sale</code>", "<code dir=\"ltr\">settings</code>",
                                "<code dir=\"ltr\">staff</code>"}) {
    EXPECT_NE(core.body.find(area), std::string::npos) << area;
  }

  // A plug-in's own key: no link into the service, and the plug-in note.
  l10n::Catalogue()->SetOverlays({{"en", {{"shelfscan.title", "Shelf scan"}}}});
  auto plugin = Get("/ui/translate-mode/panel?key=shelfscan.title", "", ModeCookie(manager_token_));
  ASSERT_EQ(plugin.status, 200);
  EXPECT_EQ(plugin.body.find("translate.corvane.com"), std::string::npos);
  EXPECT_NE(plugin.body.find("translate-panel-plugin"), std::string::npos);

  auto unknown = Get("/ui/translate-mode/panel?key=no.such.key", "", ModeCookie(manager_token_));
  // A key in no layer is a 404, unlike the plug-in's key, which is known and merely lacks the
  // link.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "This text is not in the catalogue for this language.\n");
}

TEST_F(TranslationsTest, PanelOverrideSavesResetsAndIgnoresBlankText) {
  // Posts as the manager with the mode on. No locale is ever sent, so the overrides below land
  // under the locale of the request, en.
  auto post = [&](std::vector<std::pair<std::string, std::string>> form) {
    return PostForm("/api/translate-mode/override", "", form, ModeCookie(manager_token_));
  };
  EXPECT_EQ(post({{"key", " "}, {"value", "x"}}).body, "key required\n");

  // Unlike the editor's 400, a blank text here answers 200 with an alert inside the panel, and
  // nothing is stored or audited.
  auto blank = post({{"key", "pos.error.sale_not_found"}, {"value", "   "}});
  EXPECT_EQ(blank.status, 200);
  EXPECT_NE(blank.body.find("translate-panel-status"), std::string::npos);
  EXPECT_NE(blank.body.find("role=\"alert\""), std::string::npos);
  EXPECT_TRUE(Overrides().empty());
  EXPECT_TRUE(AuditRows("translation_override_set").empty());

  auto saved = post({{"key", "pos.error.sale_not_found"}, {"value", "Counter "}, {"keys", "pos.error.sale_not_found,pos.error.server"}, {"ns", "pos"}});
  EXPECT_EQ(saved.status, 200);
  // The trailing blank of "Counter " survives, as in the editor.
  EXPECT_EQ(Overrides()["en"]["pos.error.sale_not_found"], "Counter ");
  EXPECT_EQ(Text("en", "pos.error.sale_not_found"), "Counter ");
  EXPECT_NE(saved.body.find("translate-panel-reload"), std::string::npos);
  EXPECT_NE(saved.body.find("translate-panel-reset"), std::string::npos);
  auto rows = AuditRows("translation_override_set");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityID, "en/pos.error.sale_not_found");
  // Panel and editor share one audit action, and the via field tells them apart.
  EXPECT_NE(rows[0].DataJSON.find("\"via\":\"translate_mode\""), std::string::npos) << rows[0].DataJSON;

  // The panel applies the placeholder rule too: "No ID" drops what the standard text contains.
  EXPECT_EQ(post({{"key", "age_check.tender_blocked"}, {"value", "No ID"}}).status, 400);

  // A reset needs no value; op decides before the blank-text rule could apply.
  auto reset = post({{"key", "pos.error.sale_not_found"}, {"op", "reset"}});
  EXPECT_EQ(reset.status, 200);
  EXPECT_TRUE(Overrides().empty());
  // A reset of what is not there still answers "reset" and is audited.
  reset = post({{"key", "pos.error.sale_not_found"}, {"op", "reset"}});
  EXPECT_NE(reset.body.find("translate-panel-reload"), std::string::npos);
  EXPECT_EQ(AuditRows("translation_override_cleared").size(), 2u);
}

TEST(TranslationOverlay, ReadsOnlyJSONFilesAndAddsTheirLocales) {
  testsupport::TempDir dir("overlay");
  // A directory whose name ends in .json: the extension alone must not make it an overlay.
  std::filesystem::create_directory(dir / "sub.json");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before they are read.
  std::ofstream(dir / "notes.txt") << "not texts";
  std::ofstream(dir / "xx.json") << R"({"pos.error.sale_not_found": "Xx till", "pos.only_here": "Xx"})";
  std::ofstream(dir / "en.json") << R"({"pos.error.sale_not_found": "Overlay title"})";
  auto texts = readTestI18nOverlays(dir.path());
  ASSERT_TRUE(texts) << texts.error().message();
  // Two locales, xx and en: neither the text file nor the directory added one.
  EXPECT_EQ(texts->size(), 2u);
  EXPECT_EQ((*texts)["xx"]["pos.only_here"], "Xx");

  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat);
  // The overlay works on the catalogue it is given, so the checks below ask *cat and not the
  // returned localizer.
  auto overlay = newTestI18nOverlayLocalizer(*cat, dir.path());
  ASSERT_TRUE(overlay);
  (*overlay)->SetPluginLocales({});
  auto available = (*cat)->Available();
  // A locale known from an overlay file alone still becomes one that can be chosen.
  EXPECT_NE(std::find(available.begin(), available.end(), "xx"), available.end());
  EXPECT_EQ((*cat)->T("xx", "pos.error.sale_not_found").str(), "Xx till");
  EXPECT_NE((*cat)->T("en", "pos.error.sale_not_found").str(), "Overlay title") << "a built-in text is never replaced";

  // A number where a text belongs fails the whole read, although xx.json and en.json are still
  // good, and the error names the file.
  std::ofstream(dir / "zz.json") << R"({"pos.error.sale_not_found": 3})";
  auto bad = readTestI18nOverlays(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("CV_TEST_I18N_OVERLAY_DIR: zz.json: ")) << bad.error().message();
  // A directory that does not exist is an error, not an empty set of overlays.
  auto missing = readTestI18nOverlays(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("CV_TEST_I18N_OVERLAY_DIR \"")) << missing.error().message();
}

}  // namespace
}  // namespace cv::pages::settingscreens
