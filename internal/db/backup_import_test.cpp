/*
 * Runs ImportBackupFile on real database files: the fixture makes a live till and a filled second
 * till, and the tests stream the second till's file in as bytes, in some cases edited with SQL
 * first. The outcome is judged in the backups folder beside the live database, by reopening the
 * kept file or by finding that a refusal left none. The second till has to be closed before its
 * bytes are taken, which SetUp does. The sweep needs no database and runs over small dummy files;
 * the last test calls StripCloudIdentityCopy directly.
 */
#include "internal/db/backup_import.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/schema_check.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/support/files.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The bytes and the read position sit behind shared pointers because a std::function may be
// copied: every copy then goes on from the same position instead of starting over.
ByteSource FromString(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto at = std::make_shared<size_t>(0);
  return [data, at](char* buf, size_t size) -> Result<size_t> {
    // Never reads past the end: 5000 bytes read through a 4096-byte buffer give 4096, then 904,
    // then 0, which ends the stream.
    size_t n = std::min(size, data->size() - *at);
    std::memcpy(buf, data->data() + *at, n);
    *at += n;
    return n;
  };
}

std::string Bytes(const std::string& path) { return testsupport::ReadFile(path); }

// Closes the connection before it returns, as callers take the file's raw bytes next. A failed
// ASSERT leaves only this helper, not the test that called it.
void Exec(const std::string& path, std::string_view sql) {
  auto d = openRaw(path);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Exec(Context(), sql)) << sql;
  (*d)->Close();
}

// A folder that does not exist counts as holding nothing, where directory_iterator would throw.
// The match is on the prefix alone, so side files of a staged upload are found too.
std::vector<std::string> Staged(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("upload-")) out.push_back(n);
  }
  return out;
}

// The live till, and a backup of another shop day to upload into it.
class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = dbtest::FreshDB::MustMake();
    other_ = dbtest::FreshDB::MustMake();
    Context ctx;
    auto& d = other_->db();
    ASSERT_TRUE(d.Exec(ctx, "UPDATE settings SET value = 'Corner Shop' WHERE key = 'store.name'"));
    for (auto kv : {"('marketplace.store_id', 'store-1')", "('marketplace.device_id', 'their-device')",
                    "('marketplace.token', 'sealed')", "('till_identity.id', 'x')", "('sync.bearer', 'b')"}) {
      ASSERT_TRUE(d.Exec(ctx, std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ") + kv));
    }
    // The two stored time forms are both present, and the parked sale is the newest of the three.
    // Counting it by mistake would show twice: 3 sales instead of 2, and 9 March instead of 2
    // March as the newest.
    ASSERT_TRUE(d.Exec(ctx, "INSERT INTO sales (id, receipt_no, status, subtotal, total, created_at) VALUES "
                            "('a', '1', 'completed', 100, 100, '2026-03-01 10:00:00'), "
                            "('b', '2', 'voided', 100, 100, '2026-03-02T11:30:00Z'), "
                            "('c', '3', 'parked', 100, 100, '2026-03-09 10:00:00')"));
    other_->Close();
  }
  // Has to name the same folder that BackupDir derives from the live database's path, or the
  // checks for leftovers would look in the wrong place and pass.
  std::string Backups() const { return live_->dir() + "/backups"; }

  std::unique_ptr<dbtest::FreshDB> live_, other_;
};

TEST_F(Import, AnAcceptedFileIsKeptMigratedAndWithoutTheOtherTillsIdentity) {
  std::string bytes = Bytes(other_->path());
  // The limit is exactly the file's size, the largest file still accepted. The spaces around the
  // store id check that they do not make it another shop.
  auto got = ImportBackupFile(live_->path(), FromString(bytes), static_cast<int64_t>(bytes.size()), " store-1 ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(IsUploadedBackupName(got->Name)) << got->Name;
  EXPECT_EQ(got->ShopName, "Corner Shop");
  EXPECT_EQ(got->Sales, 2);
  EXPECT_EQ(FormatRFC3339UTC(got->NewestSale), "2026-03-02T11:30:00Z");

  std::string kept = Backups() + "/" + got->Name;
  EXPECT_EQ(testsupport::FileMode(kept) & 0777, 0600);
  auto d = openBackupReadOnly(kept);
  ASSERT_TRUE(d) << d.error().message();
  Context ctx;
  // The ordered subquery fixes the order of the joined keys, so one string comparison shows every
  // identity key that is left.
  auto left = (*d)->QueryRow(ctx, "SELECT group_concat(key, ',') FROM (SELECT key FROM settings WHERE key LIKE "
                                  "'marketplace.%' OR key LIKE 'till_identity.%' OR key LIKE 'sync.bearer%' ORDER BY key)")
                  .Get<std::string>();
  (*d)->Close();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "marketplace.store_id") << "the shop's store id stays, the till's credentials go";
  EXPECT_THAT(Staged(Backups()), IsEmpty());
}

