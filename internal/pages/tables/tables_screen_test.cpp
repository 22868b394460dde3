// The tables screen, its edits, the forced release, the QR code and the sale
// screen's picker on the real server over a real, migrated database.

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/tables/tables_screen.h"
#include "internal/pos/service.h"
#include "internal/settings/store.h"
#include "internal/tables/tables_repo.h"
#include "internal/tilllink/lanip.h"

namespace cv::pages::tables {
namespace {

using ::cv::tables::TablesRepo;
using testing::Fields;

// The tests write tables, held sales, claims and tills straight into the database, then go through
// HTTP for the behaviour under test. The server and the tests share one database and one basket
// engine, so a row inserted or a basket changed here shows in the next request.
class TablesScreenTest : public testing::PagesTest {
 protected:
  // Settings and Engine go into deps_ before the routes are registered with it, and Serve comes
  // last. Settings reads the fixture's own database, which is what lets FollowMainTill change how
  // the running server behaves.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
    registerTables(router_, deps_);
    registerTablePicker(router_, deps_);
    Serve();
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  // Goes through the repository instead of the form, so a test can start from a known table. The
  // fixed defaults explain why an untouched T1 is later expected as "T1/Hall/4/rect/500,500/1". A
  // failed insert is reported and gives an empty id.
  std::string Table(std::string_view label, int x = 500, int y = 500) {
    auto id = TablesRepo().CreateTable(ctx_, fx_->db(), label, "Hall", 4, "rect", x, y);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // Every table as "label/area/seats/shape/x,y/enabled", by area then label.
  std::string Tables() {
    auto all = TablesRepo().ListTables(ctx_, fx_->db());
    EXPECT_TRUE(all);
    std::string out;
    for (const auto& t : *all) {
      // An empty area leaves two slashes together, as in "T2//999/rect/935,65/1", and such a table
      // sorts ahead of those that have an area.
      out += fmt::format("{}{}/{}/{}/{}/{},{}/{}", out.empty() ? "" : " ", t.Label, t.AreaZone, t.SeatCount, t.Shape,
                         t.PosX, t.PosY, t.Enabled ? 1 : 0);
    }
    return out;
  }
  // Where a form post sent the browser: the "err" key, "" for the plain page.
  std::string ErrOf(const http::testing::CurlResult& res) {
    EXPECT_EQ(res.status, 303) << res.body;
    std::string loc = res.Header("Location");
    EXPECT_TRUE(loc.starts_with("/tables")) << loc;
    auto at = loc.find("?err=");
    // The 5 skips "?err=" itself, so "/tables?err=tables.error.seats" gives "tables.error.seats".
    // The rest of the address is returned as it stands, without decoding.
    return at == std::string::npos ? "" : loc.substr(at + 5);
  }
  // Parks a sale at a table. The counter is static, so ids stay unique across the tests of one
  // run. The default time is written with a space and no zone, unlike the RFC 3339 times used for
  // claims; elapsedMinutes has to read both forms.
  std::string HeldAt(std::string_view table, std::string_view created = "2026-01-01 10:00:00") {
    static int n = 0;
    std::string id = fmt::format("held-{}", ++n);
    Exec(fmt::format("INSERT INTO held_sales (id, payload, table_id, created_at) VALUES ('{}', '{{}}', '{}', '{}')",
                     id, table, created));
    return id;
  }
  // Claims a table for another till. The claim is always made now; only the time the till was last
  // seen varies, since that decides whether it counts as recent or offline. A till id that already
  // exists keeps its first name and last-seen time because of OR IGNORE.
  void OtherTillClaims(std::string_view table, std::string_view till, std::string_view name,
                       std::chrono::seconds seen_ago) {
    Exec(fmt::format("INSERT OR IGNORE INTO tills (id, name, last_seen_at) VALUES ('{}', '{}', '{}')", till, name,
                     FormatRFC3339UTC(clock::Now() - seen_ago)));
    Exec(fmt::format("INSERT INTO table_claims VALUES ('{}', '{}', '{}')", table, FormatRFC3339UTC(clock::Now()),
                     till));
  }
  // A main till's address in the settings is what turns this till into a following one, which may
  // show tables but not edit them.
  void FollowMainTill() { ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://main:8080")); }
  static std::string Msg(std::string_view key) { return std::string(l10n::T("en", key).str()); }
  // The picker's table buttons, "label*" for the highlighted one.
  static std::string Options(const std::string& body) {
    // The two strings must match the picker's markup exactly: the highlight class comes straight
    // after the option class, and the test id is the last attribute before the label.
    const std::string cls = "class=\"btn table-picker-option", tail = "data-testid=\"table-picker-option\"><bdi>";
    std::string out;
    for (size_t at = 0; (at = body.find(cls, at)) != std::string::npos;) {
      // " btn-primary" is 12 characters long with its leading space, so the comparison covers
      // exactly that class.
      bool primary = body.compare(at + cls.size(), 12, " btn-primary") == 0;
      size_t from = body.find(tail, at) + tail.size();
      // Moving the position to the end of this label makes the next search start behind this
      // button; without that the loop would find the same one again.
      at = body.find("</bdi>", from);
      out += (out.empty() ? "" : " ") + body.substr(from, at - from) + (primary ? "*" : "");
    }
    return out;
  }
};

// The cases run on one database, so each expected list includes what earlier cases saved; the
// refused ones come first and must leave it empty. A form with several faults shows the order of
// the checks: a blank name with a bogus shape and -1 seats reports the name, and an unknown shape
// with seats "x" reports the shape.
TEST_F(TablesScreenTest, TheFormsChecksComeInOrderAndAFailureWritesNothing) {
  const std::string long_label(66, 'x');
  // Shows that the length limit counts bytes, not characters: 22 characters would be short enough,
  // but their 66 bytes are refused just like 66 Latin letters.
  const std::string arabic22 = [] {
    std::string s;
    for (int i = 0; i < 22; ++i) s += "ﻙ";  // three bytes each: 66 bytes in 22 characters
    return s;
  }();
  struct Case {
    std::string name;
    Fields form;
    std::string err;    // "" for a save
    std::string after;  // Tables() afterwards
  } cases[] = {
      {"no name", {{"label", "  "}, {"shape", "bogus"}, {"seat_count", "-1"}}, "tables.error.required", ""},
      {"a name of 66 bytes", {{"label", long_label}, {"shape", "rect"}}, "tables.error.too_long", ""},
      {"22 three-byte characters", {{"label", arabic22}, {"shape", "rect"}}, "tables.error.too_long", ""},
      {"an area of 65 bytes", {{"label", "T"}, {"area_zone", std::string(65, 'a')}, {"shape", "rect"}},
       "tables.error.too_long", ""},
      {"an unknown shape", {{"label", "T"}, {"shape", "oval"}, {"seat_count", "x"}}, "tables.error.shape", ""},
      {"seats -1", {{"label", "T"}, {"shape", "rect"}, {"seat_count", "-1"}}, "tables.error.seats", ""},
      {"seats 1000", {{"label", "T"}, {"shape", "rect"}, {"seat_count", "1000"}}, "tables.error.seats", ""},
      {"seats 2.5", {{"label", "T"}, {"shape", "rect"}, {"seat_count", "2.5"}}, "tables.error.seats", ""},
      {"trimmed, no seats, no position: the middle", {{"label", " T1 "}, {"area_zone", " Patio "}, {"shape", " round "}},
       "", "T1/Patio/0/round/500,500/1"},
      {"a position outside the plan is clamped",
       {{"label", "T2"}, {"shape", "rect"}, {"seat_count", "999"}, {"pos_x", "1200"}, {"pos_y", " 3 "}}, "",
       "T2//999/rect/935,65/1 T1/Patio/0/round/500,500/1"},
      {"the next one without a position: not on top of the first",
       {{"label", "T0"}, {"area_zone", "Patio"}, {"shape", "rect"}}, "",
       "T2//999/rect/935,65/1 T0/Patio/0/rect/500,380/1 T1/Patio/0/round/500,500/1"},
  };
  // Positions are pulled into the plan, so 1200 and 3 are saved as 935 and 65. Without a position
  // the first table lands at 500,500; the next finds that spot taken and gets 500,380. Missing
  // seats are saved as 0, while 999 is still accepted and 1000 is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrOf(PostForm("/api/tables", manager_token_, c.form)), c.err);
    EXPECT_EQ(Tables(), c.after);
  }
  // Three of the cases save, so three audit rows; a refused form leaves none.
  EXPECT_EQ(AuditRows("table_create").size(), 3u);

  // A missing permission is answered with a plain 403, whereas a bad form or an unknown table
  // sends the browser back to the page with an error key.
  EXPECT_EQ(PostForm("/api/tables", cashier_token_, {{"label", "T3"}, {"shape", "rect"}}).status, 403);
  EXPECT_EQ(ErrOf(PostForm("/api/tables/nope", manager_token_, {{"label", "N"}, {"shape", "rect"}})),
            "tables.error.not_found");
  EXPECT_EQ(ErrOf(PostForm("/api/tables/nope/active", manager_token_, {{"active", "1"}})), "tables.error.not_found");
  EXPECT_EQ(Tables(), "T2//999/rect/935,65/1 T0/Patio/0/rect/500,380/1 T1/Patio/0/round/500,500/1");
}

TEST_F(TablesScreenTest, EditsMovesAndRetirementAreSavedAndAudited) {
  std::string t = Table("T1");
  EXPECT_EQ(ErrOf(PostForm("/api/tables/" + t, manager_token_,
                           {{"label", "Window"}, {"area_zone", "Front"}, {"seat_count", "2"}, {"shape", "round"}})),
            "");
  // The position route answers with a bare status instead of a redirect, so ErrOf does not apply.
  // Numbers are trimmed and clamped as in the form, but a fraction is refused, and so is a missing
  // coordinate: there is no falling back to the middle for a table that already has a place.
  struct Move {
    Fields form;
    int status;
    std::string after;
  } moves[] = {
      {{{"pos_x", "1200"}, {"pos_y", "3"}}, 204, "Window/Front/2/round/935,65/1"},
      {{{"pos_x", " 300 "}, {"pos_y", "410"}}, 204, "Window/Front/2/round/300,410/1"},
      {{{"pos_x", "3.5"}, {"pos_y", "410"}}, 400, "Window/Front/2/round/300,410/1"},
      {{{"pos_x", "300"}}, 400, "Window/Front/2/round/300,410/1"},
  };
  // Each move starts from where the last one left the table, so the two refused moves must still
  // show 300,410.
  for (const auto& m : moves) {
    EXPECT_EQ(PostForm("/api/tables/" + t + "/position", manager_token_, m.form).status, m.status);
    EXPECT_EQ(Tables(), m.after);
  }
  EXPECT_EQ(PostForm("/api/tables/nope/position", manager_token_, {{"pos_x", "1"}, {"pos_y", "1"}}).status, 404);
  EXPECT_EQ(PostForm("/api/tables/" + t + "/position", cashier_token_, {{"pos_x", "1"}, {"pos_y", "1"}}).status, 403);
  // Only the exact "1" brings a table back.
  EXPECT_EQ(ErrOf(PostForm("/api/tables/" + t + "/active", manager_token_, {{"active", "true"}})), "");
  EXPECT_EQ(Tables(), "Window/Front/2/round/300,410/0");
  EXPECT_EQ(ErrOf(PostForm("/api/tables/" + t + "/active", manager_token_, {{"active", "1"}})), "");
  EXPECT_EQ(Tables(), "Window/Front/2/round/300,410/1");

  // One row per action, although the table was posted to several times: moves are recorded under
  // an action of their own, and each switch is counted under its direction.
  for (const char* action : {"table_update", "table_deactivate", "table_activate"}) {
    auto rows = AuditRows(action);
    ASSERT_EQ(rows.size(), 1u) << action;
    EXPECT_EQ(rows[0].EntityType, "table");
    EXPECT_EQ(rows[0].EntityID, t);
    EXPECT_EQ(rows[0].ActorID, manager_);
  }
  // Only the two moves answered with 204 are recorded; the bad coordinates, the unknown table and
  // the cashier's attempt add nothing.
  EXPECT_EQ(AuditRows("table_move").size(), 2u);
}

// An edit or a retirement the full disk cannot take is refused 507 with the
// storage text (JSON to a JSON caller), where before it came back to the page
// as if it had been saved.
TEST_F(TablesScreenTest, AFullDiskIsNamedAsTheStorageFailing) {
  std::string t = Table("T1");
  // Comes after the table is created, since the test needs an existing row to edit.
  FillTheDiskFor("tables");
  // A form that passes the checks, so the refusal can only come from the write.
  const Fields rename = {{"label", "Window"}, {"shape", "rect"}};
  struct Case {
    std::string name, path;
    Fields form;
    bool json;
  } cases[] = {
      {"rename", "/api/tables/" + t, rename, false},
      {"rename for JSON", "/api/tables/" + t, rename, true},
      {"switch-off", "/api/tables/" + t + "/active", {{"active", "0"}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.json) headers.push_back("Accept: application/json");
    EXPECT_TRUE(RefusedForTheDisk(PostForm(c.path, manager_token_, c.form, headers), c.json)) << c.name;
  }
  // The table keeps its old values and no audit row claims a change that was not stored.
  EXPECT_EQ(Tables(), "T1/Hall/4/rect/500,500/1");
  EXPECT_TRUE(AuditRows("table_update").empty());
  EXPECT_TRUE(AuditRows("table_deactivate").empty());
}

TEST_F(TablesScreenTest, AFollowingTillShowsTablesButChangesNone) {
  std::string t = Table("T1");
  FollowMainTill();
  // These four routes are form posts and answer with the redirect and an error key. The position
  // route is tested apart below, because it reports the same refusal as a 409 with a body.
  const std::vector<std::pair<std::string, Fields>> writes = {
      {"/api/tables", {{"label", "New"}, {"shape", "rect"}}},
      {"/api/tables/" + t, {{"label", "Renamed"}, {"shape", "rect"}}},
      {"/api/tables/" + t + "/active", {{"active", "0"}}},
      {"/api/tables/" + t + "/release", {}},
  };
  for (const auto& [path, form] : writes) {
    EXPECT_EQ(ErrOf(PostForm(path, manager_token_, form)), "tables.error.replica_use_primary") << path;
  }
  auto move = PostForm("/api/tables/" + t + "/position", manager_token_, {{"pos_x", "100"}, {"pos_y", "100"}});
  EXPECT_EQ(move.status, 409);
  EXPECT_NE(move.body.find("replica"), std::string::npos);
  EXPECT_EQ(Tables(), "T1/Hall/4/rect/500,500/1");
  // The permission still comes first.
  EXPECT_EQ(PostForm("/api/tables", cashier_token_, {{"label", "New"}, {"shape", "rect"}}).status, 403);

  // Reading stays allowed on a following till: the page opens with a hint that replaces the means
  // to add a table.
  auto page = Get("/tables", manager_token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(Msg("tables.joined.hint")), std::string::npos);
  EXPECT_EQ(page.body.find("action=\"/api/tables\""), std::string::npos) << "no add form on a following till";
}

TEST_F(TablesScreenTest, FreeingATableTellsWhatStillHoldsIt) {
  // A has a held sale only, B a held sale and this till's own claim, C a claim by a till seen 30
  // seconds ago, and D one by a till last seen 10 minutes ago.
  std::string held_only = Table("A"), both = Table("B"), recent = Table("C"), stale = Table("D");
  HeldAt(held_only);
  HeldAt(both);
  // An empty till id marks the claim as this till's own.
  Exec("INSERT INTO table_claims VALUES ('" + both + "', '2026-01-01T10:00:00Z', '')");
  OtherTillClaims(recent, "till-2", "Bar", std::chrono::seconds(30));
  OtherTillClaims(stale, "till-3", "Patio", std::chrono::seconds(600));
  // The error key tells what the manager should still know and does not mean that nothing was
  // released: B and C both lose their claim and still return a message. Only D, whose till has
  // been silent for long, is freed without one.
  struct Case {
    std::string table, err, claims_left;
  } cases[] = {
      {held_only, "tables.error.held_order_only", "3"},
      {both, "tables.error.held_order_attached", "2"},
      {recent, "tables.error.released_other_till_recent", "1"},
      {stale, "", "0"},
      {"nope", "tables.error.not_found", "0"},
  };
  // The order matters, as the claims count down from the three of B, C and D: A has none to give
  // up, so 3 remain, then 2, 1 and 0.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrOf(PostForm("/api/tables/" + c.table + "/release", manager_token_, {})), c.err) << c.table;
    EXPECT_EQ(Text("SELECT count(*) FROM table_claims"), c.claims_left) << c.table;
  }
  EXPECT_EQ(Text("SELECT count(*) FROM held_sales"), "2") << "held sales are never touched";
  std::map<std::string, std::string> details;
  for (const auto& row : AuditRows("table_release")) details[row.EntityID] = row.DataJSON;
  // The four real tables are recorded, A included although it had no claim to release; the unknown
  // id is not.
  EXPECT_EQ(details.size(), 4u);
  EXPECT_EQ(details[recent], R"({"claim_released":true,"held_order_still_attached":false,)"
                             R"("other_till_id":"till-2","other_till_recently_seen":true})");
  EXPECT_EQ(details[held_only], R"({"claim_released":false,"held_order_still_attached":true,)"
                                R"("other_till_id":"","other_till_recently_seen":false})");
  EXPECT_EQ(PostForm("/api/tables/" + stale + "/release", cashier_token_, {}).status, 403);
}

TEST_F(TablesScreenTest, ThePageAndPlanShowWhoHoldsEachTable) {
  // Has to run before any table exists, as the text for an empty plan is shown only then.
  EXPECT_NE(Get("/tables", manager_token_).body.find(Msg("tables.none")), std::string::npos);
  std::string mine = Table("Mine", 200, 300), theirs = Table("Theirs"), gone = Table("Gone"), free = Table("Free");
  ASSERT_TRUE(TablesRepo().SetTableEnabled(ctx_, fx_->db(), gone, false));
  // Seven and a half minutes must show as 7, since minutes are rounded down; the extra half minute
  // keeps a slow run from reaching 8. The conversion cuts the zone off and puts a space for the T,
  // giving the form in which held sales store their time.
  HeldAt(mine, FormatRFC3339UTC(clock::Now() - std::chrono::seconds(7 * 60 + 30)).substr(0, 19).replace(10, 1, " "));
  Exec("INSERT INTO table_claims VALUES ('" + mine + "', '" + FormatRFC3339UTC(clock::Now()) + "', '')");
  // At 500 seconds without a sign of life the other till is shown as offline, yet it still holds
  // the table.
  OtherTillClaims(theirs, "till-2", "Bar", std::chrono::seconds(500));

  auto page = Get("/tables", manager_token_);
  ASSERT_EQ(page.status, 200);
  std::string row_mine = testing::ShownText(Between(page.body, "data-id=\"" + mine + "\"", "</tr>"));
  EXPECT_NE(row_mine.find("Open 7 min"), std::string::npos) << row_mine;
  EXPECT_NE(row_mine.find(Msg("tables.claim.this_till")), std::string::npos) << row_mine;
  std::string row_theirs = testing::ShownText(Between(page.body, "data-id=\"" + theirs + "\"", "</tr>"));
  EXPECT_NE(row_theirs.find("Bar · offline"), std::string::npos) << row_theirs;
  // Searches the raw row instead of the shown text, so the sentence may also sit in an attribute.
  EXPECT_NE(Between(page.body, "data-id=\"" + theirs + "\"", "</tr>").find("Bar holds this table"), std::string::npos);
  std::string row_gone = Between(page.body, "data-id=\"" + gone + "\"", "</tr>");
  EXPECT_NE(row_gone.find(Msg("tables.inactive")), std::string::npos);
  EXPECT_EQ(row_gone.find("data-testid=\"table-qr\""), std::string::npos) << "no QR for a retired table";
  // A table that nobody holds offers nothing to release.
  EXPECT_EQ(Between(page.body, "data-id=\"" + free + "\"", "</tr>").find("table-release"), std::string::npos);

  EXPECT_NE(Get("/tables?err=tables.error.seats", manager_token_).body.find(Msg("tables.error.seats")),
            std::string::npos);
  // The key in the address is not trusted to exist: an unknown one shows the general server error
  // instead of the raw text.
  EXPECT_NE(Get("/tables?err=no.such.key", manager_token_).body.find(Msg("common.error.server")), std::string::npos);

  auto plan = Get("/ui/tables/state", manager_token_);
  ASSERT_EQ(plan.status, 200);
  EXPECT_NE(plan.body.find("translate(200 300)"), std::string::npos);
  EXPECT_EQ(plan.body.find("data-id=\"" + gone + "\""), std::string::npos) << "retired tables are not drawn";
  // The plan draws tables by label within the area, so Free with its seats comes before Mine with
  // its open time.
  EXPECT_TRUE(testing::AppearInOrder(testing::ShownText(plan.body), {"Free", "4 seats", "Mine", "Open 7 min"}));
  EXPECT_EQ(Get("/ui/tables/state", cashier_token_).status, 403);
  EXPECT_EQ(Get("/tables", cashier_token_).status, 403);
}

TEST_F(TablesScreenTest, AQRCodeNamesTheTillsShopAddress) {
  std::string t = Table("T 1");
  // Both lookups are global hooks, so the originals are kept and put back for the tests that run
  // later in this process.
  auto saved_list = tilllink::listInterfaces;
  auto saved_dial = tilllink::dialUDP;
  // With no address from the dial, the answer has to come from the interface list set below.
  tilllink::dialUDP = [](const std::string&) { return std::optional<std::string>(); };
  tilllink::listInterfaces = [] {
    return std::optional<std::vector<tilllink::NetInterface>>(
        {{.up = true, .loopback = false, .addrs = std::vector<std::string>{"192.168.1.10/24"}}});
  };
  auto qr = Get("/api/tables/" + t + "/qr", manager_token_);
  EXPECT_EQ(qr.status, 200);
  // The code carries the table's guest token, never its id.
  std::string token = Text("SELECT guest_token FROM tables WHERE id = '" + t + "'");
  ASSERT_EQ(token.size(), 32u);
  // The link uses the interface's address without its prefix length and the port the test server
  // really listens on.
  std::string want = fmt::format("http://192.168.1.10:{}/self-order?table={}", server_->port(), token);
  EXPECT_NE(qr.body.find(want), std::string::npos) << qr.body;
  EXPECT_EQ(qr.body.find("table=" + t), std::string::npos) << qr.body;
  // A table made before guest tokens is given one for its code, and keeps it.
  Exec("UPDATE tables SET guest_token = NULL WHERE id = '" + t + "'");
  // This read also writes: the missing token is created and stored during the request. The second
  // request below must return the same token, or codes already printed would stop matching.
  qr = Get("/api/tables/" + t + "/qr", manager_token_);
  token = Text("SELECT guest_token FROM tables WHERE id = '" + t + "'");
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(qr.body.find("table=" + token), std::string::npos) << qr.body;
  EXPECT_NE(Get("/api/tables/" + t + "/qr", manager_token_).body.find("table=" + token), std::string::npos);
  EXPECT_NE(qr.body.find("src=\"data:image/png;base64,"), std::string::npos);

  // An empty list, not a missing one: the interfaces could be read but none has an address. The
  // page then explains this and draws no code, as a phone could not reach the till.
  tilllink::listInterfaces = [] { return std::optional<std::vector<tilllink::NetInterface>>(std::in_place); };
  auto none = Get("/api/tables/" + t + "/qr", manager_token_);
  EXPECT_NE(none.body.find(Msg("sync.error.no_lan_address")), std::string::npos) << none.body;
  EXPECT_EQ(none.body.find("data:image/png"), std::string::npos);
  tilllink::listInterfaces = saved_list;
  tilllink::dialUDP = saved_dial;

  // The real network is back by now; an unknown table must be reported whatever addresses this
  // machine has.
  EXPECT_NE(Get("/api/tables/nope/qr", manager_token_).body.find(Msg("tables.error.not_found")), std::string::npos);
  EXPECT_EQ(Get("/api/tables/" + t + "/qr", cashier_token_).status, 403);
}

TEST_F(TablesScreenTest, ThePickerOffersFreeTablesAndTheBasketsOwn) {
  // Fetched anew at each step because the basket and the claims change in between. The cashier's
  // token is enough here, unlike on the tables screen.
  auto picker = [&] { return Get("/ui/pos/table-picker", cashier_token_); };
  EXPECT_EQ(picker().body.find("table-picker-open"), std::string::npos) << "no tables: nothing to pick";
  std::string a = Table("A"), b = Table("B"), c = Table("C");
  ASSERT_TRUE(TablesRepo().SetTableEnabled(ctx_, fx_->db(), c, false));
  HeldAt(b);
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)deps_.Engine->SetOrderType("takeaway");
  // Table A is free at this point, so the picker is missing because of the order type alone.
  EXPECT_EQ(picker().body.find("table-picker-open"), std::string::npos) << "a takeaway basket needs no table";
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)deps_.Engine->SetOrderType("");

