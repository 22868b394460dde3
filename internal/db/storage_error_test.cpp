/*
 * Runs the two checks over tables of errors, one taken from a real refused insert and the others
 * built by hand from SQLite codes, errno values and sentinels.
 */
#include "internal/db/storage_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/oserror.h"

#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::db {
namespace {

TEST(IsStorageError, TellsTheStorageFromARefusedRow) {
  const Error disk = Error("disk I/O error").WithDetail(SQLiteError{10});
  auto fx = dbtest::FreshDB::MustMake();
  // Has to be refused as a duplicate, so it relies on a fresh database already holding this key.
  auto dup = fx->db().Exec(Context(), "INSERT INTO settings (key, value) VALUES ('store.currency', 'x')");
  ASSERT_FALSE(dup);
  // The sentinel is a cause under another message and the case wraps that again, so it must be
  // found below the top.
  Error sp = Errorw("savepoint failed: bad name", {ErrSavepointFailed});
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"unique violation", Wrap(dup.error(), "insert"), false},
      {"busy", Error("database is locked").WithDetail(SQLiteError{5}), true},
      {"i/o", Wrap(disk, "get"), true},
      {"bad connection wrapped twice", Wrap(Wrap(ErrBadConn, "a"), "b"), true},
      {"finished transaction", Wrap(ErrTxDone, "commit"), true},
      {"closed handle", ErrConnDone, true},
      {"savepoint failure", Wrap(sp, "apply"), true},
      {"no rows", ErrNoRows, false},
      {"another origin", Error("json: unexpected end"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStorageError(c.err), c.want) << c.name;
}

// In the second row code 5 comes before code 13, so the answer depends on walking all the causes.
// The i/o row's code is 10 + 768 = 778, whose low byte is 10, not 13.
TEST(IsNoSpace, OnlyAFullDiskOrQuota) {
  const Error full = Error("database or disk is full").WithDetail(SQLiteError{13});
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"sqlite full, wrapped", Wrap(Wrap(full, "commit tx"), "insert sale"), true},
      {"a full disk behind another sqlite error", Errorw("copy", {Error("busy").WithDetail(SQLiteError{5}), full}), true},
      {"no space left on the device", Wrap(OSError("write", "/d/x", ENOSPC), "vacuum into"), true},
      {"quota", OSError("create", "/d/x", EDQUOT), true},
      {"i/o", Error("disk I/O error").WithDetail(SQLiteError{10 | (3 << 8)}), false},
      {"permission", OSError("create", "/d/x", EACCES), false},
      {"busy", Error("database is locked").WithDetail(SQLiteError{5}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNoSpace(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace cv::db
