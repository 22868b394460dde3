/*
 * Drives the locations screen over HTTP and compares the answers with the rows in the database and
 * the audit trail. The tests start from three active locations, loc_back, loc_main and loc_wh, and
 * change them through SQL to set up each situation. They cover the rules for single writes, a full
 * disk, plain posts without a dialog, the checks that come before any write, and two operators
 * acting at once.
 */
#include "internal/pages/catalogscreens/locations_page.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;

class LocationsPageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerLocations(router_, deps_);
    Serve();
    // Gives the inventory rows in the tests an item to belong to.
    Exec("INSERT INTO items (id, name, base_price) VALUES ('it-1', 'Tea', 250)");
  }
  // The assertion leaves only this helper. A failed statement is recorded, but the calling test
  // goes on.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  // Active flags of every location by id, e.g. "loc_back=1 loc_main=1 loc_wh=0".
  std::string Flags() {
    // The inner query sorts by id, so the joined text has a steady order and can be compared as a
    // whole.
    return Text("SELECT group_concat(id || '=' || is_active, ' ') FROM (SELECT * FROM stock_locations ORDER BY id)");
  }
  // Posts as an htmx dialog would, by the manager unless another token is given. The header
  // decides whether a refusal comes back as text or as a redirect.
  http::testing::CurlResult Dialog(const std::string& path, Fields f, const std::string& token = {}) {
    return PostForm(path, token.empty() ? manager_token_ : token, f, {"HX-Request: true"});
  }
  // Dialog messages are compared without a line break at the end.
  static std::string Msg(std::string_view key) { return std::string(l10n::T("en", key).str()); }
};

TEST_F(LocationsPageTest, WritesFollowTheRules) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string path;
    Fields form;
    std::string refusal;  // message key; empty for a save
    // The flags expected afterwards, in the form Flags gives. Empty means they are not compared.
    std::string flags_after = "";
  } cases[] = {
      {"create", {}, "/api/locations", {{"name", "  Van  "}}, ""},
      {"create without a name", {}, "/api/locations", {{"name", "   "}}, "locations.error.required"},
      {"create named like a retired one",
       {"UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_wh'"},
       "/api/locations",
       {{"name", "Warehouse"}},
       "locations.error.create"},
      {"rename", {}, "/api/locations/loc_back", {{"name", "Store room"}}, ""},
      {"rename to a taken name", {}, "/api/locations/loc_back", {{"name", "Main Store"}}, "locations.error.rename"},
      {"rename an unknown id", {}, "/api/locations/nope", {{"name", "X"}}, "locations.error.rename"},
      {"half a unit left",
       {"INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'it-1', 'loc_wh', 0.5)"},
       "/api/locations/loc_wh/active",
       {{"active", "0"}},
       "locations.error.in_use",
       "loc_back=1 loc_main=1 loc_wh=1"},
      {"rounding dust only",
       {"INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'it-1', 'loc_wh', 1e-10)"},
       "/api/locations/loc_wh/active",
       {{"active", "0"}},
       "",
       "loc_back=1 loc_main=1 loc_wh=0"},
      {"a register draws on it",
       {"INSERT INTO registers (id, name, location_id) VALUES ('r1', 'Front', 'loc_wh')"},
       "/api/locations/loc_wh/active",
       {{"active", "anything"}},
       "locations.error.in_use",
       "loc_back=1 loc_main=1 loc_wh=1"},
      {"the last active one",
       {"UPDATE stock_locations SET is_active = (id = 'loc_main')"},
       "/api/locations/loc_main/active",
       {{"active", "0"}},
       "locations.error.last_location",
       "loc_back=0 loc_main=1 loc_wh=0"},
      {"activation has no conditions",
       {"UPDATE stock_locations SET is_active = (id = 'loc_main')",
        "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'it-1', 'loc_wh', 3)"},
       "/api/locations/loc_wh/active",
       {{"active", "1"}},
       "",
       "loc_back=0 loc_main=1 loc_wh=1"},
      {"deactivate an unknown id", {}, "/api/locations/nope/active", {{"active", "0"}}, "locations.error.update"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from the same state: no stock, no registers, three active locations with
    // their first names. The setups reuse the ids 'i1' and 'r1', so old rows must go before they
    // run.
    Exec("DELETE FROM inventory");
    Exec("DELETE FROM registers");
    Exec("UPDATE stock_locations SET is_active = 1");
    Exec("DELETE FROM stock_locations WHERE id NOT IN ('loc_back', 'loc_main', 'loc_wh')");
    Exec("UPDATE stock_locations SET name = CASE id WHEN 'loc_back' THEN 'Back Store' WHEN 'loc_main' THEN 'Main "
         "Store' ELSE 'Warehouse' END");
    for (const auto& sql : tc.setup) Exec(sql);
    // Taken after the setup, so that a refusal is compared with the state the request met.
    const std::string before = Text("SELECT group_concat(id || name || is_active) FROM stock_locations");
    // Audit rows are not cleared between cases, so the test compares the count before and after,
    // not a fixed total.
    const size_t audits = AuditRows("stock_location_create").size() + AuditRows("stock_location_rename").size() +
                          AuditRows("stock_location_activate").size() +
                          AuditRows("stock_location_deactivate").size();

    auto res = Dialog(tc.path, tc.form);
    if (tc.refusal.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
      // A saved dialog answers 200 with an empty body, and the header sends the browser back to
      // the list.
      EXPECT_EQ(res.Header("HX-Redirect"), "/locations");
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, Msg(tc.refusal));
      EXPECT_EQ(Text("SELECT group_concat(id || name || is_active) FROM stock_locations"), before)
          << "a refusal changes nothing";
    }
    const size_t audits_after = AuditRows("stock_location_create").size() +
                                AuditRows("stock_location_rename").size() +
                                AuditRows("stock_location_activate").size() +
                                AuditRows("stock_location_deactivate").size();
    // A save adds exactly one row across the four actions, and a refusal adds none.
    EXPECT_EQ(audits_after, audits + (tc.refusal.empty() ? 1 : 0));
    if (!tc.flags_after.empty()) {
      EXPECT_EQ(Flags(), tc.flags_after);
    }
  }
  EXPECT_EQ(Text("SELECT name FROM stock_locations WHERE id = 'loc_back'"), "Back Store");
  // Of the three create cases one was saved, so one row remains, under the manager who posted it.
  auto created = AuditRows("stock_location_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].ActorID, manager_);
  EXPECT_EQ(created[0].EntityType, "stock_location");
}

