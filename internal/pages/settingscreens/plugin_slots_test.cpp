// Plug-in content slots on the real server: which entries a slot lists and in
// what order, the sections and rows the settings page adds for them, and the
// two slot routes' answers.
#include "internal/pages/plugin_slots.h"

#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/settingscreens/settings_page.h"
#include "internal/settings/store.h"

namespace cv::pages::settingscreens {
namespace {

// One row of plugin_entries as Install writes it; slot and view end up in its config_json. The
// tests use designated initializers, which must follow declaration order, so moving a field here
// breaks their calls.
struct SlotEntry {
  std::string key;
  std::string slot;
  std::string view = "main";
  std::string route;  // "/plugin/<plugin>/<key>" when empty
  int sort = 0;
};

// Builds plug-ins purely from database rows, so listing, order and permissions can be tested
// without running one. No p.wasm file is written, and so an entry that may be drawn still comes
// out as unavailable content.
class PluginSlotsTest : public testing::PagesTest {
 protected:
  // The settings store must be in deps_ before the pages register with it, and the routes must be
  // in place before the server starts.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerSettingsPage(router_, deps_, plugins_, devices_);
    registerPluginSlots(router_, deps_);
    Serve();
  }
  // An installed, active plug-in with page entries, holding the permissions
  // it is granted ("ui:slot:<slot>") and declaring, ungranted, the others.
  void Install(const std::string& id, const std::vector<SlotEntry>& entries, const std::vector<std::string>& granted,
               const std::vector<std::string>& declared = {}) {
    // A plug-in is spread over four tables: its catalog version, the installation, its entries and
    // its permissions. The id doubles as the name.
    Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
         "api_version, published_at) VALUES (?, '1.0.0', ?, 'wasm', 'p.wasm', 'https://market.example/p.zip', 'abc', "
         "'2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
         id, id);
    Exec("INSERT INTO plugins (id, name, version, entrypoint, runtime) VALUES (?, ?, '1.0.0', 'p.wasm', 'wasm')", id,
         id);
    for (const auto& e : entries) {
      // Doubled braces print as single ones, giving
      // {"view":"main","content_slot":"settings.sections"}. The values go in unescaped, so a
      // test's slot or view must not contain quotes or backslashes.
      std::string config = fmt::format(R"({{"view":"{}","content_slot":"{}"}})", e.view, e.slot);
      std::string route = e.route.empty() ? "/plugin/" + id + "/" + e.key : e.route;
      // The row id joins plug-in and key, for example "alpha.fees/a-cards", so different plug-ins
      // can use the same key.
      Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, route, config_json) "
           "VALUES (?, ?, 'page', ?, ?, ?, ?, ?)",
           id + "/" + e.key, id, e.key, "Label of " + e.key, e.sort, route, config);
    }
    // Declared permissions are written last, so one named in both lists ends up not granted.
    for (const auto& p : granted) Permission(id, p, true);
    for (const auto& p : declared) Permission(id, p, false);
  }
  // Updates the row when the plug-in already has this permission, so a test can grant and withdraw
  // it on an installed plug-in.
  void Permission(const std::string& id, const std::string& perm, bool granted) {
    Exec("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES (?, ?, ?, ?) "
         "ON CONFLICT (plugin_id, permission) DO UPDATE SET granted = excluded.granted",
         id + "#" + perm, id, perm, granted ? 1 : 0);
  }
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    // A failed ASSERT returns from this helper only, so the calling test runs on, already marked
    // as failed.
    auto st = fx_->db().Exec(ctx_, sql, args...);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Sets only the plug-in id and the key, which is all that the entry and panel ids are computed
  // from.
  static pluginreg::PageEntryRow Row(std::string plugin, std::string key) {
    pluginreg::PageEntryRow r;
    r.PluginID = std::move(plugin);
    r.EntryKey = std::move(key);
    return r;
  }
};

TEST(PluginSlotIDs, EntryIdsAreTheDigestOfPluginAndKeyAndPanelIdsNameTheSlot) {
  // SHA-256 of "acme.fees", a zero byte and "main", its first 8 bytes.
  pluginreg::PageEntryRow e;
  e.PluginID = "acme.fees";
  e.EntryKey = "main";
  // Eight bytes print as sixteen hex digits.
  EXPECT_EQ(pluginSlotEntryID(e), "96da0b122d663d32");
  // The dot in the slot name turns into a hyphen, so the panel id can be used in a CSS selector
  // without escaping.
  EXPECT_EQ(pluginSlotEntryPanelID("settings.sections", e), "plugin-slot-settings-sections-96da0b122d663d32");
  // The separator keeps "ab" + "c" apart from "a" + "bc".
  pluginreg::PageEntryRow left = e, right = e;
  left.PluginID = "ab", left.EntryKey = "c";
  right.PluginID = "a", right.EntryKey = "bc";
  EXPECT_NE(pluginSlotEntryID(left), pluginSlotEntryID(right));
}