// The customers' full-text index is this build's own, but its pages came
// with the file: the import builds it again from the texts it holds, and a
// file whose index cannot be opened is refused.
TEST_F(Import, TheCustomersSearchIndexIsBuiltAgain) {
  dbtest::TempDir t;
  std::string p = t.Join("v.db");
  fs::copy_file(other_->path(), p);
  Exec(p, "INSERT INTO customers (id, name, phone) VALUES ('c1', 'Cleo Marsh', '0113 496 0555')");
  // Index pages for a text the file does not hold.
  Exec(p, "INSERT INTO customer_search (rowid, body) VALUES (99, 'zzz stray')");
  // Takes the text of row 99 away behind the index's back: the index pages still list its terms,
  // but no content row stands behind them.
  Exec(p, "DELETE FROM customer_search_content WHERE id = 99");
  std::string bytes = Bytes(p);
  auto got = ImportBackupFile(live_->path(), FromString(bytes), static_cast<int64_t>(bytes.size()), "store-1");
  ASSERT_TRUE(got) << got.error().message();
  auto d = Open(Backups() + "/" + got->Name);
  ASSERT_TRUE(d) << d.error().message();
  Context ctx;
  // An FTS5 command, written as an insert into the column named after the table; it fails when
  // index and content disagree.
  EXPECT_TRUE((*d)->Exec(ctx, "INSERT INTO customer_search (customer_search) VALUES ('integrity-check')"));
  // No match makes group_concat NULL, which COALESCE turns into an empty string; one match on
  // customer c1 gives "1". GLOB is case-sensitive, so finding "marsh" also shows that the indexed
  // body holds the name in lower case.
  for (auto [glob, want] : {std::pair{"*zzz*", ""}, std::pair{"*marsh*", "1"}}) {
    auto found = (*d)->QueryRow(ctx, "SELECT COALESCE(group_concat(r.customer_id = 'c1'), '') FROM customer_search s "
                                     "JOIN customer_search_rows r ON r.n = s.rowid WHERE s.body GLOB ?",
                                glob)
                     .Get<std::string>();
    ASSERT_TRUE(found) << glob << ": " << found.error();
    EXPECT_EQ(*found, want) << glob;
  }
  (*d)->Close();

  // Without its data rows the full-text table has no structure left to open, so this copy must be
  // refused, not rebuilt.
  Exec(p, "DELETE FROM customer_search_data");
  bytes = Bytes(p);
  auto refused = ImportBackupFile(live_->path(), FromString(bytes), static_cast<int64_t>(bytes.size()), "store-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNotABackup)) << refused.error();
}

TEST_F(Import, RefusalsLeaveNothingBehind) {
  std::string good = Bytes(other_->path());
  // Each edit is made on a fresh copy, so the variants do not add up and the fixture's own file
  // stays good for the later cases.
  auto variant = [&](std::string_view sql) {
    dbtest::TempDir t;
    std::string p = t.Join("v.db");
    fs::copy_file(other_->path(), p);
    Exec(p, sql);
    return Bytes(p);
  };
  std::string no_sales = variant("DROP TABLE sales");
  std::string newer = variant("INSERT INTO schema_migrations (version, name) VALUES (99999, '99999_future.sql')");
  std::string pre_baseline = variant("DROP TABLE schema_lineage");
  // A page of a table whose header is spoilt: only the integrity check
  // finds it.
  std::string damaged = good;
  ASSERT_GT(damaged.size(), 4u * 4096u);
  // Overwrites 16 bytes from offset 12288, the start of the fourth 4096-byte block; the size check
  // above keeps this inside the string.
  std::fill_n(damaged.begin() + 3 * 4096, 16, '\xff');
  struct Case {
    const char* name;
    std::string bytes;
    int64_t limit;
    const char* live_store;
    const Error& want;
    const char* text;
  };
  // The shop case works because SetUp gave the file store-1. In the cap case the limit is size -
  // 1, so reading limit + 1 bytes takes in the whole file and is just enough to tell that it is
  // too large.
  const Case cases[] = {
      {"empty", "", 1 << 20, "", ErrNotABackup, ""},
      {"15 bytes", "SQLite format 3", 1 << 20, "", ErrNotABackup, ""},
      {"text", std::string(4096, 't'), 1 << 20, "", ErrNotABackup, ""},
      {"no sales table", no_sales, 1 << 30, "", ErrNotABackup, "missing till tables"},
      {"newer ledger", newer, 1 << 30, "", ErrBackupTooNew, ""},
      {"before the baseline", pre_baseline, 1 << 30, "", ErrBackupTooOld, ""},
      {"a damaged page", damaged, 1 << 30, "", ErrNotABackup, "integrity check"},
      {"another shop", good, 1 << 30, "store-2", ErrBackupOtherShop, ""},
      {"one byte over the cap", good, static_cast<int64_t>(good.size()) - 1, "", ErrBackupTooLarge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ImportBackupFile(live_->path(), FromString(c.bytes), c.limit, c.live_store);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().message();
    EXPECT_THAT(got.error().message(), HasSubstr(c.text));
    EXPECT_THAT(Staged(Backups()), IsEmpty());
    // A second check beside the staged one: the listing takes only names starting "corvane-pos-",
    // so it would show a refused file that was kept, but not one still staged.
    auto list = ListBackups(live_->path());
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, IsEmpty());
  }
  // A shop without a store id, or a till without one, passes the shop check.
  EXPECT_TRUE(ImportBackupFile(live_->path(), FromString(good), 1 << 30, ""));
}

TEST_F(Import, UploadsOfOneSecondGetNumberedNames) {
  // With a running clock the three imports could fall into different seconds, and each would then
  // get the plain "-file" name.
  clock::ScopedPin pin(*ParseRFC3339("2026-03-14T21:05:00Z").transform([](auto p) { return p.time; }));
  std::string bytes = Bytes(other_->path());
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto got = ImportBackupFile(live_->path(), FromString(bytes), 1 << 30, "");
    ASSERT_TRUE(got) << got.error().message();
    names.push_back(got->Name);
  }
  EXPECT_THAT(names, ElementsAre("corvane-pos-20260314-210500-file.db", "corvane-pos-20260314-210500-file2.db",
                                 "corvane-pos-20260314-210500-file3.db"));
}

