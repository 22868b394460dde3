// Sign-in sessions, found and ended by the hash of their token.
#include "internal/identity/auth_repo.h"

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"

namespace cv::identity {

namespace {

// SQLite's datetime('now') form, "2026-12-13 20:15:00", read as UTC: the
// same fields as RFC 3339 with a blank for the "T" and no zone.
std::optional<Time> parseSQLiteUTC(std::string_view s) {
  // The length is tested first, so s[10] is in range. Only the length and the blank are checked
  // here; wrong digits or dates are left for ParseRFC3339 to refuse.
  if (s.size() != 19 || s[10] != ' ') return std::nullopt;
  std::string rfc(s);
  rfc[10] = 'T';
  rfc += 'Z';
  auto t = ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return t->time;
}

}  // namespace

// Returns the id of the new row. The caller passes the token's hash, and the expiry is stored as
// RFC 3339 text in UTC, the form LookupSession parses and PurgeDeadSessions compares.
Result<std::string> AuthRepo::InsertSession(const Context& ctx, db::Querier& q, std::string_view token_hash,
                                            std::string_view user_id, Time expires_at) const {
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "insert session"));
  if (auto r = q.Exec(ctx, "INSERT INTO sessions (id, token_hash, user_id, expires_at) VALUES (?, ?, ?, ?)", *id,
                      token_hash, user_id, FormatRFC3339UTC(expires_at));
      !r) {
    return Fail(Wrap(r.error(), "insert session"));
  }
  return *id;
}

Result<std::optional<SessionRow>> AuthRepo::LookupSession(const Context& ctx, db::Querier& q,
                                                          std::string_view token_hash) const {
  // Joining the user means that switching an account off hides its sessions at once, with no
  // change to their rows. A session not yet touched reports its creation time as last seen.
  auto rows = q.Query(ctx,
                      "SELECT s.id, u.id, u.username, u.display_name, u.role, s.expires_at, "
                      "COALESCE(s.last_seen_at, s.created_at) "
                      "FROM sessions s JOIN users u ON u.id = s.user_id "
                      "WHERE s.token_hash = ? AND s.revoked_at IS NULL AND u.is_active = 1",
                      token_hash);
  if (!rows) return Fail(Wrap(rows.error(), "lookup session"));
  // No row and a failed read both end Next, and only Err tells them apart: the first is an empty
  // result, the second an error.
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "lookup session"));
    return std::nullopt;
  }
  SessionRow s;
  std::string expires, last_seen;
  if (auto st = rows->Scan(s.SessionID, s.UserID, s.Username, s.DisplayName, s.Role, expires, last_seen); !st) {
    return Fail(Wrap(st.error(), "lookup session"));
  }
  auto exp = ParseRFC3339(expires);
  // An expiry that cannot be read is an error, so such a session is never handed out as valid.
  if (!exp) return Fail(Wrap(Errorf("cannot parse {} as RFC 3339", Quote(expires)), "parse session expiry"));
  if (clock::Now() > exp->time) return std::nullopt;
  s.ExpiresAt = exp->time;
  // TouchSession writes RFC 3339, but the value may also be in SQLite's own form, so both are
  // tried. If neither fits, LastSeenAt is left as it was and the lookup still succeeds.
  if (auto t = ParseRFC3339(last_seen)) {
    s.LastSeenAt = t->time;
  } else if (auto u = parseSQLiteUTC(last_seen)) {
    s.LastSeenAt = *u;
  }
  return std::optional<SessionRow>(std::move(s));
}

// An unknown or revoked token matches no row, and that still counts as success.
Status AuthRepo::TouchSession(const Context& ctx, db::Querier& q, std::string_view token_hash) const {
  if (auto r = q.Exec(ctx, "UPDATE sessions SET last_seen_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
                      FormatRFC3339UTC(clock::Now()), token_hash);
      !r) {
    return Fail(Wrap(r.error(), "touch session"));
  }
  return Ok();
}

// The row is only marked, and PurgeDeadSessions deletes it later. A second call keeps the first
// revocation time and succeeds as well.
Status AuthRepo::RevokeSession(const Context& ctx, db::Querier& q, std::string_view token_hash) const {
  if (auto r =
          q.Exec(ctx, "UPDATE sessions SET revoked_at = datetime('now') WHERE token_hash = ? AND revoked_at IS NULL",
                 token_hash);
      !r) {
    return Fail(Wrap(r.error(), "revoke session"));
  }
  return Ok();
}

