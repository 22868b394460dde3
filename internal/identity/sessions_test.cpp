/*
 * Exercises the session side of AuthRepo against a database built anew for each test, mostly by
 * asking LookupSession which sessions it still finds. SetUp mirrors in the user "u" first, since a
 * session for an unknown user is refused by the foreign key. Tests about time pin the clock and
 * move it by hand; the others use expiries in 2100 to stay clear of the real clock. States the
 * repository's methods do not produce, such as unreadable times, are written with plain SQL.
 */
#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/identity/auth_repo.h"
#include "tests/support/times.h"

namespace cv::identity {
namespace {

using testsupport::At;

class AuthSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fields run id, username, display name, role, PIN hash, active flag. The flag must be
    // true, or no lookup would find the user's sessions.
    ASSERT_TRUE(repo_.MirrorUser(ctx_, fx_->db(), {"u", "ana", "Ana", "manager", "pbkdf2$x", true}));
  }
  // Keeps three outcomes apart: a text value, SQL NULL as nullopt, and "(no row)" when the query
  // yields nothing or fails. The column name is formatted into the SQL because a name cannot be a
  // bound parameter; the hash is bound.
  std::optional<std::string> Column(std::string_view column, std::string_view hash) {
    return fx_->db()
        .QueryRow(ctx_, fmt::format("SELECT {} FROM sessions WHERE token_hash = ?", column), hash)
        .Get<std::optional<std::string>>()
        .value_or(std::string("(no row)"));
  }
  bool Live(std::string_view hash) { return repo_.LookupSession(ctx_, fx_->db(), hash).value().has_value(); }
  // A failed count gives -1, which no real count can equal.
  int64_t Rows() { return fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM sessions").Get<int64_t>().value_or(-1); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  // Declared after fx_ because its initializer uses the database; members are built in declaration
  // order.
  AuthRepo repo_{fx_->db()};
};

TEST_F(AuthSessions, ASessionLivesUntilItsExpiryToTheWholeSecond) {
  clock::ScopedPin pin(At("2026-12-13T08:15:00Z"));
  // The .7 matters: the stored expiry becomes 20:15:00, so the session ends 0.7 seconds before the
  // time asked for.
  auto id = repo_.InsertSession(ctx_, fx_->db(), "h1", "u", At("2026-12-13T20:15:00.7Z"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(Column("expires_at", "h1"), "2026-12-13T20:15:00Z") << "the fraction is cut, not rounded";

  auto s = repo_.LookupSession(ctx_, fx_->db(), "h1");
  ASSERT_TRUE(s && *s) << "found";
  EXPECT_EQ((*s)->SessionID, *id);
  EXPECT_EQ((*s)->UserID, "u");
  EXPECT_EQ((*s)->Username, "ana");
  EXPECT_EQ((*s)->DisplayName, "Ana");
  EXPECT_EQ((*s)->Role, "manager");
  EXPECT_EQ((*s)->ExpiresAt, At("2026-12-13T20:15:00Z"));

  // The expiry itself is still inside the session's life: 20:15:00 finds it, and half a second
  // later it is gone.
  pin.Set(At("2026-12-13T20:15:00Z"));
  EXPECT_TRUE(Live("h1")) << "at exactly its expiry";
  pin.Set(At("2026-12-13T20:15:00.5Z"));
  EXPECT_FALSE(Live("h1")) << "past it, though the asked-for expiry was later";
  EXPECT_EQ(Rows(), 1) << "the row stays until purged";
}

TEST_F(AuthSessions, LastSeenIsTheCreationUntilTheFirstTouch) {
  clock::ScopedPin pin(At("2026-12-13T20:00:00Z"));
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "h1", "u", At("2026-12-14T08:00:00Z")));
  // The stored creation time is moved away from the pinned 20:00:00, so the value read back can
  // only come from the column. The form with a space and no zone must be readable too.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sessions SET created_at = '2026-12-13 20:15:07' WHERE token_hash = 'h1'"));
  EXPECT_EQ(repo_.LookupSession(ctx_, fx_->db(), "h1").value()->LastSeenAt, At("2026-12-13T20:15:07Z"))
      << "read as UTC";

  // The touch also drops the fraction: 21:30:05.9 is stored as 21:30:05.
  pin.Set(At("2026-12-13T21:30:05.9Z"));
  ASSERT_TRUE(repo_.TouchSession(ctx_, fx_->db(), "h1"));
  EXPECT_EQ(Column("last_seen_at", "h1"), "2026-12-13T21:30:05Z");
  EXPECT_EQ(repo_.LookupSession(ctx_, fx_->db(), "h1").value()->LastSeenAt, At("2026-12-13T21:30:05Z"));

  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sessions SET last_seen_at = 'yesterday' WHERE token_hash = 'h1'"));
  auto s = repo_.LookupSession(ctx_, fx_->db(), "h1");
  ASSERT_TRUE(s && *s) << "an unreadable last-seen time does not lose the session";
  EXPECT_EQ((*s)->LastSeenAt, Time{});
  EXPECT_TRUE(repo_.TouchSession(ctx_, fx_->db(), "unknown")) << "no row is no error";
}

TEST_F(AuthSessions, ARevokedSessionIsNeverFoundAgain) {
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "h1", "u", At("2100-01-01T00:00:00Z")));
  ASSERT_TRUE(repo_.RevokeSession(ctx_, fx_->db(), "h1"));
  EXPECT_FALSE(Live("h1"));
  // A time far in the past makes an overwrite visible: if the second revocation wrote again, 2001
  // would give way to the current time.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sessions SET revoked_at = '2001-01-01 00:00:00'"));
  ASSERT_TRUE(repo_.RevokeSession(ctx_, fx_->db(), "h1"));
  EXPECT_EQ(Column("revoked_at", "h1"), "2001-01-01 00:00:00") << "the first revocation's time stays";
  ASSERT_TRUE(repo_.TouchSession(ctx_, fx_->db(), "h1"));
  EXPECT_EQ(Column("last_seen_at", "h1"), std::nullopt) << "a revoked session is not touched";
}

