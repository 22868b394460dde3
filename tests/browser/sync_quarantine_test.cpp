// The main till's sync chip and its quarantine page on the real program, in
// a real browser.
#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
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
       "VALUES ('q1', 'till-bar', 's1', 'BAR-000017', 'unknown voucher on top-up replay', '{}', '" + now + "')",
       // A voucher Bar spent while it was cut off from this till: 250 of
       // the 900 its sale took were no longer on it.
       "INSERT INTO sales (id, receipt_no, status, till_id, subtotal, total) VALUES ('s2', 'BAR-000021', 'completed', "
       "'till-bar', 900, 900)",
       "INSERT INTO vouchers (id, holder_label, original_amount, balance, status, created_at) VALUES ('GV-4411', "
       "'Sam Okafor', 1000, 0, 'redeemed', '" + late + "')",
       "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) VALUES ('t1', 'GV-4411', "
       "'s2', 'redemption', 900, '" + now + "'), ('shortfall:s2:GV-4411', 'GV-4411', 's2', 'adjustment', 250, '" + now +
           "')"});
  browsertest::RunScriptOnProgram(tmp.path(), "sync_quarantine.js");
}

// A refund and a void Bar held on this till 20 and 25 minutes ago and never
// finished: the chip, the quarantine page's list and a manager ending one.
TEST(Browser, StuckHoldsOnTheQuarantinePage) {
  testsupport::TempDir tmp("browser-stuck-holds");
  const std::string now = FormatRFC3339UTC(clock::Now());
  const std::string refund_at = FormatRFC3339UTC(clock::Now() - std::chrono::minutes(20));
  const std::string void_at = FormatRFC3339UTC(clock::Now() - std::chrono::minutes(25));
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO tills (id, name, bearer_hash, role, last_seen_at) VALUES ('till-bar', 'Bar', 'h1', 'additional', '" +
           now + "')",
       "INSERT INTO sales (id, receipt_no, status, till_id, subtotal, total) VALUES ('s3', '000000042', 'completed', "
       "'till-bar', 500, 500), ('s4', '000000043', 'completed', 'till-bar', 1250, 1250)",
       "INSERT INTO refund_holds (id, original_sale_id, till_id, method, total, lines, bands, created_at) VALUES "
       "('bar-ret', 's3', 'till-bar', 'card', 250, '[]', '[]', '" + refund_at + "')",
       "INSERT INTO void_holds (sale_id, till_id, created_at) VALUES ('s4', 'till-bar', '" + void_at + "')"});
  browsertest::RunScriptOnProgram(tmp.path(), "stuck_holds.js");
}

// A till that follows a main till, two of its sales not yet pushed: the
// chip while the main till answers, then after it went silent.
TEST(Browser, SyncChipOfAnAdditionalTill) {
  testsupport::TempDir tmp("browser-sync-follower");
  browsertest::SeedSaleItems(tmp.path());
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"},
                                               {"CV_LAN_DISCOVERY", "false"}},
                                       .cwd = tmp.path()});
  const std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto step = [&](const char* name) {
    auto [status, output] = browsertest::RunScriptAt(url, "sync_chip_follower.js", {name});
    EXPECT_EQ(status, 0) << name << ": " << output;
  };
  step("setup");
  auto db = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(db) << db.error().message();
  Context ctx;
  auto contact = [&](std::chrono::minutes ago) {
    // A main till that never answers: the last contact alone says how the link stands.
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.last_contact_at', ?)",
                            FormatRFC3339UTC(clock::Now() - ago)));
  };
  ASSERT_TRUE((*db)->Exec(ctx, "INSERT OR REPLACE INTO settings (key, value) VALUES ('sync.primary_url', "
                               "'http://127.0.0.1:9'), ('sync.till_id', 'till-bar'), ('sync.till_name', 'Bar')"));
  // A paired till keeps its bearer in a file of its own.
  testsupport::WriteTextFile(tmp.path() + "/data/secrets/sync-bearer", "bar-bearer");
  ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO sales (id, receipt_no, status, till_id, subtotal, total) VALUES "
                               "('q1', 'B-1', 'completed', '', 350, 350), ('q2', 'B-2', 'completed', '', 350, 350)"));
  contact(std::chrono::minutes(-60));  // an hour ahead: it stays linked through the step
  step("linked");
  contact(std::chrono::minutes(10));
  step("stopped");
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

}  // namespace sync_quarantine_flow
}  // namespace cv