// The sweep runs at start, before any import: whatever the age of a staged
// upload, no import of this run is writing it.
TEST(SweepOrphanedUploads, DeletesEveryStagedUploadWithItsSideFilesAndNothingElse) {
  dbtest::TempDir dir;
  std::string db = dir.Join("corvane-pos.db");
  std::string backups = dir.Join("backups");
  fs::create_directories(backups);
  // Five names start with "upload-". The -wal and -journal files have no main file beside them, so
  // they must go on their own account.
  for (const char* name : {"upload-fresh.part", "upload-empty.part", "upload-old.part-wal", "upload-old.part-journal",
                           "upload-imaged.part.image", "corvane-pos-20260101-000000.db", "corvane-pos-20260101-000000-file.db", "pre-restore-x.db"}) {
    std::ofstream(backups + "/" + name) << (std::string_view(name) == "upload-empty.part" ? "" : "x");
  }
  auto n = SweepOrphanedUploads(db);
  ASSERT_TRUE(n);
  // Side files count here, unlike in SweepUnfinishedBackups, which counts only the main files it
  // removes.
  EXPECT_EQ(*n, 5);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups)) left.push_back(e.path().filename().string());
  // Directory order is unspecified. After sorting, "-file.db" comes before ".db" because '-' sorts
  // below '.'.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("corvane-pos-20260101-000000-file.db", "corvane-pos-20260101-000000.db",
                                "pre-restore-x.db"));
}

TEST_F(Import, StripCloudIdentityCopyNeverOverwrites) {
  std::string dst = live_->dir() + "/copy.db";
  ASSERT_TRUE(StripCloudIdentityCopy(other_->path(), dst));
  auto d = openBackupReadOnly(dst);
  ASSERT_TRUE(d);
  auto n = (*d)->QueryRow(Context(), "SELECT COUNT(*) FROM settings WHERE key IN ('marketplace.device_id', "
                                     "'marketplace.token', 'till_identity.id', 'sync.bearer')")
               .Get<int64_t>();
  (*d)->Close();
  // A failed query becomes -1, so it cannot pass for a count of zero.
  EXPECT_EQ(n.value_or(-1), 0);
  EXPECT_EQ(testsupport::FileMode(dst) & 0777, 0600);

  std::ofstream(live_->dir() + "/taken.db") << "keep me";
  EXPECT_FALSE(StripCloudIdentityCopy(other_->path(), live_->dir() + "/taken.db"));
  // Clearing up after a failure must spare a file that stood at the destination before the call.
  EXPECT_EQ(Bytes(live_->dir() + "/taken.db"), "keep me");
}

}  // namespace
}  // namespace cv::db
