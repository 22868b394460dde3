// The status bar's report-archive warning on the real program, in a real
// browser, over two archived closes the cloud has refused.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace report_archive_chip_flow {

TEST(Browser, ReportArchiveChip) {
  testsupport::TempDir tmp("browser-report-archive-chip");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO report_archive (id, kind, period, content_json, created_at, z_number) VALUES "
       "('z1', 'eod', '2026-03-01', '{}', '2026-03-01 20:00:00', 1), "
       "('z2', 'eod', '2026-03-02', '{}', '2026-03-02 20:00:00', 2)",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('store.report_retention_mode', 'both'), "
       "('cloudsync.report_archive_refused_at', '2026-03-03T09:00:00Z')"});
  browsertest::RunScriptOnProgram(tmp.path(), "report_archive_chip.js");
}

}  // namespace report_archive_chip_flow
}  // namespace cv
