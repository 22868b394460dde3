// The main till's sync chip and its quarantine page on the real program, in
// a real browser.
#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace sync_quarantine_flow {

TEST(Browser, SyncChipAndQuarantine) {
  testsupport::TempDir tmp("browser-sync-quarantine");
  const std::string now = FormatRFC3339UTC(clock::Now());
  const std::string late = FormatRFC3339UTC(clock::Now() - std::chrono::minutes(3));
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO tills (id, name, bearer_hash, role, last_seen_at) VALUES ('till-bar', 'Bar', 'h1', 'additional', '" +
           now + "'), ('till-k', 'Kitchen', 'h2', 'additional', '" + late + "')",
       "INSERT INTO sync_journal_quarantine (id, till_id, sale_id, receipt_no, reason, payload_json, quarantined_at) "
       "VALUES ('q1', 'till-bar', 's1', 'BAR-000017', 'unknown voucher on top-up replay', '{}', '" + now + "')"});
  browsertest::RunScriptOnProgram(tmp.path(), "sync_quarantine.js");
}

}  // namespace sync_quarantine_flow
}  // namespace cv
