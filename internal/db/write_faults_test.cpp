#include "internal/db/write_faults.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::db {
namespace {

int64_t RowCount(Querier& q, std::string_view sql) {
  auto n = q.QueryRow(Context(), sql).Get<int64_t>();
  EXPECT_TRUE(n) << n.error();
  return n.value_or(-1);
}

// Three writes in one transaction, between reads, one of them stepping
// through two rows it returns.
Status ThreeWrites(DB& d) {
  return WithTx(Context(), d, [](Tx& tx) -> Status {
    if (auto r = tx.Exec(Context(), "INSERT INTO settings (key, value) VALUES ('a', '1')"); !r) return Fail(r.error());
    if (auto n = tx.QueryRow(Context(), "SELECT COUNT(*) FROM settings").Get<int64_t>(); !n) return Fail(n.error());
    auto st = tx.Prepare(Context(), "INSERT INTO settings (key, value) VALUES ('b', '2'), ('c', '3') RETURNING key");
    if (!st) return Fail(st.error());
    for (int rows = 0;; ++rows) {
      auto more = st->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
    }
    if (auto r = tx.Exec(Context(), "UPDATE settings SET value = 'x' WHERE key = 'a'"); !r) return Fail(r.error());
    return Ok();
  });
}

TEST(WriteFault, FailsTheChosenWriteOrTheCommitAndNothingElse) {
  struct Case {
    const char* name;
    int n;  // the write that fails; 0: the commit's sync
    int primary;
    uint64_t writes;
  } cases[] = {
      {"the first write", 1, kIOErr, 1},
      {"a write that returns rows, at its first step", 2, kIOErr, 2},
      {"the last write", 3, kIOErr, 3},
      {"the commit's sync", 0, kIOErr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = dbtest::FreshDB::MustMake();
    Status st = Ok();
    {
      auto fault = c.n ? WriteFault::NthWrite(c.n) : WriteFault::CommitSync();
      st = ThreeWrites(fx->db());
      EXPECT_TRUE(fault.Hit());
      EXPECT_EQ(fault.Writes(), c.writes);
    }
    ASSERT_FALSE(st);
    ASSERT_NE(AsSQLite(st.error()), nullptr) << st.error().message();
    EXPECT_EQ(AsSQLite(st.error())->primary(), c.primary) << st.error().message();
    EXPECT_EQ(RowCount(fx->db(), "SELECT COUNT(*) FROM settings WHERE key IN ('a', 'b', 'c')"), 0)
        << "the transaction is rolled back";
    // Disarmed with its scope: the same work goes through.
    ASSERT_TRUE(ThreeWrites(fx->db()));
    EXPECT_EQ(RowCount(fx->db(), "SELECT COUNT(*) FROM settings WHERE key IN ('a', 'b', 'c')"), 3);
  }

  // A write outside a transaction commits itself: its sync fails with it.
  {
    auto fx = dbtest::FreshDB::MustMake();
    auto fault = WriteFault::CommitSync();
    auto alone = fx->db().Exec(Context(), "INSERT INTO settings (key, value) VALUES ('alone', '1')");
    ASSERT_FALSE(alone);
    ASSERT_NE(AsSQLite(alone.error()), nullptr);
    EXPECT_EQ(AsSQLite(alone.error())->extended_code, 1034) << "SQLITE_IOERR_FSYNC";
    EXPECT_TRUE(fault.Hit());
    EXPECT_EQ(RowCount(fx->db(), "SELECT COUNT(*) FROM settings WHERE key = 'alone'"), 0);
  }

  // Beyond the last write nothing fails, and the count says how many there were.
  auto fx = dbtest::FreshDB::MustMake();
  auto fault = WriteFault::NthWrite(4);
  auto clean = ThreeWrites(fx->db());
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_FALSE(fault.Hit());
  EXPECT_EQ(fault.Writes(), 3u);
}

}  // namespace
}  // namespace cv::db
