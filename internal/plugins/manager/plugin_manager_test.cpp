// The manager on a real database and plug-ins folder: which entries reach
// the menu, what a shadowed key logs, amendments reaching the navigation,
// the three translation layers and the fonts of language plug-ins.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/config/i18n.h"
#include "internal/dbtest/log_capture.h"
#include "internal/dbtest/store_test.h"
#include "internal/logging/logger.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/manager/plugin_manager.h"
#include "internal/plugins/permission_check.h"
#include "internal/plugins/verify/testpkg.h"
#include "internal/uislot/slot.h"
#include "tests/support/files.h"

namespace cv::plugins::manager {
namespace {

namespace fs = std::filesystem;
using manifest::Manifest;

Manifest pagePlugin(const std::string& id, const std::string& key, std::vector<std::string> perms) {
  Manifest m = testpkg::MinimalManifest(id);
  m.Entries = {{.Type = "page", .Key = key, .Label = "Page " + id, .IconName = "receipt",
                .Route = "/plugin/" + id + "/" + key}};
  m.Permissions = std::move(perms);
  return m;
}

// The manager's lines go to the plain line log.
class PlainLines {
 public:
  PlainLines() { logging::SetStdOutput(cap_.writer()); }
  ~PlainLines() { logging::SetStdOutput(prev_); }
  std::vector<std::string> Matching(std::string_view text) const { return cap_.Matching(text); }

 private:
  dbtest::LogCapture cap_;
  std::shared_ptr<logging::Writer> prev_ = logging::StdOutput();
};

class PluginManagerTest : public dbtest::StoreTest {
 protected:
  void Install(const Manifest& m, const std::string& trust = "") {
    ASSERT_TRUE(PersistManifest(ctx_, DB(), m, {.Trust = trust})) << m.ID;
  }
  void Files(const std::string& id, const std::string& rel, std::string_view bytes) {
    testpkg::WriteFile(base_ + "/" + id + "/1.0.0", rel, bytes);
  }
  std::shared_ptr<PluginManager> Start() {
    auto m = PluginManager::Init(ctx_, "test", std::shared_ptr<db::DB>(&DB(), [](db::DB*) {}), base_,
                                 {.Sync = [this](const Context&) { ++syncs_; },
                                  .Close = {},
                                  .Processes = [this](const Context&) { ++process_syncs_; }});
    EXPECT_TRUE(m) << m.error();
    return m ? *m : nullptr;
  }
  std::vector<std::string> MenuKeys(const PluginManager& m) {
    std::vector<std::string> keys;
    for (const auto& p : m.MenuPlugins()) keys.push_back(p.PluginID + ":" + p.Key);
    return keys;
  }
  testsupport::TempDir tmp_{"manager"};
  std::string base_ = tmp_ / "plugins";
  int syncs_ = 0, process_syncs_ = 0;
};

TEST_F(PluginManagerTest, MenuEntriesFollowGrantsAndALaterKeyShadows) {
  Install(pagePlugin("com.example.none", "a", {"storage", "ui:page"}));
  Install(pagePlugin("com.example.one", "b", {"storage", "ui:page"}));
  Install(pagePlugin("com.example.free", "c", {}));
  Manifest docs = pagePlugin("com.example.docs", "docs", {});
  docs.Entries[0].Route = "/plugin/docs";
  Install(docs);
  ASSERT_TRUE(GrantPermission(ctx_, DB(), "com.example.one", "ui:page"));
  auto m = Start();
  ASSERT_TRUE(m);
  EXPECT_EQ(MenuKeys(*m), (std::vector<std::string>{"com.example.free:c", "com.example.one:b"})) << "by sort order, then label";
  EXPECT_EQ(m->Installed().size(), 4u);
  EXPECT_EQ(syncs_, 1) << "the runtime follows the registry";
  EXPECT_EQ(process_syncs_, 1) << "and so do the native plug-ins' processes";

  // Installing refuses a taken key; two rows of one key still meet when
  // the registry came from elsewhere (an older till, a restore).
  Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('com.example.twin', '1.0.0', 'Twin', 'wasm', 'p.wasm', '', '', '', '1.0.0', "
       "'2026-01-01T00:00:00Z')");
  Exec("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
       "('com.example.twin', 'Twin', '1.0.0', 'p.wasm', 'wasm', 1, 'installed')");
  Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, route) VALUES "
       "('t1', 'com.example.twin', 'page', 'c', 'Twin page', 9, 1, '/plugin/twin')");
  PlainLines log;
  ASSERT_TRUE(m->Reload(ctx_));
  auto keys = MenuKeys(*m);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](auto& k) { return k.ends_with(":c"); }), 1);
  EXPECT_EQ(log.Matching("is shadowed by plugin").size(), 1u);
  EXPECT_EQ(syncs_, 2);
  EXPECT_EQ(process_syncs_, 2);
}

TEST_F(PluginManagerTest, LayoutAmendmentsReachTheNavigation) {
  Manifest layout = testpkg::MinimalManifest("com.example.layout");
  layout.CanonicalType = "layout";
  layout.Runtime = "none";
  layout.Entries = {{.Type = "layout", .Key = "nav", .Label = "Nav",
                     .Config = R"({"slot":"menu","amendments":[{"key":"/reports","order":1}]})"}};
  Install(layout);
  auto m = Start();
  ASSERT_TRUE(m);
  auto amendments = m->LayoutAmendments();
  ASSERT_EQ(amendments.size(), 1u);
  EXPECT_EQ(amendments[0].PluginID, "com.example.layout");
  auto menu = uislot::Resolve(uislot::CoreMenu(), amendments);
  auto it = std::find_if(menu.begin(), menu.end(), [](const auto& e) { return e.Key == "/reports"; });
  ASSERT_NE(it, menu.end());
  EXPECT_EQ(it->Order, 1);
}

