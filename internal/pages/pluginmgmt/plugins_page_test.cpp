// The installed plug-ins page and the permission descriptions.
#include "internal/pages/pluginmgmt/plugins_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/config/embedded_catalogue_test.h"
#include "internal/l10n/translate.h"
#include "internal/clock/clock.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/pluginmgmt/plugin_api.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/stalls_repo.h"
#include "internal/paths/paths.h"
#include "internal/settings/store.h"
#include "internal/plugins/market/fake_market_test.h"
#include "tests/support/files.h"

namespace cv::pages::pluginmgmt::pagetest {
namespace {

// An empty key stands for a form that is not accepted. The near misses carry the rules: a
// validation host takes neither a path nor a wildcard, tcp needs a port, "view:" needs a name, and
// a setting-bound target needs the setting's name.
TEST(PermissionDescriptions, EveryDeclaredFormHasItsText) {
  struct Case {
    std::string permission, key;
  } cases[] = {
      {"http:lan", "plugins.permissions.desc.http_lan"},
      {"view:users", "plugins.permissions.desc.view_users"},
      {"view:sales_by_day", "plugins.permissions.desc.view"},
      {"view:", ""},
      {"ui:slot:sale.footer", "plugins.permissions.desc.ui_slot"},
      {"ai.tools.write:stock", "plugins.permissions.desc.ai_tools_write"},
      {"ai.tools.write:users", ""},
      {"net:validation:crl.example.com", "plugins.permissions.desc.net_validation"},
      {"net:validation:crl.example.com/path", ""},
      {"net:validation:*.example.com", ""},
      {"net:api.example.com", "plugins.permissions.desc.net_host"},
      {"net:*", "plugins.permissions.desc.net_any"},
      {"tcp:*", "plugins.permissions.desc.tcp_any"},
      {"tcp:printer.local:9100", "plugins.permissions.desc.tcp_host_port"},
      {"tcp:printer.local", ""},
      {"storage", "plugins.permissions.desc.storage"},
      {"events:receive", "plugins.permissions.desc.events_receive"},
      {"devices:printer", "plugins.permissions.desc.devices_printer"},
      {"payments:reconciliation", "plugins.permissions.desc.payments_reconciliation"},
      {"secret:write", "plugins.permissions.desc.secret_write"},
      {"orders:read", "plugins.permissions.desc.entity_read"},
      {"customers:write", "plugins.permissions.desc.entity_write"},
      {"customers:delete", ""},
      {"net:@setting:fiscal.url", "plugins.permissions.setting_bound"},
      {"tcp:@setting:printer.host:printer.port", "plugins.permissions.setting_bound"},
      {"net:@setting:", ""},
      {"net:@other:x", ""},
  };
  // Runs before any language is loaded: picking the key depends on the permission's form alone.
  for (const auto& c : cases) EXPECT_EQ(permissionDescKey(c.permission), c.key) << c.permission;
  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat);
  // Sets up the process-wide translations, which the reset at the end of the test takes down again
  // for the tests that follow.
  l10n::InitI18n(*cat, "en");
  // Each key has its text in every language, and a named target is quoted.
  for (std::string locale : {"en", "ar", "fa", "tr"}) {
    for (const auto& c : cases) {
      if (c.key.empty()) continue;
      std::string text = permissionDescription(locale, c.permission);
      EXPECT_FALSE(text.empty()) << locale << " " << c.permission;
      // A key with no translation would show up as the key itself, so finding its prefix in the
      // text means a language lacks it.
      EXPECT_EQ(text.find("plugins.permissions"), std::string::npos) << locale << " " << c.permission;
    }
    // U+2068 and U+2069 isolate the host name, so its letters and dots keep their order within
    // Arabic and Persian text.
    EXPECT_NE(permissionDescription(locale, "net:api.example.com").find("\u2068api.example.com\u2069"),
              std::string::npos)
        << locale;
    // The two setting names are parted by a colon in the permission and joined by a comma in the
    // text, inside one pair of isolation marks.
    EXPECT_NE(permissionDescription(locale, "tcp:@setting:printer.host:printer.port")
                  .find("\u2068printer.host, printer.port\u2069"),
              std::string::npos)
        << locale;
  }
  l10n::ResetI18nForTest();
}

// Serves the page over a database with two active plug-ins at 1.0.0. They have no author, no
// install record and no catalogue to match, so a test that needs one of these adds it itself.
class PluginsPage : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    registerPluginsPage(router_, deps_);
    Serve();
    auto& db = fx_->db();
    // Names and order are chosen for the sorting check. Zeta goes in first, and in plain byte
    // order "Z" (0x5A) would also come before "a" (0x61), so alpha leads only if the list is
    // sorted by name without regard to case.
    for (auto [id, name] : {std::pair{"com.example.zeta", "Zeta Labels"}, std::pair{"com.example.alpha", "alpha Tips"}}) {
      ASSERT_TRUE(db.Exec(ctx_, fmt::format("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, "
                                            "package_url, sha256, min_pos_version, api_version, published_at) VALUES "
                                            "('{0}', '1.0.0', '{1}', 'wasm', 'plugin.wasm', '', '', '', '', '')",
                                            id, name)));
      ASSERT_TRUE(db.Exec(ctx_, fmt::format("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, "
                                            "install_state, trust_level) VALUES ('{}', '{}', '1.0.0', 'plugin.wasm', "
                                            "'wasm', 1, 'installed', 'verified')",
                                            id, name)));
    }
    // One permission is granted and has a text. The other is not granted and is unknown to the
    // descriptions, so a single card covers both the count and the empty text.
    ASSERT_TRUE(db.Exec(ctx_, "INSERT INTO plugin_permissions (plugin_id, permission, granted) VALUES "
                              "('com.example.zeta', 'devices:printer', 1), ('com.example.zeta', 'mystery', 0)"));
  }
  // Takes the cards out of the script element that carries them, as the browser page would find
  // them.
  nlohmann::json Cards(const std::string& body) {
    std::string json = Between(body, "<script type=\"application/json\" id=\"plugins-data\">", "</script>");
    // Drops what is left of the opening tag up to its first ">". If there is none, npos + 1 wraps
    // to 0 and the string stays whole.
    json = json.substr(json.find('>') + 1);
    // With exceptions switched off, bad JSON gives a discarded value, which callers can check with
    // is_discarded and report with the body.
    return nlohmann::json::parse(json, nullptr, false);
  }
};