TEST_F(AuthSessions, RevokingAUsersSessionsLeavesOthersAlone) {
  ASSERT_TRUE(repo_.MirrorUser(ctx_, fx_->db(), {"v", "bo", "Bo", "cashier", "pbkdf2$y", true}));
  for (const char* h : {"u1", "u2"})
    ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), h, "u", At("2100-01-01T00:00:00Z")));
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "v1", "v", At("2100-01-01T00:00:00Z")));
  ASSERT_TRUE(repo_.RevokeUserSessions(ctx_, fx_->db(), "u"));
  EXPECT_FALSE(Live("u1"));
  EXPECT_FALSE(Live("u2"));
  EXPECT_TRUE(Live("v1"));
  // The same call through a transaction instead of the database, since the method takes either as
  // its querier.
  ASSERT_TRUE(db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) { return repo_.RevokeUserSessions(ctx_, tx, "v"); }));
  EXPECT_FALSE(Live("v1"));
}

// The join on the user: a switched-off account hides its sessions, however
// it was switched off.
TEST_F(AuthSessions, AnInactiveUserHasNoLiveSession) {
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "h1", "u", At("2100-01-01T00:00:00Z")));
  // Plain SQL rather than SetUserActive, which would also revoke the session; then it could not
  // come back below, and the test would not show that the lookup itself checks the flag.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE users SET is_active = 0 WHERE id = 'u'"));
  EXPECT_FALSE(Live("h1"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE users SET is_active = 1 WHERE id = 'u'"));
  EXPECT_TRUE(Live("h1"));
}

TEST_F(AuthSessions, PurgeDropsRevokedAndLongExpiredSessions) {
  // With the clock at 20 December and the cutoff at 13 December, a session that expired on the
  // 19th is dead but kept, while one that expired a second before the 13th is dropped. A revoked
  // session goes although its expiry lies in 2027.
  clock::ScopedPin pin(At("2026-12-20T12:00:00Z"));
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "revoked-future", "u", At("2027-01-01T00:00:00Z")));
  ASSERT_TRUE(repo_.RevokeSession(ctx_, fx_->db(), "revoked-future"));
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "expired-after-cutoff", "u", At("2026-12-19T00:00:00Z")));
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "expired-before-cutoff", "u", At("2026-12-12T23:59:59Z")));
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "live", "u", At("2026-12-21T00:00:00Z")));
  ASSERT_TRUE(repo_.PurgeDeadSessions(ctx_, fx_->db(), At("2026-12-13T00:00:00Z")));
  std::vector<std::string> left;
  // Sorted so that the comparison does not depend on the order in which rows are stored.
  auto rows = fx_->db().Query(ctx_, "SELECT token_hash FROM sessions ORDER BY token_hash");
  ASSERT_TRUE(rows);
  while (rows->Next()) left.push_back(std::string(rows->stmt().Text(0)));
  EXPECT_EQ(left, (std::vector<std::string>{"expired-after-cutoff", "live"}));
}

TEST_F(AuthSessions, Failures) {
  ASSERT_TRUE(repo_.InsertSession(ctx_, fx_->db(), "h1", "u", At("2100-01-01T00:00:00Z")));
  auto dup = repo_.InsertSession(ctx_, fx_->db(), "h1", "u", At("2100-01-01T00:00:00Z"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("insert session: UNIQUE constraint failed")) << dup.error();
  auto ghost = repo_.InsertSession(ctx_, fx_->db(), "h2", "ghost", At("2100-01-01T00:00:00Z"));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "insert session: FOREIGN KEY constraint failed");

  // The space-separated form is accepted for created_at but not for the expiry. Unlike a bad
  // last-seen time, a bad expiry fails the whole lookup.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sessions SET expires_at = '2100-01-01 00:00:00' WHERE token_hash = 'h1'"));
  auto bad = repo_.LookupSession(ctx_, fx_->db(), "h1");
  ASSERT_FALSE(bad) << "an expiry that cannot be read is an error, not a missing session";
  EXPECT_TRUE(bad.error().message().starts_with("parse session expiry: ")) << bad.error();
  EXPECT_EQ(repo_.LookupSession(ctx_, fx_->db(), "unknown").value(), std::nullopt);

  // Closing comes last, as nothing after it can use this fixture's database.
  fx_->db().Close();
  auto closed = repo_.LookupSession(ctx_, fx_->db(), "h1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("lookup session: ")) << closed.error();
}

}  // namespace
}  // namespace cv::identity