// Users are picked by the role they have at the time of the call; someone already moved to another
// role is not reached through the old one. These are two statements, so pass a transaction if
// sessions and proofs must go together: otherwise a failure in the second leaves the sessions
// revoked and the proofs in place.
Status AuthRepo::RevokeRoleSessions(const Context& ctx, db::Querier& q, std::string_view role) const {
  if (auto r = q.Exec(ctx,
                      "UPDATE sessions SET revoked_at = datetime('now') WHERE revoked_at IS NULL AND user_id IN "
                      "(SELECT id FROM users WHERE role = ?)",
                      role);
      !r) {
    return Fail(Wrap(r.error(), "revoke role sessions"));
  }
  if (auto r = q.Exec(ctx, "DELETE FROM person_proofs WHERE user_id IN (SELECT id FROM users WHERE role = ?)", role);
      !r) {
    return Fail(Wrap(r.error(), "revoke role person proofs"));
  }
  return Ok();
}

// The same two steps for one user: sessions are marked as revoked, while person proofs are deleted
// outright. Here too only a transaction ties the steps together.
Status AuthRepo::RevokeUserSessions(const Context& ctx, db::Querier& q, std::string_view user_id) const {
  if (auto r = q.Exec(ctx, "UPDATE sessions SET revoked_at = datetime('now') WHERE user_id = ? AND revoked_at IS NULL",
                      user_id);
      !r) {
    return Fail(Wrap(r.error(), "revoke user sessions"));
  }
  if (auto r = q.Exec(ctx, "DELETE FROM person_proofs WHERE user_id = ?", user_id); !r) {
    return Fail(Wrap(r.error(), "revoke user person proofs"));
  }
  return Ok();
}

// The cutoff applies to expiry alone; a revoked session goes however recent it is. Expiries are
// compared as text, which is why the cutoff goes through the same formatter that InsertSession
// uses.
Status AuthRepo::PurgeDeadSessions(const Context& ctx, db::Querier& q, Time cutoff) const {
  if (auto r =
          q.Exec(ctx, "DELETE FROM sessions WHERE revoked_at IS NOT NULL OR expires_at < ?", FormatRFC3339UTC(cutoff));
      !r) {
    return Fail(Wrap(r.error(), "purge sessions"));
  }
  if (auto r = q.Exec(ctx, "DELETE FROM person_proofs WHERE expires_at < ?", FormatRFC3339UTC(cutoff)); !r) {
    return Fail(Wrap(r.error(), "purge person proofs"));
  }
  return Ok();
}

Status AuthRepo::InsertPersonProof(const Context& ctx, db::Querier& q, std::string_view token_hash,
                                   std::string_view user_id, std::string_view till_id, Time expires_at) const {
  // Each insert first clears out expired proofs of all users. If that fails, the new proof is not
  // stored.
  if (auto r = q.Exec(ctx, "DELETE FROM person_proofs WHERE expires_at < ?", FormatRFC3339UTC(clock::Now())); !r) {
    return Fail(Wrap(r.error(), "insert person proof: prune"));
  }
  if (auto r = q.Exec(ctx, "INSERT INTO person_proofs (token_hash, user_id, till_id, expires_at) VALUES (?, ?, ?, ?)",
                      token_hash, user_id, till_id, FormatRFC3339UTC(expires_at));
      !r) {
    return Fail(Wrap(r.error(), "insert person proof"));
  }
  return Ok();
}

Result<bool> AuthRepo::PersonProofHolds(const Context& ctx, db::Querier& q, std::string_view token_hash,
                                        std::string_view user_id, std::string_view till_id) const {
  // An empty value answers no before the database is asked.
  if (token_hash.empty() || user_id.empty() || till_id.empty()) return false;
  // One row must match token, user and till together, so a proof made at one till does not hold at
  // another. It must also expire later than now, and its user must still be active.
  auto n = q.QueryRow(ctx,
                      "SELECT COUNT(*) FROM person_proofs p JOIN users u ON u.id = p.user_id WHERE p.token_hash = ? "
                      "AND p.user_id = ? AND p.till_id = ? AND p.expires_at > ? AND u.is_active = 1",
                      token_hash, user_id, till_id, FormatRFC3339UTC(clock::Now()))
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "person proof"));
  return *n > 0;
}

}  // namespace cv::identity