TEST_F(PluginsPage, CardsForManagersOnly) {
  // The cashier is signed in and so gets past the route; the 403 comes from the page's own
  // permission check.
  EXPECT_EQ(Get("/plugins", cashier_token_).status, 403);
  auto got = Get("/plugins", manager_token_);
  ASSERT_EQ(got.status, 200);
  auto page = Cards(got.body);
  ASSERT_FALSE(page.is_discarded()) << got.body;
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["id"], "com.example.alpha") << "by name, letter case aside";
  const auto& zeta = page["items"][1];
  EXPECT_EQ(zeta["trust"], "verified");
  // No catalogue is set up in this test, so the newest version can't be known and the card says so
  // instead of claiming to be up to date.
  EXPECT_EQ(zeta["versionUnknown"], true);
  ASSERT_EQ(zeta["permissions"].size(), 2u);
  EXPECT_EQ(zeta["permissions"][0]["desc"], "Print on the till's printers.");
  // A permission without a text is still listed, with an empty description, so the manager sees
  // that the plug-in asks for it.
  EXPECT_EQ(zeta["permissions"][1]["desc"], "");
  // One of its permissions waits for a grant: the card says so and leads there.
  EXPECT_EQ(zeta["settingsHref"], "/plugins/com.example.zeta/settings#plugin-permissions");
  EXPECT_NE(zeta["notGranted"].get<std::string>().find("1 permission it asks is not granted yet"), std::string::npos)
      << zeta["notGranted"];
  EXPECT_EQ(page["items"][0]["notGranted"], "") << "nothing declared, nothing waits";

  EXPECT_EQ(zeta["docsRoute"], "");

  // Both entries are active "docs" pages with a route and differ only in the content slot of the
  // second, so the slot alone explains why alpha gets no link.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, "
                                   "route, config_json) VALUES "
                                   "('z/docs', 'com.example.zeta', 'page', 'docs', 'Docs', 1, 1, '/plugin/zeta/docs', NULL), "
                                   "('a/docs', 'com.example.alpha', 'page', 'docs', 'Docs', 1, 1, '/plugin/alpha/docs', "
                                   "'{\"content_slot\":\"sale.footer\"}')"));
  auto with_docs = Cards(Get("/plugins", manager_token_).body);
  EXPECT_EQ(with_docs["items"][1]["docsRoute"], "/plugin/zeta/docs");
  EXPECT_EQ(with_docs["items"][0]["docsRoute"], "") << "an entry in a content slot is not linked";

  // The tax plug-in the till installed on its own says so, and asks before it goes.
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  // The stored status ties the plug-in to market DE, which the card names in the request's
  // language, hence "Germany" below.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "setup.tax_autoinstall.status",
                                  R"({"Market":"DE","State":"installed","PluginID":"com.example.zeta"})"));
  auto labelled = Cards(Get("/plugins?lang=en", manager_token_).body);
  EXPECT_EQ(labelled["items"][1]["autoNote"], "Installed automatically for Germany");
  EXPECT_EQ(labelled["items"][1]["uninstallConfirm"], "Uninstall Zeta Labels? It won’t be installed automatically again.");
  EXPECT_EQ(labelled["items"][0]["autoNote"], "");

  // Covers the case folding and the echo: the capitals match "alpha Tips", and q comes back in
  // lower case.
  auto found = Cards(Get("/plugins?q=ALPHA", manager_token_).body);
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["q"], "alpha");
  EXPECT_EQ(Cards(Get("/plugins?q=nothing", manager_token_).body)["items"].size(), 0u);
}