  auto shown = picker();
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find(Msg("basket.table.none")), std::string::npos);
  // B is left out because a held sale sits there, and C because it is retired.
  EXPECT_EQ(Options(shown.body), "A");
  EXPECT_EQ(shown.body.find("table-picker-clear"), std::string::npos);

  // The basket sitting at B (its held order resumed) still sees B.
  Exec("DELETE FROM held_sales");
  Exec("INSERT INTO table_claims VALUES ('" + b + "', '" + FormatRFC3339UTC(clock::Now()) + "', '')");
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)deps_.Engine->SetTable(b, "B");
  auto own = picker();
  // B is claimed by this till, but the basket itself sits there, so it stays on offer and is
  // highlighted. Having a table also brings the button to clear it, which was absent before.
  EXPECT_EQ(Options(own.body), "A B*");
  EXPECT_NE(own.body.find("table-picker-clear"), std::string::npos);
}

// With noon as now, 11:52:31 is 7 minutes and 29 seconds ago and gives 7, and 13:30 at +02:00 is
// 11:30 UTC and gives 30. A time in the future, an empty one and an unreadable one all give 0, so
// the screen never shows a negative wait.
TEST(ElapsedMinutes, ReadsBothFormsAndNeverGoesBelowZero) {
  Time now = ParseRFC3339("2026-06-01T12:00:00Z")->time;
  struct Case {
    std::string since;
    int64_t want;
  } cases[] = {
      {"2026-06-01 11:52:31", 7},        {"2026-06-01T11:30:00Z", 30}, {"2026-06-01T13:30:00+02:00", 30},
      {"2026-06-01 12:05:00", 0},        {"", 0},                      {"yesterday", 0},
      {"2026-06-01 11:00:00.5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(checkout::elapsedMinutes(c.since, now), c.want) << c.since;
}

}  // namespace
}  // namespace cv::pages::tables
