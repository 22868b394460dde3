// The registry's tables as the migrations leave them: what they accept, what
// they refuse, what a plug-in's removal takes with it.

#include <gtest/gtest.h>

#include "internal/assets/assets.h"
#include "internal/db/migrate.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

class Schema : public RegistryTest {};

TEST_F(Schema, AcceptsAndRefuses) {
  Plugin({.id = "p"});
  struct Case {
    std::string_view name;
    std::string_view sql;
    bool accepted;
  } cases[] = {
      {"plug-in without its catalogue row",
       "INSERT INTO plugins (id, name, version, entrypoint) VALUES ('q', 'Q', '1.0.0', 'q.wasm')", false},
      {"version change without a catalogue row", "UPDATE plugins SET version = '9.9.9' WHERE id = 'p'", false},
      {"catalogue row in use deleted", "DELETE FROM plugin_catalog WHERE id = 'p'", false},
      {"entry of type channel",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label) "
       "VALUES ('e1', 'p', 'channel', 'c', 'C')",
       true},
      {"entry of type layout",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label) "
       "VALUES ('e2', 'p', 'layout', 'l', 'L')",
       true},
      {"entry of type language",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label) "
       "VALUES ('e3', 'p', 'language', 'g', 'G')",
       true},
      {"entry of an unknown type",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label) "
       "VALUES ('e4', 'p', 'widget', 'w', 'W')",
       false},
      {"entry of another plug-in id",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label) "
       "VALUES ('e5', 'nobody', 'page', 'x', 'X')",
       false},
      {"schedule every 30 s",
       "INSERT INTO plugin_schedules (plugin_id, event, every_s, jitter_s) "
       "VALUES ('p', 'tick', 30, 30)",
       true},
      {"schedule every 29 s", "INSERT INTO plugin_schedules (plugin_id, event, every_s) VALUES ('p', 'fast', 29)",
       false},
      {"jitter above the period",
       "INSERT INTO plugin_schedules (plugin_id, event, every_s, jitter_s) "
       "VALUES ('p', 'j', 60, 61)",
       false},
      {"negative jitter",
       "INSERT INTO plugin_schedules (plugin_id, event, every_s, jitter_s) "
       "VALUES ('p', 'n', 60, -1)",
       false},
      {"first global setting",
       "INSERT INTO plugin_settings (id, plugin_id, key, value_json) "
       "VALUES ('s1', 'p', 'k', '1')",
       true},
      {"second global setting of the key",
       "INSERT INTO plugin_settings (id, plugin_id, key, value_json) "
       "VALUES ('s2', 'p', 'k', '2')",
       false},
      {"two register defaults of the key",
       "INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope) "
       "VALUES ('s3', 'p', 'k', '3', 'register'), ('s4', 'p', 'k', '4', 'register')",
       true},
      {"two values of one register",
       "INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope, scope_id) "
       "VALUES ('s5', 'p', 'k', '5', 'register', 'r1'), "
       "('s6', 'p', 'k', '6', 'register', 'r1')",
       false},
      {"storage of a plug-in not installed",
       "INSERT INTO plugin_storage (plugin_id, key, value) "
       "VALUES ('gone', 'k', x'00')",
       true},
      {"revocation of every version",
       "INSERT INTO plugin_revoked_releases (manifest_id, recorded_at) "
       "VALUES ('p', '2026-01-01T00:00:00Z')",
       true},
  };
  for (const auto& c : cases) {
    auto r = DB().Exec(ctx_, c.sql);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error().message());
  }
}