// A write the full disk stops is refused 507 with the storage text, not
// blamed on the name ("could not create" a location that is not there) or
// said as a failed update, and nothing of it is stored.
TEST_F(LocationsPageTest, AFullDiskIsNamedAsTheStorageFailing) {
  // One location is retired beforehand so that switching on has something to change. This must
  // happen before the disk fills, as must the snapshot.
  Exec("UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_wh'");
  const std::string before = Flags() + " " + Text("SELECT group_concat(name, ',') FROM stock_locations");
  FillTheDiskFor("stock_locations");
  struct Case {
    std::string name, path;
    Fields form;
  } cases[] = {
      {"create", "/api/locations", {{"name", "Van"}}},
      {"rename", "/api/locations/loc_back", {{"name", "Store room"}}},
      {"switch-off", "/api/locations/loc_back/active", {{"active", "0"}}},
      {"switch-on", "/api/locations/loc_wh/active", {{"active", "1"}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(RefusedForTheDisk(Dialog(c.path, c.form), false)) << c.name;
  // Names and flags are compared together, so a write that got halfway would show.
  EXPECT_EQ(Flags() + " " + Text("SELECT group_concat(name, ',') FROM stock_locations"), before);
  EXPECT_TRUE(AuditRows("stock_location_create").empty());
  EXPECT_TRUE(AuditRows("stock_location_rename").empty());
}

TEST_F(LocationsPageTest, PlainPostsRedirectWithTheBannerAndThePageShowsIt) {
  // Without the HX-Request header the refusal is a 303 redirect that carries only the message key.
  auto res = PostForm("/api/locations", manager_token_, {{"name", ""}});
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.Header("Location"), "/locations?err=locations.error.required");

  auto page = Get("/locations?err=locations.error.required", manager_token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(Msg("locations.error.required")), std::string::npos);
  for (const char* name : {"Back Store", "Main Store", "Warehouse"}) {
    EXPECT_NE(page.body.find(name), std::string::npos) << name;
  }
  // The address decodes to "<b>hello", which is no message key. The page must not show it even in
  // escaped form, and falls back to the general server error.
  auto forged = Get("/locations?err=%3Cb%3Ehello", manager_token_);
  EXPECT_EQ(forged.body.find("&lt;b&gt;hello"), std::string::npos) << "an address never becomes page text";
  EXPECT_NE(forged.body.find(Msg("common.error.server")), std::string::npos);
}

TEST_F(LocationsPageTest, RightAndMainTillComeFirst) {
  EXPECT_EQ(Get("/locations", cashier_token_).status, 403);
  auto refused = Dialog("/api/locations", {{"name", "Van"}}, cashier_token_);
  EXPECT_EQ(refused.status, 403);

  // A following till refuses every write, an activation included, before reading anything.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080"));
  // Both fields are sent to every address, so each request would be complete and the refusal
  // cannot come from missing input.
  for (std::string path : {"/api/locations", "/api/locations/loc_back", "/api/locations/loc_back/active"}) {
    SCOPED_TRACE(path);
    auto res = Dialog(path, {{"name", "Van"}, {"active", "1"}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Msg("locations.error.replica_use_primary"));
  }
  EXPECT_EQ(Flags(), "loc_back=1 loc_main=1 loc_wh=1");
  EXPECT_EQ(Text("SELECT count(*) FROM stock_locations"), "3");
}

TEST_F(LocationsPageTest, TwoOperatorsRetiringTheLastTwoLeaveOne) {
  // Leaves two active locations. Either may be retired alone, but not both.
  Exec("UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_wh'");
  // One client each: a client's handle belongs to one thread.
  auto post = [&](const std::string& id, const std::string& token) {
    http::testing::CurlClient client;
    return client.Do("POST", URL("/api/locations/" + id + "/active"), "active=0",
                     {Cookie(token), "HX-Request: true", "Content-Type: application/x-www-form-urlencoded"});
  };
  http::testing::CurlResult res[2];
  {
    // Each thread writes its own element of res, and the threads are joined at the closing brace,
    // so both answers are complete when read.
    std::jthread a([&] { res[0] = post("loc_back", manager_token_); });
    std::jthread b([&] { res[1] = post("loc_main", admin_token_); });
  }
  // Either request may win, so the statuses are compared without regard to order: one 200 and one
  // 400.
  std::multiset<long> statuses{res[0].status, res[1].status};
  EXPECT_EQ(statuses, (std::multiset<long>{200, 400}));
  EXPECT_EQ(Text("SELECT count(*) FROM stock_locations WHERE is_active = 1"), "1");
  // The losing request must leave no audit row.
  EXPECT_EQ(AuditRows("stock_location_deactivate").size(), 1u);
}

}  // namespace
}  // namespace cv::pages::catalogscreens
