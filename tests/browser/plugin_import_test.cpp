// The imports through importer plug-ins on the real program in a real
// browser: an importer installed in its data folder, the catalogue read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/db/db.h"
#include "internal/pages/importer_plugin_test.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace plugin_import_flow {

// Compiles an importer to WebAssembly and registers it by writing its rows straight into the
// database and its module into the plug-ins folder. The browser script then drives the program
// over that folder. Afterwards the database is opened again to compare the source links and the
// items with what the two import entries should have brought in.
TEST(Browser, ImportsThroughImporterPlugins) {
  std::string err;
  std::string module = wasm::testing::WasiC(pages::testing::kCatalogImporter, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-plugin-import");
  {
    // The inner block ends this handle's life before the program starts on the same database file.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    // The plug-in gets two import entries, one reading an API and one a CSV file, and granted
    // permissions for both items and stock. The JSON columns hold JSON text, so a plain string
    // setting keeps its double quotes inside the SQL quotes.
    for (std::string_view sql : {
             "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
             "min_pos_version, api_version, published_at) VALUES ('acme', '1.0.0', 'Acme POS', 'wasm', "
             "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
             "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
             "('acme', 'Acme POS', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')",
             "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json) "
             "VALUES ('acme/shop', 'acme', 'import', 'shop', 'Shop', 1, 1, "
             "'{\"source\":\"api\",\"entities\":[\"items\",\"stock\"]}'), "
             "('acme/sheet', 'acme', 'import', 'sheet', 'Export', 2, 1, '{\"source\":\"file\",\"entities\":"
             "[\"items\"],\"file_formats\":[\"csv\"],\"file_headers\":[\"Item ID\",\"Name\"]}')",
             "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES "
             "('acme/ask', 'acme', 'import.requested.ask', 'run')",
             "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
             "('acme/events', 'acme', 'events:receive', 1), ('acme/items', 'acme', 'items:write', 1), "
             "('acme/stock', 'acme', 'stock:write', 1)",
             "INSERT INTO plugin_settings (id, plugin_id, key, value_json) VALUES "
             "('acme/api_key', 'acme', 'api_key', '\"sk-live-123\"')"}) {
      ASSERT_TRUE((*database)->Exec(ctx, sql)) << sql;
    }
  }
  // The folder names repeat the id and version of the plugins row, and the file name its
  // entrypoint; change them together.
  auto dir = std::filesystem::path(tmp.path()) / "data" / "plugins" / "acme" / "1.0.0";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the module is flushed and closed by the end of this statement,
  // before the program runs.
  std::ofstream(dir / "plugin.wasm", std::ios::binary) << module;

  browsertest::RunScriptOnProgram(tmp.path(), "plugin_import.js");
  if (HasFatalFailure()) return;

  // The account's two products once, with their links, and the export's two.
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto rows = (*database)->Query(ctx,
                                 "SELECT l.source || ' ' || l.external_id || ' ' || i.name FROM import_source_links l "
                                 "JOIN items i ON i.id = l.local_id ORDER BY l.source, l.external_id");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string line;
    ASSERT_TRUE(rows->Scan(line));
    got.push_back(line);
  }
  // A source is the plug-in id, a hash sign and the entry key, so "acme#sheet" sorts before
  // "acme#shop". The join drops a link whose item is gone, which would show here as a missing
  // line.
  EXPECT_EQ(got, (std::vector<std::string>{"acme#sheet F1 Bread", "acme#sheet F2 Milk", "acme#shop A1 Cola",
                                           "acme#shop A2 Tea"}));
  // Counting by name also finds items that have no link: a second Cola would make this 5 while the
  // list above still matched.
  auto items = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM items WHERE name IN ('Cola', 'Tea', 'Bread', 'Milk')")
                   .Get<int64_t>();
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, 4);
}

}  // namespace plugin_import_flow
}  // namespace cv
