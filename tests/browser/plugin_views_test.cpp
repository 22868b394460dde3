// A plug-in's own page in a real browser on the real program: reached from
// the menu, the view it answers drawn by the till, a money field posted with
// an amount that does not read and then with one that does, a conversation,
// the sale screen's button opening the view in the overlay, a panel in the
// settings page's slot, and a long job's progress while it runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/db/db.h"
#include "internal/pages/pluginscreens/view_plugin_test.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace plugin_views_flow {

TEST(Browser, PluginPagesDrawTheirViewsAndPostTheirForms) {
  std::string err;
  std::string module = wasm::testing::WasiC(pages::testing::kViewPlugin, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-plugin-views");
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    for (std::string_view sql : {
             "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
             "min_pos_version, api_version, published_at) VALUES ('acme', '1.0.0', 'Acme Reports', 'wasm', "
             "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
             "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
             "('acme', 'Acme Reports', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')",
             "INSERT INTO plugin_entries (id, plugin_id, type, key, label, route, sort_order, is_active, config_json) "
             "VALUES ('acme/report', 'acme', 'page', 'report', 'Reports', '/plugin/acme/report', 1, 1, "
             "'{\"view\":\"report\"}'), ('acme/done', 'acme', 'page', 'done', 'Saved', '/plugin/acme/done', 2, 1, "
             "'{\"view\":\"report\"}'), ('acme/chat', 'acme', 'page', 'chat', 'Assistant', '/plugin/acme/chat', 3, 1, "
             "'{\"view\":\"chat\"}'), ('acme/shelf', 'acme', 'page', 'shelf', 'Shelf check', '/plugin/acme/shelf', 4, 1, "
             "'{\"view\":\"report\",\"content_slot\":\"settings.sections\"}'), ('acme/job', 'acme', 'page', 'job', 'Stock count', "
             "'/plugin/acme/job', 5, 1, '{\"view\":\"job\"}')",
             "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json) VALUES "
             "('acme/open', 'acme', 'button', 'open', 'Stock report', 1, 1, '{\"opens_view\":\"report\"}')",
             "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES "
             "('acme/view', 'acme', 'ui.view.ask', 'run'), ('acme/action', 'acme', 'ui.action.ask', 'run'), "
             "('acme/job', 'acme', 'acme.job.run', 'run')",
             "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
             "('acme/events', 'acme', 'events:receive', 1), ('acme/page', 'acme', 'ui:page', 1), "
             "('acme/slot', 'acme', 'ui:slot:settings.sections', 1)"}) {
      ASSERT_TRUE((*database)->Exec(ctx, sql)) << sql;
    }
  }
  auto dir = std::filesystem::path(tmp.path()) / "data" / "plugins" / "acme" / "1.0.0";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plugin.wasm", std::ios::binary) << module;
  browsertest::RunScriptOnProgram(tmp.path(), "plugin_views.js");
}

}  // namespace plugin_views_flow
}  // namespace cv
