// The import page: who may open it, drawn whole or inside the catalogue's
// dialog, and what its welcome shows.
#include "internal/pages/importscreens/import_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/l10n/dateformat.h"
#include "internal/l10n/translate.h"
#include "internal/pages/importscreens/import_test_fixture_test.h"
#include "platform/template/template.h"

namespace cv::pages::importscreens {
namespace {

using testing::ImportTest;

// The header htmx puts on its requests; sending it is how these tests ask for the fragment instead
// of the whole page.
constexpr std::string_view kSwap = "HX-Request: true";

// Runs one request per row against the same server and database. Texts in shown must occur in the
// body and texts in hidden must not, so each row can check both what a right or mode brings and
// what it keeps away.
TEST_F(ImportTest, WhoSeesWhatOnThePage) {
  // The defaults describe a manager with full rights asking a main till for the whole page and
  // getting 200. A row names only what differs from that.
  struct Case {
    std::string name;
    std::string path;
    bool cashier = false;  // else the manager
    bool swap = false;
    std::string revoke;  // a permission the manager's role loses
    bool replica = false;
    int status = 200;
    std::string location;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {.name = "the page, whole",
       .path = "/import",
       .shown = {"<html", "data-testid=\"import-card\"", "data-testid=\"sample-data-load\"", "data-testid=\"export-card\"",
                 "name=\"in_items_shell\" value=\"0\"", "href=\"/items\""},
       .hidden = {"data-testid=\"import-welcome\"", "data-dialog-close"}},
      {.name = "inside the catalogue's dialog",
       .path = "/import",
       .swap = true,
       .shown = {"data-testid=\"import-card\"", "name=\"in_items_shell\" value=\"1\"", "data-dialog-close"},
       .hidden = {"<html", "data-testid=\"import-welcome\""}},
      {.name = "the welcome",
       .path = "/import?welcome=1",
       .shown = {"data-testid=\"import-welcome\"", Msg("import.welcome.title"), "data-testid=\"import-option-file\"",
                 "data-testid=\"import-option-sample\"", "data-testid=\"import-option-skip\"",
                 "href=\"/settings#settings-backup-upload\"", "data-testid=\"import-card\"",
                 "data-testid=\"import-option-system\"", "data-testid=\"system-card\""},
       .hidden = {"data-testid=\"import-pair-failed\""}},
      {.name = "a welcome asked as a fragment is no welcome",
       .path = "/import?welcome=1",
       .swap = true,
       .shown = {"data-testid=\"import-card\""},
       .hidden = {"data-testid=\"import-welcome\""}},
      {.name = "only exactly 1 asks for the welcome",
       .path = "/import?welcome=true",
       .hidden = {"data-testid=\"import-welcome\""}},
      {.name = "the welcome after a pairing that did not finish",
       .path = "/import?welcome=1&pairfail=1",
       .shown = {"data-testid=\"import-pair-failed\"", Msg("setup.cloud.pair_incomplete")}},
      {.name = "no restore line without data management",
       .path = "/import?welcome=1",
       .revoke = "data_management",
       .shown = {"data-testid=\"import-welcome\""},
       .hidden = {"data-testid=\"import-restore\""}},
      {.name = "a till that follows a main till offers no sample load",
       .path = "/import",
       .replica = true,
       .shown = {"data-testid=\"sample-replica\"", Msg("import.error.replica_use_primary")},
       .hidden = {"data-testid=\"sample-data-load\""}},
      {.name = "the photo card, asked for by its mode",
       .path = "/import?mode=photos",
       .shown = {"data-testid=\"photo-card\"", "hx-post=\"/api/import/photos\"", "name=\"zip\"", "name=\"folder\"",
                 "name=\"replace\" value=\"1\"", "name=\"commit\" value=\"0\"", "name=\"commit\" value=\"1\"",
                 Msg("photoimport.title"), "data-testid=\"import-card\""},
       .hidden = {"data-testid=\"photo-open\""}},
      {.name = "other modes link to it",
       .path = "/import",
       .shown = {"href=\"/import?mode=photos\"", Msg("photoimport.open")},
       .hidden = {"data-testid=\"photo-card\""}},
      {.name = "on a till that follows a main till the card only says where to go",
       .path = "/import?mode=photos",
       .replica = true,
       .shown = {"data-testid=\"photo-replica\"", Msg("photoimport.error.main_till_only")},
       .hidden = {"data-testid=\"photo-form\""}},
      {.name = "without catalog_management neither card nor link",
       .path = "/import?mode=photos",
       .revoke = "catalog_management",
       .hidden = {"data-testid=\"photo-card\"", "data-testid=\"photo-open\""}},
      {.name = "a cashier is sent to the catalogue", .path = "/import", .cashier = true, .status = 303,
       .location = "/catalog"},
      {.name = "a cashier's fragment is refused",
       .path = "/import",
       .cashier = true,
       .swap = true,
       .status = 403,
       .shown = {Msg("common.error.manager_or_admin_required")},
       .hidden = {"data-testid=\"import-card\""}},
      {.name = "a manager without import_export is sent to the catalogue",
       .path = "/import?welcome=1",
       .revoke = "import_export",
       .status = 303,
       .location = "/catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Grants back what an earlier row revoked, since the database lives through the whole loop.
    // Without this, the row that loses data_management would leave its loss to the rows after it.
    Exec("UPDATE role_permissions SET granted = 1 WHERE role = 'manager'");
    if (!c.revoke.empty()) Revoke(c.revoke);
    // Set on each pass, also to the empty value, so that a replica row does not turn the following
    // rows into replicas: the page takes a non-empty primary URL as the sign of one.
    Set("sync.primary_url", c.replica ? "https://main.local:8080" : "");
    std::vector<std::string> headers;
    if (c.swap) headers.emplace_back(kSwap);
    auto res = Get(c.path, c.cashier ? cashier_token_ : manager_token_, headers);
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 400);
    // Rows without a location skip this check, so a stray Location header on a 200 would go
    // unnoticed here.
    if (!c.location.empty()) {
      EXPECT_EQ(res.Header("Location"), c.location);
    }
    for (const auto& s : c.shown) EXPECT_NE(res.body.find(s), std::string::npos) << s;
    for (const auto& s : c.hidden) EXPECT_EQ(res.body.find(s), std::string::npos) << s;
    // The fragment has no <html> around it, so the page's title travels in a header. Refused swaps
    // are left out, because they are drawn by the error renderer and not by the page.
    if (c.swap && c.status == 200) {
      EXPECT_EQ(res.Header("X-CV-Page-Title"), "Import");
    }
  }
}

// Pins the names, values and encoding that the form sends, so that a change to the template cannot
// drift away from what the import endpoint reads without a test failing.
TEST_F(ImportTest, TheFileFormPostsWhatTheImportReads) {
  auto res = Get("/import", manager_token_);
  ASSERT_EQ(res.status, 200);
  // An empty result means the form's opening tag has changed; stopping here avoids a row of
  // misleading failures below.
  std::string form = Between(res.body, "<form class=\"import-form\"", "</form>");
  ASSERT_FALSE(form.empty()) << res.body;
  EXPECT_NE(form.find("hx-post=\"/api/import\""), std::string::npos);
  EXPECT_NE(form.find("hx-encoding=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(form.find("name=\"commit\" value=\"0\""), std::string::npos);
  // Compared as one exact string, so a new file type, or even another order, must be entered here
  // as well as in the template.
  EXPECT_NE(form.find("type=\"file\" name=\"file\" accept=\".csv,text/csv,.bkp,.xlsx,application/"
                      "vnd.openxmlformats-officedocument.spreadsheetml.sheet,application/zip,application/"
                      "octet-stream\""),
            std::string::npos)
      << form;
  // The button that sends commit 0 has to come before the one that sends commit 1.
  EXPECT_TRUE(pages::testing::AppearInOrder(form, {"data-commit=\"0\"", "data-commit=\"1\""}));
  EXPECT_NE(res.body.find("/public/import.js"), std::string::npos) << "the script of data-fix-target";
  // The script and the cards stand outside the form's text, so these two checks search the whole
  // body.
  EXPECT_TRUE(pages::testing::AppearInOrder(res.body, {"import-card", "sample-card", "export-card"}));
}

// The last import's outcome, read from its audit row: an import whose client
// went away (a closed tab, a lost connection) runs to its end, and the page
// opened again says what it made, and whether the till stopped it.
TEST_F(ImportTest, ThePageTellsTheLastImportsOutcome) {
  // Asked before any audit row exists, which covers the path where lastImport finds nothing and
  // the template gets no such key.
  auto page = Get("/import", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("data-testid=\"import-last\""), std::string::npos) << "no import yet";
  struct Case {
    std::string name, data;
    std::string block;  // the notice's class
    bool stopped;
  } cases[] = {
      {"a clean import", R"({"created":3,"warned":1,"failed":0,"rows":4})", "notice-block-success", false},
      {"an import the till stopped", R"({"created":2,"warned":0,"failed":2,"rows":4,"stopped":true})",
       "notice-block-warn", true},
  };
  // Numbers the rows and also sets their hour, so ids stay unique and each case's import is later
  // than the one before. The second case passes only if the newer import is the one shown.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With n at 0 this writes imp0 at 11:05, and with n at 1 imp1 at 12:05.
    Exec(fmt::format("INSERT INTO audit_log (id, entity_type, entity_id, action, data_json, created_at) VALUES "
                     "('imp{}', 'catalog', '-', 'import', '{}', '2027-01-02T1{}:05:00Z')",
                     n, c.data, n + 1));
    // A later row of another action does not hide it.
    Exec(fmt::format("INSERT INTO audit_log (id, entity_type, entity_id, action, data_json, created_at) VALUES "
                     "('other{}', 'catalog', '-', 'import_photos', '{{}}', '2027-01-02T1{}:06:00Z')",
                     n, n + 1));
    // Raised before the page is read, so the expected time below uses n where the insert used n +
    // 1: after the first pass n is 1 and both give 11:05.
    ++n;
    auto res = Get("/import", manager_token_);
    ASSERT_EQ(res.status, 200);
    // Cut at the first closing div, so the summary and the stopped line must both stand before any
    // nested div ends.
    const std::string block = Between(res.body, "data-testid=\"import-last\"", "</div>");
    ASSERT_FALSE(block.empty()) << res.body;
    const nlohmann::json d = nlohmann::json::parse(c.data);
    const int64_t created = d["created"], rows = d["rows"], warned = d["warned"];
    const std::string at = l10n::FormatStoredDateTime(fmt::format("2027-01-02T1{}:05:00Z", n), "en");
    // The template escapes the text, so the expected text is escaped too before comparing. The
    // last argument is worked out as the page does it: 4 - 3 = 1 for the clean import and 4 - 2 =
    // 2 for the stopped one.
    EXPECT_NE(block.find(tmpl::HTMLEscapeString(l10n::Tf("en", "import.last.summary", at, created, rows, warned,
                                                          rows - created))),
              std::string::npos)
        << block;
    // The block starts at the data-testid attribute and may miss the tag's class, so the class is
    // looked for in the whole body.
    EXPECT_NE(res.body.find("class=\"" + c.block + " import-last\""), std::string::npos);
    EXPECT_EQ(block.find("import-last-stopped") != std::string::npos, c.stopped);
  }
}

// Puts each answer of the join step in the page's hands and checks the three outcomes: wait, leave
// for the start page, or show the ordinary welcome. The last two rows give answers that would
// change the page if it asked, which proves that it does not ask.
TEST_F(ImportTest, AFreshJoinWaitsForTheShopsProducts) {
  struct Case {
    JoinStep step;
    std::string path;
    int status;
    bool syncing;
  } cases[] = {
      {JoinStep::kPending, "/import?welcome=1&syncing=1", 200, true},
      {JoinStep::kArrived, "/import?welcome=1&syncing=1", 303, false},
      {JoinStep::kNone, "/import?welcome=1&syncing=1", 200, false},
      // The join is only asked about in welcome mode with syncing=1.
      {JoinStep::kPending, "/import?welcome=1", 200, false},
      {JoinStep::kArrived, "/import?syncing=1", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " step " + std::to_string(static_cast<int>(c.step)));
    // The route's step function reads this value on each request, so setting it here takes effect
    // without registering the route again. It is atomic because the server may read it on another
    // thread.
    join_step_ = c.step;
    auto res = Get(c.path, manager_token_);
    ASSERT_EQ(res.status, c.status);
    // A redirect has no page to search, so the remaining checks would mean nothing for it.
    if (c.status == 303) {
      EXPECT_EQ(res.Header("Location"), "/");
      continue;
    }
    EXPECT_EQ(res.body.find("data-testid=\"import-join-syncing\"") != std::string::npos, c.syncing);
    // While the products come in, the status card is all the page shows.
    EXPECT_EQ(res.body.find("data-testid=\"import-card\"") == std::string::npos, c.syncing);
    if (c.syncing) {
      // The waiting card must poll the path that registerJoinSyncPoll serves; with another address
      // the page would never learn that the products are in.
      EXPECT_NE(res.body.find("hx-get=\"/ui/join-sync\" hx-trigger=\"every 3s\""), std::string::npos);
    }
  }
}

// The recorded install stays the same throughout, so each missing chip is due to the mode or the
// right alone. The revoke comes last because nothing in this test grants the right back.
TEST_F(ImportTest, TheTaxPluginsChipOnTheWelcomeOnly) {
  Set("setup.tax_autoinstall.status", R"({"Market":"DE","State":"installing","PluginName":"Steuer DE"})");
  auto welcome = Get("/import?welcome=1", manager_token_);
  ASSERT_EQ(welcome.status, 200);
  // Searching only the welcome section shows that the chip sits in that card and not merely
  // somewhere on the page.
  std::string card = Between(welcome.body, "data-testid=\"import-welcome\"", "</section>");
  EXPECT_NE(card.find("data-testid=\"tax-autoinstall-chip\""), std::string::npos) << card;
  EXPECT_NE(card.find("Steuer DE"), std::string::npos);
  EXPECT_EQ(Get("/import", manager_token_).body.find("tax-autoinstall-chip"), std::string::npos);
  Revoke("settings");
  EXPECT_EQ(Get("/import?welcome=1", manager_token_).body.find("tax-autoinstall-chip"), std::string::npos)
      << "the chip is for those who may change settings";
}

// Loads the sample shop through its own endpoint and compares the card before and after: first the
// load button, then the number of items and a link to the data settings.
TEST_F(ImportTest, TheSampleCardFollowsTheSampleShop) {
  auto before = Get("/import", manager_token_);
  EXPECT_NE(before.body.find("data-testid=\"sample-data-load\""), std::string::npos);
  auto loaded = PostForm("/api/import/sample-data", manager_token_, {}, SameOrigin());
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  // Counted from the table, so the test holds when the sample shop grows. A failed query gives -1,
  // which would not match the card's text.
  const int64_t items = Count("SELECT COUNT(*) FROM items WHERE is_sample_data = 1");
  auto after = Get("/import", manager_token_);
  std::string card = Between(after.body, "data-testid=\"sample-card\"", "</section>");
  EXPECT_EQ(card.find("data-testid=\"sample-data-load\""), std::string::npos);
  EXPECT_NE(card.find(l10n::Tf("en", "import.sample.present", items)), std::string::npos) << card;
  EXPECT_NE(card.find("href=\"/settings#settings-data\""), std::string::npos);
}

// Guards the rule that one failed read costs one card and not the page.
TEST_F(ImportTest, AnUnreadableSampleStateHidesOnlyTheSampleCard) {
  Exec("INSERT INTO items (id, name, base_price, is_sample_data) VALUES ('s1', 'Sample tea', 100, 1)");
  // Takes away a table that the sample state is read from, which makes that read fail while the
  // rest of the page can still be drawn.
  Exec("ALTER TABLE customers RENAME TO customers_away");
  auto res = Get("/import", manager_token_);
  // Put back before the checks, so the schema is whole again whatever they find.
  Exec("ALTER TABLE customers_away RENAME TO customers");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find("data-testid=\"sample-card\""), std::string::npos);
  EXPECT_NE(res.body.find("data-testid=\"import-card\""), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::importscreens
