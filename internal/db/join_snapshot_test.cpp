/*
 * Checks the redacted database copy made for a joining till, and the sweep that removes abandoned
 * copies. The redaction tests fill the live store, call RedactedJoinSnapshot, open the resulting
 * file read-only and compare its tables with expected text; several then look at the live store
 * again to show that only the copy was altered. Each copy is closed before cleanup deletes its
 * file. The failure test makes the redaction abort inside the copy and expects no file to remain,
 * and the sweep test works on plain files with set ages and a pinned clock.
 */
#include "internal/db/join_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/db/backups.h"
#include "internal/dbtest/store_test.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;

class JoinSnapshotTest : public dbtest::StoreTest {
 protected:
  // A main till with paired tills, its cloud identity, card readers, sales
  // mirror bookkeeping, restore state, its copies of its backups and a session.
  void mainTill() {
    // The settings are upserted, so the fixture works whether or not the store already holds some
    // of these keys.
    for (std::string_view sql : {
             "INSERT INTO tills (id, name, bearer_hash, bearer_prev_hash) VALUES ('t2', 'Till 2', 'h2', 'p2'), "
             "('t3', 'Till 3', 'h3', NULL)",
             "INSERT INTO card_readers (id, name, method_key, plugin_id, reader_ref, source) VALUES "
             "('r1', 'Phone', 'card', 'pay', 'rd_1', 'paired'), ('r2', 'Counter', 'card', 'pay', 'tmr_2', 'manual')",
             "INSERT INTO card_reader_credentials (reader_id, bearer_hash) VALUES ('r1', 'rh')",
             "INSERT INTO mirror_state VALUES ('epoch', 'e1')",
             "INSERT INTO sales_mirror_log (seq, op, ref_id) VALUES (1, 'sale', 's1')",
             "INSERT INTO sales_mirror_acks VALUES ('t2', 'e1', 1, '2026-01-01T00:00:00Z')",
             "INSERT INTO mirror_sale_arrivals (id, completed_at) VALUES ('s1', '2026-01-01T00:00:00Z')",
             "INSERT INTO settings (key, value) VALUES ('marketplace.device_id', 'dev'), ('marketplace.token', 'tok'), "
             "('till_identity.cloud_id', 'c'), ('restore.floor', '9'), ('sync.bearer', 'leftover'), "
             "('marketplace.store_id', 'shop-1'), ('store.name', 'Corner Shop'), "
             "('backup.offsite.last_success_at', '2026-01-01T19:37:00Z'), ('backup.offsite.key_in_cloud', 'on'), "
             "('backup.last_copied_at', '2026-01-01T19:37:00Z'), ('backup.copy_reminder_since', '2026-01-01T00:00:00Z'), "
             "('backup.retention_days', '30') "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             "INSERT INTO sessions (id, token_hash, user_id, expires_at) VALUES ('s', 'th', 'system', '2099-01-01T00:00:00Z')",
         }) {
      Exec(sql);
    }
  }
  // What the redaction looks at, as one text per table.
  static std::string contents(db::DB& d) {
    Context ctx;
    // NULL, which group_concat gives over no rows, reads as an empty string, so an emptied table
    // leaves its section blank.
    auto one = [&](std::string_view sql) {
      std::optional<std::string> v;
      // A row it cannot read leaves the value as set, which the check after it catches.
      (void)d.QueryRow(ctx, sql).Scan(v);
      return v.value_or("");
    };
    // The sections are joined by '|' in a fixed order, and the inner ORDER BY keeps each list
    // stable. COALESCE matters for the hashes: joining a NULL with || makes the whole entry NULL,
    // and group_concat would silently drop that till. The four mirror counts are run together, so
    // "0000" means that all four tables are empty.
    return one("SELECT group_concat(id || ':' || COALESCE(bearer_hash, '-') || ':' || COALESCE(bearer_prev_hash, '-')) "
               "FROM (SELECT * FROM tills ORDER BY id)") +
           "|" + one("SELECT group_concat(id || ':' || source) FROM (SELECT * FROM card_readers ORDER BY id)") + "|" +
           one("SELECT COUNT(*) FROM card_reader_credentials") + "|" +
           one("SELECT (SELECT COUNT(*) FROM mirror_state) || (SELECT COUNT(*) FROM sales_mirror_log) || "
               "(SELECT COUNT(*) FROM sales_mirror_acks) || (SELECT COUNT(*) FROM mirror_sale_arrivals)") +
           "|" +
           one("SELECT group_concat(key) FROM (SELECT key FROM settings WHERE key LIKE 'marketplace.%' OR key LIKE "
               "'till_identity.%' OR key LIKE 'restore.%' OR key LIKE 'backup.%' OR key IN ('sync.bearer', 'store.name') "
               "ORDER BY key)") +
           "|" + one("SELECT COUNT(*) FROM sessions");
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fx_->dir() + "/backups")) {
      // Matching on the prefix alone also catches "-wal" and "-shm" files, so an empty result
      // means that the side files went too.
      if (e.path().filename().string().starts_with("join-snapshot-")) out.push_back(e.path().string());
    }
    return out;
  }
};

