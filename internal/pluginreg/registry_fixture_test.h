/*
 * Writes registry rows with direct SQL instead of going through the stores, so a test can start
 * from whatever state it needs. Values are pasted into the statement text, so ids, names and
 * labels must not contain a single quote.
 */
#pragma once
// Test support for the registry's stores: a fresh migrated database and short
// ways to install plug-ins and their entries as the manifest store would.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/dbtest/store_test.h"

namespace cv::pluginreg {

class RegistryTest : public dbtest::StoreTest {
 protected:
  struct P {
    std::string id;
    std::string version = "1.0.0";
    bool active = true;
    std::string state = "installed";
    std::string runtime = "wasm";
    std::string name;  // the id when empty
  };
  // Adds the release first, as a plugins row needs one. The runtime given here reaches only the
  // plugins row, since the catalogue row is always written as wasm.
  void Plugin(const P& p) {
    CatalogRow(p.id, p.version);
    Exec(
        fmt::format("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) "
                    "VALUES ('{}', '{}', '{}', 'plugin.wasm', '{}', {}, '{}')",
                    p.id, p.name.empty() ? p.id : p.name, p.version, p.runtime, p.active ? 1 : 0, p.state));
  }
  // An existing release is left as it is, so tests may call this repeatedly. The id doubles as the
  // name; a test about release names has to update the row.
  void CatalogRow(std::string_view id, std::string_view version) {
    Exec(
        fmt::format("INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                    "sha256, min_pos_version, api_version, published_at) VALUES ('{}', '{}', '{}', 'wasm', "
                    "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', "
                    "'2026-01-01T00:00:00Z')",
                    id, version, id));
  }
  struct E {
    std::string plugin;
    std::string type;
    std::string key;
    std::string label;
    int sort = 0;
    std::string config = "NULL";  // SQL text: NULL or a quoted literal
    bool active = true;
    // Pasted unquoted like config, so a text value must bring its own quotes, as in "'/pay'".
    std::string route = "NULL";
  };
  // The row id is made of plug-in and key: plug-in "p" with key "pay" gives "p/pay". Two entries
  // of one plug-in therefore need different keys, even when their types differ.
  void Entry(const E& e) {
    Exec(
        fmt::format("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, "
                    "config_json, route) VALUES ('{}/{}', '{}', '{}', '{}', '{}', {}, {}, {}, {})",
                    e.plugin, e.key, e.plugin, e.type, e.key, e.label, e.sort, e.active ? 1 : 0, e.config, e.route));
  }
  // Reading this before and after a write shows whether the write changed the generation.
  int64_t Generation() { return Count("SELECT generation FROM sync_admin_version WHERE id = 1"); }
};

}  // namespace cv::pluginreg