// The reason holds HTML on purpose. It must reach the card as the same characters, neither removed
// nor escaped twice, with the isolation marks around it.
TEST_F(PluginsPage, WithdrawnReleaseNoticeIsIsolatedText) {
  auto& db = fx_->db();
  ASSERT_TRUE(db.Exec(ctx_, "UPDATE plugins SET install_state = 'revoked', is_active = 0 WHERE id = 'com.example.zeta'"));
  // The notice is read from the audit log: version and reason come from data_json and the time
  // from created_at. Changing the plug-in's state alone would give the card nothing to quote.
  ASSERT_TRUE(db.Exec(ctx_, "INSERT INTO audit_log (id, action, entity_type, entity_id, data_json, created_at) VALUES "
                            "('a1', 'disable_revoked', 'plugin', 'com.example.zeta', "
                            "'{\"version\":\"1.0.0\",\"reason\":\"<b>leaks</b> data\"}', '2026-05-01T10:00:00Z')"));
  auto page = Cards(Get("/plugins", manager_token_).body);
  const auto& zeta = page["items"][1];
  ASSERT_EQ(zeta["revoked"], true) << zeta.dump();
  EXPECT_EQ(zeta["revokedAt"], "2026-05-01T10:00:00Z");
  EXPECT_EQ(zeta["revokedNotice"],
            "The Plugin Store withdrew version \u20681.0.0\u2069 of this plugin, so this till turned it off. Reason "
            "given: \u2068<b>leaks</b> data\u2069");
}