TEST_F(JoinSnapshotTest, TheCopyLeavesTheMainTillsOwnBehind) {
  mainTill();
  std::string live = contents(DB());
  // Without a main till id the renaming step returns at once, and for_satellite stays false, so
  // staff PIN hashes are not touched here.
  auto snap = RedactedJoinSnapshot(DB(), fx_->path());
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(fs::path(snap->path).filename().string().starts_with("join-snapshot-"));
  struct stat st {};
  ASSERT_EQ(::stat(snap->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto copy = openBackupReadOnly(snap->path);
    ASSERT_TRUE(copy) << copy.error();
    // Of the marketplace keys only store_id survives, and of the backup keys only retention_days;
    // restore.floor, sync.bearer and the cloud id are gone. Reader r1 goes because it was paired,
    // r2 stays because it was added by hand. The final 1 is the session, which the redaction
    // leaves in place.
    EXPECT_EQ(contents(**copy),
              "t2:-:-,t3:-:-|r2:manual|0|0000|backup.retention_days,marketplace.store_id,store.name|1")
        << "the shop's backup setting stays; this till's copies of its backups are its own";
    (*copy)->Close();
  }
  EXPECT_EQ(contents(DB()), live) << "the live database is unchanged";
  // The join copy still exists at this point, so a count of one also shows that it is not listed
  // as a backup.
  EXPECT_EQ(ListBackups(fx_->path()).value().size(), 1u) << "one more own backup";

  snap->cleanup();
  EXPECT_TRUE(leftovers().empty());
}

// The main till's own rows carry no till id; a till starting from the copy
// would take them as its own and count them in its books.
TEST_F(JoinSnapshotTest, TheMainTillsOwnRowsCarryItsIdInTheCopy) {
  Exec("INSERT INTO registers (id, name) VALUES ('reg-front', 'Front')");
  // Covers each outcome of COALESCE(NULLIF(register_id, ''), ?): own-plain has no register and
  // takes main-1, own-front takes reg-front, and of-t2 already names a till, so the WHERE clause
  // passes it by.
  Exec("INSERT INTO sales (id, receipt_no, status, till_id, register_id, subtotal, total, created_at) VALUES "
       "('own-plain', 'R1', 'completed', '', NULL, 100, 100, '2026-01-01T10:00:00Z'), "
       "('own-front', 'R2', 'completed', '', 'reg-front', 100, 100, '2026-01-01T10:01:00Z'), "
       "('of-t2', 'T2-1', 'completed', 't2', NULL, 100, 100, '2026-01-01T10:02:00Z')");
  // Here the missing till id is NULL rather than the empty string used for the sales; the renaming
  // must treat both as the main till's own.
  Exec("INSERT INTO no_sale_events (id, created_at, till_id) VALUES ('n-own', '2026-01-01T10:00:00Z', NULL), "
       "('n-t2', '2026-01-01T10:00:00Z', 't2')");
  // The renaming writes to the mirror's log, so the log count of 0 below depends on the
  // bookkeeping being cleared after the renaming, not before it.
  Exec("INSERT INTO settings (key, value) VALUES ('sales_mirror.enabled', '1') "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  // Guards the check below: were the queue empty from the start, finding it empty in the copy
  // would prove nothing.
  ASSERT_GT(Count("SELECT COUNT(*) FROM sync_push_outbox"), 0);
  auto snap = RedactedJoinSnapshot(DB(), fx_->path(), "main-1");
  ASSERT_TRUE(snap) << snap.error();
  auto copy = openBackupReadOnly(snap->path);
  ASSERT_TRUE(copy) << copy.error();
  // A query that fails reads as "?", which no expected text equals, so an error cannot pass for an
  // empty result.
  auto text = [&](std::string_view sql) { return (*copy)->QueryRow({}, sql).Get<std::string>().value_or("?"); };
  EXPECT_EQ(text("SELECT group_concat(id || '=' || till_id) FROM (SELECT * FROM sales ORDER BY id)"),
            "of-t2=t2,own-front=reg-front,own-plain=main-1");
  EXPECT_EQ(text("SELECT group_concat(id || '=' || till_id) FROM (SELECT * FROM no_sale_events ORDER BY id)"),
            "n-own=main-1,n-t2=t2");
  EXPECT_EQ(text("SELECT (SELECT COUNT(*) FROM sync_push_outbox) || '/' || (SELECT COUNT(*) FROM sales_mirror_log)"),
            "0/0");
  (*copy)->Close();
  snap->cleanup();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE till_id = ''"), 2) << "the live books are unchanged";
}

// The holds of refunds and voids being made are the main till's to decide:
// a joining till's books would keep them long after they ended there. A
// hold whose return is stored stays (the order of the sale's parts). The
// main till's owed releases, its hold numbers, the tills it waits for and
// its retired tills' bearer hashes are its own.
TEST_F(JoinSnapshotTest, TheCopyHoldsNoHoldInTheMakingAndNoOneElsesNumbers) {
  // A refund hold survives only if a sale with the same id is stored. That holds for 'done';
  // 'making' and 'own' have no such sale and go, whichever till they name.
  for (std::string_view sql : {
           "INSERT INTO sales (id, receipt_no, status, sale_type, till_id, subtotal, total, created_at) VALUES "
           "('s1', 'R1', 'completed', 'sale', 't2', 100, 100, '2026-01-01T10:00:00Z'), "
           "('done', 'R2', 'completed', 'return', 't2', 50, 50, '2026-01-01T10:05:00Z')",
           "INSERT INTO refund_holds (id, original_sale_id, till_id, method, total, lines, bands, created_at) VALUES "
           "('done', 's1', 't2', 'cash', 50, '[]', '[]', '2026-01-01T10:04:00Z'), "
           "('making', 's1', 't3', 'cash', 50, '[]', '[]', '2026-01-01T10:06:00Z'), "
           "('own', 's1', '', 'cash', 50, '[]', '[]', '2026-01-01T10:07:00Z')",
           "INSERT INTO void_holds (sale_id, till_id, created_at) VALUES ('s1', 't3', '2026-01-01T10:08:00Z')",
           "INSERT INTO refund_hold_releases (id, created_at, ask) VALUES ('r', '2026-01-01T10:09:00Z', 3)",
           "INSERT INTO hold_ask_seq (id, seq) VALUES (1, 4)",
           "INSERT INTO till_catch_up (till_id, name, cause, since) VALUES ('t3', 'Kiosk', 'restore', "
           "'2026-01-01T09:30:00Z')",
           "INSERT INTO retired_tills (id, name, bearer_hash, bearer_prev_hash, retired_at, why) VALUES "
           "('old', 'Bar', 'h', 'p', '2026-01-01T09:00:00Z', 'revoked')",
       }) {
    Exec(sql);
  }
  auto snap = RedactedJoinSnapshot(DB(), fx_->path());
  ASSERT_TRUE(snap) << snap.error();
  auto copy = openBackupReadOnly(snap->path);
  ASSERT_TRUE(copy) << copy.error();
  auto text = [&](std::string_view sql) { return (*copy)->QueryRow({}, sql).Get<std::string>().value_or("?"); };
  EXPECT_EQ(text("SELECT COALESCE(group_concat(id), '') FROM refund_holds"), "done");
  EXPECT_EQ(text("SELECT (SELECT COUNT(*) FROM void_holds) || '/' || (SELECT COUNT(*) FROM refund_hold_releases) || "
                 "'/' || (SELECT COUNT(*) FROM hold_ask_seq) || '/' || (SELECT COUNT(*) FROM till_catch_up)"),
            "0/0/0/0");
  EXPECT_EQ(text("SELECT name || ':' || COALESCE(bearer_hash, '-') || ':' || COALESCE(bearer_prev_hash, '-') FROM "
                 "retired_tills"),
            "Bar:-:-");
  (*copy)->Close();
  snap->cleanup();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_holds"), 3) << "the live books are unchanged";
}

TEST_F(JoinSnapshotTest, AFailedRedactionLeavesNoCopy) {
  mainTill();
  // The trigger is carried into the copy with the schema and aborts the redaction's first update
  // of tills. It fires per updated row, so it needs the tills that mainTill inserts. By then the
  // copy is on disk and open, which makes this the path that must close and delete it.
  Exec("CREATE TRIGGER refuse AFTER UPDATE OF bearer_hash ON tills BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto snap = RedactedJoinSnapshot(DB(), fx_->path());
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().message().starts_with("redact tills in join snapshot: ")) << snap.error();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(JoinSnapshotTest, WithoutTheCardReaderAndMirrorTables) {
  Exec("INSERT INTO tills (id, name, bearer_hash) VALUES ('t2', 'Till 2', 'h2')");
  auto snap = RedactedJoinSnapshot(DB(), fx_->path());
  ASSERT_TRUE(snap) << snap.error();
  auto copy = openBackupReadOnly(snap->path);
  // t2 started with a hash, so a count of 1 means that its row was kept and only the hash was
  // cleared.
  EXPECT_EQ((*copy)->QueryRow({}, "SELECT COUNT(*) FROM tills WHERE bearer_hash IS NULL").Get<int64_t>().value(), 1);
  (*copy)->Close();
  snap->cleanup();
}

TEST_F(JoinSnapshotTest, SweepRemovesCopiesFiveMinutesOld) {
  auto dir = BackupDir(fx_->path()).value();
  Time now = clock::Now();
  // Pinning the clock makes the ages exact, so the old copy sits right on the limit: the sweep
  // skips ages below five minutes, and 300 seconds is not below it.
  clock::ScopedPin pin(now);
  auto make = [&](std::string name, std::chrono::seconds age) {
    std::string p = dir + "/" + name;
    for (std::string f : {p, p + "-wal", p + "-shm"}) {
      std::ofstream(f) << "x";
      // last_write_time takes file_clock times, hence the conversion through system_clock. It has
      // to follow the write, which would otherwise set the modification time to the present.
      auto t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          (now - age).time_since_epoch()));
      fs::last_write_time(f, std::chrono::file_clock::from_sys(t));
    }
    return p;
  };
  std::string young = make("join-snapshot-young.db", std::chrono::seconds(4 * 60));
  std::string old = make("join-snapshot-old.db", std::chrono::seconds(5 * 60));
  // Far older than the limit but without the join prefix: age alone must never cost an ordinary
  // backup.
  std::string other = make("corvane-pos-20260101-000000.db", std::chrono::hours(10));
  // Three files are deleted, but the result counts copies, not their side files.
  EXPECT_EQ(SweepOrphanedJoinSnapshots(fx_->path()).value(), 1);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(young + "-wal"));
  for (std::string f : {old, old + "-wal", old + "-shm"}) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace cv::db