TEST_F(PluginManagerTest, TranslationLayersAndOwnKeys) {
  Install(testpkg::MinimalManifest("com.example.a"));
  Install(testpkg::MinimalManifest("com.example.b"));
  Install(testpkg::MinimalManifest("com.corvane.tax-uk", "1.0.0"), "system");
  Files("com.example.a", "locales/en.json", R"({"shared":"A","only.a":"A only"})");
  Files("com.example.b", "locales/en.json", R"({"shared":"B"})");
  Files("com.example.b", "locales/tr.json", R"([1])");
  Files("com.corvane.tax-uk", "locales/en.json", R"({"tax.title":"VAT"})");
  Files("com.corvane.tax-uk", "bundle.json", R"({"generated_at":"2100-01-01T00:00:00Z"})");
  auto m = Start();
  ASSERT_TRUE(m);
  config::PluginLocales got;
  PlainLines log;
  m->SetLocalizer([&](const config::PluginLocales& l) { got = l; });
  EXPECT_EQ(got.ThirdParty["en"]["shared"], "B") << "the later plug-in in id order wins";
  EXPECT_EQ(got.ThirdParty["en"]["only.a"], "A only");
  EXPECT_EQ(got.FirstPartyFresh["en"]["tax.title"], "VAT") << "a pinned built-in plug-in newer than the build";
  EXPECT_TRUE(got.FirstPartyStale.empty());
  EXPECT_EQ(log.Matching("locale key \"shared\" for \"en\" is shadowed").size(), 1u);
  EXPECT_EQ(log.Matching("bad locale file tr.json").size(), 1u);
  EXPECT_EQ(m->OwnLocaleKeys("com.example.a").value_or(std::set<std::string>{}),
            (std::set<std::string>{"only.a", "shared"}));
  EXPECT_FALSE(m->OwnLocaleKeys("com.example.none"));

  Manifest impostor = testpkg::MinimalManifest("com.corvane.fake");
  auto refused = PersistManifest(ctx_, DB(), impostor, {.Trust = "system"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "plugin id \"com.corvane.fake\" is reserved for built-in plug-ins");
}

TEST_F(PluginManagerTest, FontsOfLanguagePluginsOnly) {
  Manifest lang = testpkg::MinimalManifest("com.example.lang");
  lang.CanonicalType = "language";
  Manifest theme = testpkg::MinimalManifest("com.example.theme");
  theme.CanonicalType = "theme";
  for (const Manifest* p : {&lang, &theme}) {
    Install(*p);
    Files(p->ID, "manifest.json", *manifest::MarshalManifest(*p));
    Files(p->ID, "fonts/Noto-Sans_1.woff2", "wOF2 font");
  }
  std::string dir = base_ + "/com.example.lang/1.0.0/fonts/";
  struct Case {
    std::string name, bytes;
  } refused[] = {{"old.woff2", "wOFF font"}, {"a b.woff2", "wOF2"}, {".hidden.woff2", "wOF2"},
                 {"caps.WOFF2", "wOF2"},     {std::string(129, 'a') + ".woff2", "wOF2"}, {"short.woff2", "wOF"}};
  for (const auto& c : refused) testpkg::WriteFile(dir, c.name, c.bytes);
  fs::create_symlink(dir + "Noto-Sans_1.woff2", dir + "link.woff2");
  auto m = Start();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BundleFonts(), (std::vector<BundleFont>{{"com.example.lang", "1.0.0", "Noto-Sans_1.woff2"}}));

  Exec("UPDATE plugins SET is_active = 0 WHERE id = 'com.example.lang'");
  ASSERT_TRUE(m->Reload(ctx_));
  EXPECT_TRUE(m->BundleFonts().empty()) << "a disabled plug-in's fonts go at the next reload";
}

}  // namespace
// A reader a payment plug-in kept in its own setting joins the registry at
// the manager's first load, and only then.
TEST_F(PluginManagerTest, LegacyReaderSettingsJoinTheRegistryOnce) {
  Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('pay.acme', '1', 'Acme', 'wasm', 'p.wasm', '', '', '', '1.0.0', '')");
  Exec("INSERT INTO plugins (id, name, version, entrypoint) VALUES ('pay.acme', 'Acme', '1', 'p.wasm')");
  Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order) VALUES "
       "('pay.acme/card', 'pay.acme', 'payment', 'acme_card', 'Card', 0)");
  Exec("INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope, scope_id) VALUES "
       "('s1', 'pay.acme', 'acme_card_reader_id', '\"tmr_front\"', 'register', 'reg-1')");
  PlainLines log;
  auto m = Start();
  ASSERT_TRUE(m);
  EXPECT_EQ(log.Matching("card readers: imported 1 legacy reader setting(s) into the registry").size(), 1u);
  auto readers = [&] {
    std::string out;
    // A row it cannot read leaves the text empty, which the checks catch.
    (void)DB().QueryRow(ctx_, "SELECT group_concat(method_key || ':' || reader_ref) FROM card_readers "
                              "WHERE source = 'migrated'").Scan(out);
    return out;
  };
  EXPECT_EQ(readers(), "acme_card:tmr_front");
  ASSERT_TRUE(m->Reload(ctx_));
  EXPECT_EQ(readers(), "acme_card:tmr_front") << "imported once";
  EXPECT_EQ(log.Matching("legacy reader setting").size(), 1u) << "nothing more to say";
}

}  // namespace cv::plugins::manager