// A program plug-in the supervisor refused to start or gave up on is not
// shown as enabled: its card says it is not running and why.
TEST_F(PluginsPage, AProgramTheTillDoesNotRunSaysWhy) {
  // No WHERE clause, so both plug-ins become program plug-ins of a level that may not run one.
  // Their cards differ only through the audit rows added below.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET runtime = 'native', trust_level = 'verified'"));
  // Writes the row the supervisor would leave, since the process state is worked out from the
  // audit log. The ASSERT inside returns from the lambda only, not from the test.
  auto audit = [&](std::string_view id, std::string_view action, std::string_view detail) {
    ASSERT_TRUE(pluginreg::PluginRepo().InsertAuditRaw(ctx_, fx_->db(), action, "plugin", id,
                                                       nlohmann::json(std::string(detail)), clock::Now()));
  };
  audit("com.example.zeta", "plugin_start_refused", "trust level verified may not run a process");
  audit("com.example.alpha", "plugin_restart_limit", "max_restarts=3 reached");
  auto page = Cards(Get("/plugins?lang=en", manager_token_).body);
  std::map<std::string, std::pair<std::string, std::string>> got;
  // processNotice is read with a default because the card leaves it out when there is no process
  // state.
  for (const auto& c : page["items"]) got[c["id"]] = {c["processState"], c.value("processNotice", "")};
  EXPECT_EQ(got["com.example.zeta"].first, "refused");
  // The text is the one for the trust level and not the recorded detail: "verified" is neither
  // trusted nor system, so processNotice never gets as far as the detail.
  EXPECT_EQ(got["com.example.zeta"].second,
            "The till does not run its program: a plugin of trust level \u2068verified\u2069 may not run one. Only "
            "trusted plugins run programs of their own.");
  // Alpha has the same trust level as zeta and still gets the other text, which shows that giving
  // up is tested before trust.
  EXPECT_EQ(got["com.example.alpha"].first, "gave_up");
  EXPECT_TRUE(got["com.example.alpha"].second.starts_with("Its program ended by itself again and again"));
  // A later start outweighs the earlier restart limit without any row being deleted.
  audit("com.example.alpha", "plugin_started", "");
  EXPECT_EQ(Cards(Get("/plugins?lang=en", manager_token_).body)["items"][0]["processState"], "")
      << "started again, it runs";
}

// A plug-in the till stopped for running over: its card and the status-bar
// chip say which and why (the cashier sees it too, only the manager gets
// the link), and a manager's retry clears the stop, once, with who did it.
TEST_F(PluginsPage, AStoppedPlugInSaysWhyAndAManagerRetriesIt) {
  // The page's own registration does not include the plug-in API, and the retry requests below
  // need it.
  registerPluginAPI(router_, deps_, plugins_);
  // Pins the clock to noon on 30 December 2026, so the stop recorded five minutes back falls at
  // 11:55 on each run.
  clock::ScopedPin pin(Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 30)) + std::chrono::hours(12));
  EXPECT_EQ(Get("/ui/stopped-plugins-chip", cashier_token_).body, "") << "nothing stopped, nothing shown";
  // These numbers return as words in the notice: 3 overruns, a window of 60 s as "within a minute"
  // and a limit of 2000 ms as "2 seconds".
  ASSERT_TRUE(pluginreg::PluginStallsRepo().Record(ctx_, fx_->db(),
                                                   {.PluginID = "com.example.zeta",
                                                    .Version = "1.0.0",
                                                    .EventType = "tax.rate.ask",
                                                    .Overruns = 3,
                                                    .WindowS = 60,
                                                    .LimitMS = 2000,
                                                    .StalledAt = clock::Now() - std::chrono::minutes(5)}));
  auto page = Cards(Get("/plugins?lang=en", manager_token_).body);
  const auto& zeta = page["items"][1];
  EXPECT_EQ(zeta["stopped"], true);
  const std::string notice = zeta["stoppedNotice"];
  // Only the start and the part after the time are compared, so the test does not depend on how
  // the time itself is written.
  EXPECT_TRUE(notice.starts_with("Stopped since \u2068")) << notice;
  EXPECT_NE(notice.find(": 3 of its calls within a minute ran past their time limit of 2 seconds, the last one for "
                        "\u2068tax.rate.ask\u2069. The till no longer calls this plugin."),
            std::string::npos)
      << notice;
  EXPECT_EQ(page["items"][0]["stopped"], false);

  struct Seen {
    std::string token;
    bool link;
  } seen[] = {{cashier_token_, false}, {manager_token_, true}};
  for (const auto& s : seen) {
    auto got = Get("/ui/stopped-plugins-chip?lang=en", s.token);
    ASSERT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("\u2068Zeta Labels\u2069 stopped: it kept running too long"), std::string::npos) << got.body;
    // Compares presence with the expected value, so one line checks both that the manager has the
    // link and that the cashier does not.
    EXPECT_EQ(got.body.find("href=\"/plugins#plugin-com.example.zeta\"") != std::string::npos, s.link) << got.body;
  }

  // The refused try must leave the stop in place; the manager's retry below succeeds only because
  // there is still one to clear.
  EXPECT_EQ(PostForm("/api/plugins/com.example.zeta/retry", cashier_token_, {}).status, 403);
  auto retried = PostForm("/api/plugins/com.example.zeta/retry", manager_token_, {});
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_TRUE(pluginreg::PluginStallsRepo().List(ctx_, fx_->db()).value().empty());
  auto rows = AuditRows("plugin_retry");
  // One row after two requests: the cashier's refused try left none under this action.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityID, "com.example.zeta");
  EXPECT_FALSE(rows[0].ActorID.empty());
  auto again = PostForm("/api/plugins/com.example.zeta/retry", manager_token_, {});
  // With the stop gone there is nothing to clear, so a second retry is a conflict and not a silent
  // success. Its key is among the error texts the page carries.
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("plugins.manage.error.not_stopped"), std::string::npos) << again.body;
  EXPECT_EQ(Get("/ui/stopped-plugins-chip", cashier_token_).body, "");
  EXPECT_EQ(Cards(Get("/plugins", manager_token_).body)["items"][1]["stopped"], false);
}

