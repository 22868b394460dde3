#include "internal/db/storage_error.h"

#include <gtest/gtest.h>

#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::db {
namespace {

TEST(IsStorageError, TellsTheStorageFromARefusedRow) {
  const Error disk = Error("disk I/O error").WithDetail(SQLiteError{10});
  auto fx = dbtest::FreshDB::MustMake();
  auto dup = fx->db().Exec(Context(), "INSERT INTO settings (key, value) VALUES ('store.currency', 'x')");
  ASSERT_FALSE(dup);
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

}  // namespace
}  // namespace cv::db
