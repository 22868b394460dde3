// Two plug-ins the till stopped for running past their time limit (a tax
// plug-in within a minute, a fee plug-in by a run of one event's calls), on
// the real program in a real browser: the sale screen's status bar names
// both in one warning on one line and says why, the tax plug-in's card on
// the plug-ins page tells when and what, and a manager's Retry starts it
// again. The stop is seeded as the runtime writes
// it; the stored rows are read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/pages/plugin_rows_test.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace stopped_plugin_flow {

TEST(Browser, StoppedPlugin) {
  std::string err;
  const std::string module = wasm::testing::WasiC(pages::testing::kTakeawayTaxPluginC, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-stopped-plugin");
  browsertest::SeedSaleItems(tmp.path());
  if (HasFatalFailure()) return;
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    pages::testing::InsertHookedPlugin(**database, "com.example.tax-de", "Tax DE", "1.0.0", "installed",
                                       {"tax.rate.ask"}, {"events:receive"});
    pages::testing::InsertHookedPlugin(**database, "com.example.fees", "Fee Rules", "1.0.0", "installed",
                                       {"charge.policy.ask"}, {"events:receive"});
    const std::string at = FormatRFC3339UTC(clock::Now() - std::chrono::minutes(5));
    ASSERT_TRUE((*database)->Exec(Context(),
                                  "INSERT INTO plugin_stalls (plugin_id, version, event_type, overruns, window_s, "
                                  "limit_ms, stalled_at) VALUES ('com.example.tax-de', '1.0.0', 'tax.rate.ask', 3, 60, "
                                  "2000, ?), ('com.example.fees', '1.0.0', 'charge.policy.ask', 3, 0, 2000, ?)",
                                  at, at));
    (*database)->Close();
  }
  for (const char* id : {"com.example.tax-de", "com.example.fees"}) {
    auto dir = std::filesystem::path(tmp.path()) / "data" / "plugins" / id / "1.0.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.wasm", std::ios::binary) << module;
  }

  browsertest::RunScriptOnProgram(tmp.path(), "stopped_plugin.js");
  if (HasFatalFailure()) return;

  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  EXPECT_EQ((*database)->QueryRow(ctx, "SELECT group_concat(plugin_id) FROM plugin_stalls").Get<std::string>().value_or(""),
            "com.example.fees")
      << "the retried one's stop is gone, the other's stays";
  EXPECT_EQ((*database)
                ->QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'plugin_retry' AND entity_id = "
                                "'com.example.tax-de' AND actor_id <> ''")
                .Get<int64_t>()
                .value_or(-1),
            1);
}

}  // namespace stopped_plugin_flow
}  // namespace cv