// Runs the catalogue path from a fake marketplace to the card, with one plug-in that matches a
// listing and one that does not.
TEST_F(PluginsPage, CatalogueTellsWhichHaveUpdates) {
  testsupport::TempDir data("plugins-page");
  // The data directory is a process-wide setting. The temporary one starts empty, so the catalogue
  // is fetched here and not taken from an earlier run, and the setting is put back after the
  // request.
  paths::SetDataDir(data.path());
  plugins::testmarket::FakeMarket market;
  // Both listings carry the right name and the same developer, so whether a plug-in matches
  // depends on the author stored with it.
  market.SetPage("", {200, R"({"plugins":[{"listing_id":"l1","name":"Zeta Labels","developer_id":"acme",)"
                           R"("version":"1.4.0"},{"listing_id":"l2","name":"alpha Tips","developer_id":"acme",)"
                           R"("version":"1.0.0"}]})"});
  config::Config cfg;
  cfg.Marketplace.EndpointURL = market.Base();
  // Points at a local object, so the pointer is cleared again once the page has been read and does
  // not outlive cfg.
  deps_.Cfg = &cfg;
  // Only zeta gets an author. With its name that finds listing l1 at 1.4.0, newer than the
  // installed 1.0.0.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET author = 'acme' WHERE id = 'com.example.zeta'"));
  auto page = Cards(Get("/plugins", manager_token_).body);
  paths::SetDataDir("./data");
  deps_.Cfg = nullptr;
  const auto& alpha = page["items"][0];
  const auto& zeta = page["items"][1];
  EXPECT_EQ(zeta["hasUpdate"], true);
  EXPECT_EQ(zeta["latest"], "1.4.0");
  EXPECT_EQ(zeta["versionUnknown"], false);
  // Alpha's listing is there under the same name, so a match by name alone would wrongly set this
  // to false.
  EXPECT_EQ(alpha["versionUnknown"], true) << "without an author nothing matches it";
  // Two cards but one request: the catalogue is loaded once ahead of the card loop and not for
  // each plug-in.
  EXPECT_EQ(market.CatalogRequests(), 1) << "a cold cache fetches once";
}

}  // namespace
}  // namespace cv::pages::pluginmgmt::pagetest