TEST_F(Schema, RemovingAPluginTakesItsDeclarationsAndKeepsItsStorage) {
  Plugin({.id = "p"});
  Plugin({.id = "other"});
  for (std::string_view id : {"p", "other"}) {
    Exec(
        fmt::format("INSERT INTO plugin_entries (id, plugin_id, type, key, label) VALUES ('{0}e', '{0}', 'page', "
                    "'k', 'K')",
                    id));
    Exec(
        fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('{0}h', '{0}', 'sale', 'a')", id));
    Exec(fmt::format("INSERT INTO plugin_permissions (id, plugin_id, permission) VALUES ('{0}m', '{0}', 'x')", id));
    Exec(fmt::format("INSERT INTO plugin_settings (id, plugin_id, key, value_json) VALUES ('{0}s', '{0}', 'k', '1')",
                     id));
    Exec(fmt::format("INSERT INTO plugin_provides (plugin_id, capability) VALUES ('{}', 'c')", id));
    Exec(fmt::format("INSERT INTO plugin_markets (plugin_id, market) VALUES ('{}', 'DE')", id));
    Exec(fmt::format("INSERT INTO plugin_schedules (plugin_id, event, every_s) VALUES ('{}', 't', 60)", id));
    Exec(fmt::format("INSERT INTO plugin_storage (plugin_id, key, value) VALUES ('{}', 'k', x'01')", id));
    Exec(
        fmt::format("INSERT INTO plugin_install_status (listing_id, plugin_id, state, updated_at) VALUES "
                    "('L-{0}', '{0}', 'active', '2026-01-01T00:00:00Z')",
                    id));
  }
  Exec("DELETE FROM plugins WHERE id = 'p'");
  for (std::string_view table : {"plugin_entries", "plugin_hooks", "plugin_permissions", "plugin_settings",
                                 "plugin_provides", "plugin_markets", "plugin_schedules"}) {
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM {} WHERE plugin_id = 'p'", table)), 0) << table;
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM {} WHERE plugin_id = 'other'", table)), 1) << table;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_storage WHERE plugin_id = 'p'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_install_status WHERE plugin_id = 'p'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_catalog WHERE id = 'p'"), 1);
}

TEST_F(Schema, SettingsAndStorageMoveTheAdminGeneration) {
  Plugin({.id = "p"});
  struct Step {
    std::string_view sql;
  } steps[] = {
      {"INSERT INTO plugin_settings (id, plugin_id, key, value_json) VALUES ('s', 'p', 'k', '1')"},
      {"UPDATE plugin_settings SET value_json = '2' WHERE id = 's'"},
      {"DELETE FROM plugin_settings WHERE id = 's'"},
      {"INSERT INTO plugin_storage (plugin_id, key, value) VALUES ('p', 'k', x'01')"},
      {"UPDATE plugin_storage SET value = x'02' WHERE plugin_id = 'p'"},
      {"DELETE FROM plugin_storage WHERE plugin_id = 'p'"},
  };
  for (const auto& s : steps) {
    int64_t before = Generation();
    Exec(s.sql);
    EXPECT_EQ(Generation(), before + 1) << s.sql;
  }
  int64_t before = Generation();
  Exec("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('h', 'p', 'e', 'a')");
  EXPECT_EQ(Generation(), before) << "hooks stay on their till";
}

// Old rows whose module is WebAssembly were recorded with the default runtime.
TEST_F(Schema, WasmRuntimeStepRetypesOnlyWasmModules) {
  CatalogRow("a", "1");
  CatalogRow("b", "1");
  CatalogRow("c", "1");
  Exec(
      "INSERT INTO plugins (id, name, version, entrypoint, runtime) VALUES ('a', 'A', '1', 'mod.wasm', 'go'), "
      "('b', 'B', '1', 'bin/plugin', 'go'), ('c', 'C', '1', 'x.wasm', 'native')");
  auto text = assets::Read("migrations/049_plugins_wasm_entrypoint_runtime.sql");
  ASSERT_TRUE(text);
  auto st = db::WithTx(ctx_, DB(), [&](db::Tx& tx) {
    return db::execMigrationStatements(tx, 49, "049_plugins_wasm_entrypoint_runtime.sql", *text);
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(Text("SELECT group_concat(id || '=' || runtime, ',') FROM (SELECT * FROM plugins ORDER BY id)"),
            "a=wasm,b=go,c=native");
}

}  // namespace
}  // namespace cv::pluginreg
