/*
 * Checks the savepoint helper against a database with a settings table, through the rows left
 * after commit and through the errors it returns. Put writes one row inside a transaction and Keys
 * counts rows afterwards, so a kept or undone write shows as 1 or 0.
 */
#include "internal/db/savepoint.h"

#include <gtest/gtest.h>

#include "internal/dbtest/fresh_db.h"

namespace cv::db {
namespace {

Status Put(Tx& tx, std::string_view key) {
  auto r = tx.Exec(Context(), "INSERT INTO settings (key, value) VALUES (?, 'v')", key);
  if (!r) return Fail(r.error());
  return Ok();
}

// A failed query counts as -1, which no expected 0 or 1 can match.
int64_t Keys(DB& d, std::string_view like) {
  return d.QueryRow(Context(), "SELECT COUNT(*) FROM settings WHERE key LIKE ?", like).Get<int64_t>().value_or(-1);
}

TEST(WithSavepoint, UndoesOnlyTheFailedPartOfTheTransaction) {
  auto fx = dbtest::FreshDB::MustMake();
  const Error refused("refused");
  ASSERT_TRUE(WithTx(Context(), fx->db(), [&](Tx& tx) -> Status {
    if (auto s = Put(tx, "sp.outer"); !s) return s;
    auto inner = WithSavepoint(Context(), tx, "one_row", [&]() -> Status {
      if (auto s = Put(tx, "sp.inner"); !s) return s;
      return Fail(refused);
    });
    // The failure stops here and is not returned, so the transaction goes on to a second savepoint
    // and commits sp.outer.
    EXPECT_TRUE(!inner && inner.error().SameAs(refused)) << "the function's own error comes back";
    return WithSavepoint(Context(), tx, "kept", [&] { return Put(tx, "sp.kept"); });
  }));
  EXPECT_EQ(Keys(fx->db(), "sp.outer"), 1);
  EXPECT_EQ(Keys(fx->db(), "sp.inner"), 0);
  EXPECT_EQ(Keys(fx->db(), "sp.kept"), 1);
}

TEST(WithSavepoint, OwnFailuresCarryTheFixedValue) {
  auto fx = dbtest::FreshDB::MustMake();
  auto tx = fx->db().Begin(Context());
  ASSERT_TRUE(tx);
  bool ran = false;
  // The last name has 33 characters (26 letters, an underscore, 6 letters), one over the limit.
  for (const char* name : {"", "Upper", "has-dash", "x; DROP TABLE settings", "abcdefghijklmnopqrstuvwxyz_abcdef"}) {
    auto st = WithSavepoint(Context(), *tx, name, [&] {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(Is(st.error(), ErrSavepointFailed)) << name;
    EXPECT_EQ(st.error().message(), "savepoint failed: bad name");
  }
  EXPECT_FALSE(ran);
  // A savepoint that cannot be released after the work (the work ended the
  // transaction underneath it).
  auto st = WithSavepoint(Context(), *tx, "gone", [&]() -> Status {
    // The work uses up the savepoint itself yet reports success, so the helper's own RELEASE finds
    // no such name.
    if (auto r = tx->Exec(Context(), "RELEASE gone"); !r) return Fail(r.error());
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSavepointFailed));
  EXPECT_TRUE(st.error().message().starts_with("savepoint failed: release: ")) << st.error();
}

}  // namespace
}  // namespace cv::db