TEST_F(PluginSlotsTest, SettingsSectionsFollowTheCoreRowsInPlugInOrder) {
  // Listed by plug-in id and key, whatever their own sort orders; entries that
  // may not draw in the slot are left out.
  Install("zeta.loyalty", {{.key = "points", .slot = "settings.sections", .sort = -5}},
          {"ui:slot:settings.sections"});
  // "b-rates" is inserted first and has the lower sort order, 9 against 10, yet "a-cards" is
  // expected first. Only ordering by key gives that result.
  Install("alpha.fees", {{.key = "b-rates", .slot = "settings.sections", .sort = 9},
                         {.key = "a-cards", .slot = "settings.sections", .sort = 10}},
          {"ui:slot:settings.sections"});
  // Each "mid." plug-in fails one condition: permission not granted, entry in another slot, empty
  // view, or a route outside "/plugin/". Their ids sort between the two valid plug-ins, and the
  // shared prefix lets one search below prove that none was drawn.
  Install("mid.ungranted", {{.key = "x", .slot = "settings.sections"}}, {}, {"ui:slot:settings.sections"});
  Install("mid.other-slot", {{.key = "x", .slot = "reports.panels"}}, {"ui:slot:settings.sections"});
  Install("mid.no-view", {{.key = "x", .slot = "settings.sections", .view = ""}}, {"ui:slot:settings.sections"});
  Install("mid.core-route", {{.key = "x", .slot = "settings.sections", .route = "/settings/x"}},
          {"ui:slot:settings.sections"});

  auto page = Get("/settings?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> want_keys;
  for (auto [plugin, key] : {std::pair{"alpha.fees", "a-cards"}, {"alpha.fees", "b-rates"}, {"zeta.loyalty", "points"}}) {
    want_keys.push_back("settings-plugin-" + pluginSlotEntryID(Row(plugin, key)));
  }
  // The rows come after every core row, in the category "plugins".
  size_t last_core = page.body.rfind("data-cat=\"advanced\"");
  // Each row must start after the previous one, beginning with the last core row. If that marker
  // were missing, rfind would give npos, the largest size_t, and the first comparison would fail
  // instead of passing by accident.
  size_t at = last_core;
  for (size_t i = 0; i < want_keys.size(); ++i) {
    // The link target and data-key must be the same id, because the row opens the section card
    // with that id.
    size_t row = page.body.find(fmt::format("href=\"#{0}\" data-key=\"{0}\" data-cat=\"plugins\"", want_keys[i]));
    ASSERT_NE(row, std::string::npos) << want_keys[i];
    EXPECT_GT(row, at) << "row " << i << " out of order";
    at = row;
  }
  size_t plugin_rows = 0;
  // Counting every marker catches duplicates and extra rows, which the ordered search above would
  // miss.
  for (size_t i = page.body.find("data-cat=\"plugins\""); i != std::string::npos;
       i = page.body.find("data-cat=\"plugins\"", i + 1)) {
    ++plugin_rows;
  }
  EXPECT_EQ(plugin_rows, 4u) << "three rows and the tile";
  EXPECT_EQ(page.body.find("mid."), std::string::npos) << "no entry that may not draw in the slot";

  // One card per section, labelled and loading the entry's own address once visible.
  std::string card = Between(page.body, "id=\"" + want_keys[0] + "\"", "</section>");
  EXPECT_NE(card.find("<h2>Label of a-cards</h2>"), std::string::npos) << card;
  EXPECT_NE(card.find("hx-get=\"/ui/slot/settings.sections/alpha.fees/a-cards\""), std::string::npos) << card;
  EXPECT_NE(card.find("hx-trigger=\"intersect once\""), std::string::npos);
  EXPECT_NE(card.find("href=\"/plugins/alpha.fees/settings\""), std::string::npos) << "with the plug-in's settings page";

  // The "plugins" tile, labelled "Plugins" with the puzzle icon, comes just before "advanced".
  size_t plugins_tile = page.body.find("href=\"#cat-plugins\"");
  ASSERT_NE(plugins_tile, std::string::npos);
  EXPECT_NE(Between(page.body.substr(plugins_tile), "href", "</a>").find("<strong>Plugins</strong>"),
            std::string::npos);
  // In the markup class comes before href, so a search starting at this tile's href skips its own
  // class and finds the following tile.
  size_t next_tile = page.body.find("class=\"settings-tile\"", plugins_tile);
  EXPECT_EQ(next_tile, page.body.find("class=\"settings-tile\" href=\"#cat-advanced\"")) << "advanced stays last";
}

TEST_F(PluginSlotsTest, NoPlugInSectionsNoPlugInsTile) {
  auto page = Get("/settings", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("cat-plugins"), std::string::npos);
  EXPECT_EQ(page.body.find("card-plugin-section"), std::string::npos);
}

TEST_F(PluginSlotsTest, SlotRoutesAnswerByHostRightsAndEntry) {
  // "acme.fees" has an entry in each of two slots and may draw in both, so asking for "panel"
  // under the settings slot fails only because the slot is wrong. "acme.hidden" has the right slot
  // but lacks the grant.
  Install("acme.fees", {{.key = "main", .slot = "settings.sections"}, {.key = "panel", .slot = "reports.panels"}},
          {"ui:slot:settings.sections", "ui:slot:reports.panels"});
  Install("acme.hidden", {{.key = "main", .slot = "settings.sections"}}, {}, {"ui:slot:settings.sections"});
  std::string panel = pluginSlotEntryPanelID("settings.sections", Row("acme.fees", "main"));
  struct Case {
    std::string name, path;
    bool manager;
    int status;
    std::string body_has;  // "" for an empty body
  };
  // A slot that is not served gives 404, a user without rights to its screen gives 403, and an
  // entry that cannot be drawn there gives 404 whatever the cause. The same silent plug-in is left
  // out when the whole slot is asked for but drawn as unavailable when its entry is asked for by
  // name.
  const Case cases[] = {
      {"a slot no screen hosts", "/ui/slot/nowhere", true, 404, "404 page not found"},
      {"the wizard's slot, drawn by the wizard alone", "/ui/slot/setup.wizard.steps", true, 404, "404 page not found"},
      {"a cashier may not see the settings slot", "/ui/slot/settings.sections", false, 403, "Forbidden"},
      {"a cashier may not open its entry either", "/ui/slot/settings.sections/acme.fees/main", false, 403,
       "Forbidden"},
      {"the whole slot without a drawable panel is empty", "/ui/slot/settings.sections", true, 200, ""},
      {"one entry whose plug-in did not answer is drawn unavailable", "/ui/slot/settings.sections/acme.fees/main",
       true, 200, "id=\"" + panel + "\" class=\"plugin-view\""},
      {"an entry of another slot", "/ui/slot/settings.sections/acme.fees/panel", true, 404, "404 page not found"},
      {"an entry the plug-in may not draw", "/ui/slot/settings.sections/acme.hidden/main", true, 404,
       "404 page not found"},
      {"an entry that does not exist", "/ui/slot/settings.sections/acme.fees/nope", true, 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get(c.path + "?lang=en", c.manager ? manager_token_ : cashier_token_);
    EXPECT_EQ(res.status, c.status);
    if (c.body_has.empty()) {
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_NE(res.body.find(c.body_has), std::string::npos) << res.body;
    }
    // The refusals with 403 must not be cached either, since the answer depends on who is signed
    // in.
    if (c.status != 404) {
      EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    }
  }
  auto entry = Get("/ui/slot/settings.sections/acme.fees/main?lang=en", manager_token_);
  EXPECT_NE(entry.body.find("id=\"" + panel + "-alert\""), std::string::npos);
  EXPECT_NE(entry.body.find("This plug-in’s content can’t be shown right now."), std::string::npos) << entry.body;
  EXPECT_EQ(entry.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PluginSlotsTest, ASlotDrawsTheEightSmallestPlugInIds) {
  // Inserting from 9 down to 1 with sort order -i puts "cap.p9" first by insertion and by sort
  // order. It is still the one left out, so the limit goes by id. Single digits keep text order
  // and number order the same.
  for (int i = 9; i >= 1; --i) {
    Install(fmt::format("cap.p{}", i), {{.key = "panel", .slot = "reports.panels", .sort = -i}},
            {"ui:slot:reports.panels"});
  }
  EXPECT_EQ(Get("/ui/slot/reports.panels/cap.p8/panel", manager_token_).status, 200);
  EXPECT_EQ(Get("/ui/slot/reports.panels/cap.p9/panel", manager_token_).status, 404) << "beyond the first eight";
}

TEST_F(PluginSlotsTest, ARefusedSlotPermissionIsAuditedOnceUntilGrantedAgain) {
  Install("once.audited", {{.key = "main", .slot = "settings.sections"}}, {}, {"ui:slot:settings.sections"});
  // Counts this plug-in's rows only, so denials audited for anything else do not disturb the
  // totals.
  auto denials = [this] {
    size_t n = 0;
    for (const auto& row : AuditRows("permission_denied")) n += row.EntityID == "once.audited";
    return n;
  };
  std::string key = "settings-plugin-" + pluginSlotEntryID(Row("once.audited", "main"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/settings", manager_token_).body.find(key), std::string::npos);
  EXPECT_EQ(denials(), 1u) << "three drawings, one row";

  Permission("once.audited", "ui:slot:settings.sections", true);
  // This drawing under the grant separates the two refusals, so the next one counts as new.
  EXPECT_NE(Get("/settings", manager_token_).body.find(key), std::string::npos) << "granted: listed";
  Permission("once.audited", "ui:slot:settings.sections", false);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Get("/settings", manager_token_).body.find(key), std::string::npos);
  // One row from before the grant and one from after it; the second drawing after the withdrawal
  // adds none.
  EXPECT_EQ(denials(), 2u) << "withdrawn again: one more row";
}

}  // namespace
}  // namespace cv::pages::settingscreens
