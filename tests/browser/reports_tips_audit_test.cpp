// The audit trail and the tips and pool tabs of the real program in a real
// browser, over a database that already holds a few audit rows.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace reports_tips_audit_flow {

using namespace std::chrono_literals;

// Fills a new database with audit rows and the records behind two of them, then starts the program
// on that folder and runs the browser script against it. The handle closes with the inner block,
// before the program opens the same file. At the end the program must also stop in order when
// signalled.
TEST(Browser, AuditTrailAndWorkerPayouts) {
  testsupport::TempDir tmp("browser-audit");
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    // Ids don't follow time: a4 is the oldest row and a6 the newest, while a1 and a2 share the
    // entity z-41.
    ASSERT_TRUE((*database)->Exec(
        ctx,
        "INSERT INTO audit_log (id, entity_type, entity_id, action, data_json, created_at) VALUES "
        "('a1', 'report', 'z-41', 'eod_generated', '{\"z_number\":41}', '2026-03-02T22:00:00Z'), "
        "('a2', 'report', 'z-41', 'eod_reprinted', '{\"z_number\":41}', '2026-03-03T08:15:00Z'), "
        "('a3', 'shift', 'sh-7', 'open', '{\"opening_cash\":10000}', '2026-03-03T08:00:00Z'), "
        "('a4', 'settings', '-', 'store_name_changed', '{}', '2026-03-01T09:00:00Z'), "
        "('a5', 'sale', 'f6f12964-f58e-4a1b-9c3d-0123456789ab', 'complete', '{}', '2026-03-03T09:00:00Z'), "
        "('a6', 'inventory', 'mv-1', 'receive', '{\"quantity\":24}', '2026-03-03T09:05:00Z')"));
    // What two of those rows are about: a sale and a delivery of an item.
    for (const char* sql :
         {"INSERT INTO items (id, sku, name, base_price, is_active) VALUES ('01a2c8ad-2740', 'COLA', 'Cola 330ml', 120, 1)",
          "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES "
          "('f6f12964-f58e-4a1b-9c3d-0123456789ab', 'R-0042', 120, 120)",
          "INSERT INTO stock_movements (id, item_id, location_id, type, quantity) VALUES "
          "('mv-1', '01a2c8ad-2740', 'loc_main', 'receive', 24)"}) {
      // The item goes in before the movement that names it; the sale's id equals a5's entity_id,
      // and mv-1 is a6's.
      ASSERT_TRUE((*database)->Exec(ctx, sql)) << sql;
    }
  }
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"}},
                                       .cwd = tmp.path()});
  // Port 0 lets the system pick a free port, so the address is known only once the program is
  // listening.
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();

  auto [status, output] = browsertest::RunScriptAt(url, "reports_tips_audit.js");
  // Not fatal, so a failed script still reaches the shutdown below.
  EXPECT_EQ(status, 0) << output;

  till.Signal(SIGTERM);
  // Zero means the program handled the signal and exited by itself within the limit.
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

}  // namespace reports_tips_audit_flow
}  // namespace cv
