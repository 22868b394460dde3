// The recovery site in a real browser against the real program whose
// database update failed.
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace recovery_flow {

TEST(Browser, RecoverySiteAfterAFailedUpdate) {
  testsupport::TempDir tmp("browser-recovery");
  std::string data = tmp.path() + "/data";
  {
    auto d = db::Open(data + "/corvane-pos.db");
    ASSERT_TRUE(d) << d.error().message();
    Context ctx;
    ASSERT_TRUE((*d)->Exec(ctx,
                           "INSERT INTO sales (id, receipt_no, subtotal, total, tender_type, created_at, local_date) "
                           "VALUES ('s1', '=R-0001', 1250, 1250, 'cash', datetime('now'), date('now', 'localtime'))"));
    // An applied update that no longer matches its record: the boot stops at the migrations.
    ASSERT_TRUE((*d)->Exec(ctx, "UPDATE schema_migrations SET checksum = 'x' WHERE version = 1"));
  }
  std::string addr = "127.0.0.1:" + std::to_string(e2e::FreeLoopbackPort());
  e2e::Process till(e2e::PosBinary(),
                    {.env = {{"CV_DATA_DIR", data}, {"CV_LISTEN_ADDR", addr}, {"CV_OPEN_BROWSER", "0"}},
                     .cwd = tmp.path()});
  ASSERT_TRUE(till.WaitForOutput("serving recovery screen on", testsupport::kHangLimit)) << till.Output();
  auto [status, output] = browsertest::RunScriptAt("http://" + addr, "recovery.js");
  EXPECT_EQ(status, 0) << output;
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

}  // namespace recovery_flow
}  // namespace cv
