/*
 * Moves a pairing request through its states in one table: a row starts pending, becomes approved
 * with a token and a new expiry, and goes when it is consumed or swept after expiry, while a
 * denial deletes it or marks it denied, depending on its role. The caller passes the querier in,
 * so the caller decides which transaction a step belongs to. Conditions such as "still pending"
 * and "not expired" sit in the WHERE clause of the statement that makes the change, and the number
 * of affected rows tells whether it applied. Times are written and compared as text, so both sides
 * must come from the same formatter.
 */
#include "internal/fleet/pairing_repo.h"

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/secrets/keystore.h"

namespace cv::fleet {

const Error ErrPendingPairingNotFound("pending pairing not found or not pending");
const Error ErrApprovalKindChange("approval cannot change a request between a till and a card reader");

namespace {

// The order here must match the order of the fields in scanRow, because the scan goes by position;
// a new column has to be added to both.
constexpr std::string_view kColumns =
    "id, device_name, commitment, token, requested_at, expires_at, status, requested_role, served_pin, nonce, reveal";

// Checked before a write so that the caller gets an error naming the role, not a bare constraint
// failure from the database.
bool validRequestRole(std::string_view role) {
  return role == "additional" || role == "satellite" || role == kRoleCardReader;
}

Status scanRow(db::Rows& rows, PendingPairingRow& r) {
  return rows.Scan(r.ID, r.DeviceName, r.Commitment, r.Token, r.RequestedAt, r.ExpiresAt, r.Status, r.RequestedRole,
                   r.ServedPin, r.Nonce, r.Reveal);
}

// Takes the query's Result unopened, so callers can pass q.Query(...) straight in and a failed
// query is wrapped here with the same text as a failed read.
Result<std::vector<PendingPairingRow>> readRows(Result<db::Rows> rows, std::string_view what) {
  if (!rows) return Fail(Wrap(rows.error(), what));
  std::vector<PendingPairingRow> out;
  while (rows->Next()) {
    PendingPairingRow r;
    if (auto st = scanRow(*rows, r); !st) return Fail(Wrap(st.error(), "scan pending pairing"));
    out.push_back(std::move(r));
  }
  // Next() also returns false when reading breaks off, so without this check a partial list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), what));
  return out;
}

}  // namespace

// An empty function means the process clock; now_ is therefore callable in every method.
PairingRepo::PairingRepo(std::function<Time()> now)
    : now_(now ? std::move(now) : [] { return clock::Now(); }) {}

std::string PairingRepo::nowText() const { return FormatRFC3339UTC(now_()); }

Result<std::string> PairingRepo::CreatePendingRequest(const Context& ctx, db::Querier& q,
                                                      std::string_view device_name, std::string_view commitment,
                                                      std::chrono::seconds life) const {
  return CreatePendingRequestWithRole(ctx, q, device_name, commitment, "additional", "", life);
}

// The insert names no token and no reveal, so both keep the column defaults until ApproveWithRole
// and RecordReveal fill them. The id returned is what the device polls with.
Result<std::string> PairingRepo::CreatePendingRequestWithRole(const Context& ctx, db::Querier& q,
                                                              std::string_view device_name,
                                                              std::string_view commitment, std::string_view role,
                                                              std::string_view served_pin,
                                                              std::chrono::seconds life, std::string_view nonce) const {
  if (!validRequestRole(role)) return Fail(Errorf("create pending pairing: invalid role \"{}\"", role));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create pending pairing"));
  // The clock is read once so that both times stem from one instant: a request at 09:00:00 with a
  // life of 600 s expires at 09:10:00.
  Time now = now_();
  auto r = q.Exec(ctx,
                  "INSERT INTO pending_pairings (id, device_name, commitment, requested_at, expires_at, status, "
                  "requested_role, served_pin, nonce) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?)",
                  *id, device_name, commitment, FormatRFC3339UTC(now), FormatRFC3339UTC(now + life), role, served_pin,
                  nonce);
  if (!r) return Fail(Wrap(r.error(), "create pending pairing"));
  return *id;
}

Result<std::vector<PendingPairingRow>> PairingRepo::ListPending(const Context& ctx, db::Querier& q) const {
  std::string now = nowText();
  // Sweeps expired rows of any status, approved and denied ones too, after which even
  // GetByIDForPoll finds nothing. The comparison is strict, so a row expiring at this very second
  // stays. The query below has no expiry condition of its own and relies on this having run first.
  if (auto r = q.Exec(ctx, "DELETE FROM pending_pairings WHERE expires_at < ?", now); !r) {
    return Fail(Wrap(r.error(), "expire pending pairings"));
  }
  return readRows(q.Query(ctx, fmt::format("SELECT {} FROM pending_pairings WHERE status = 'pending' "
                                           "ORDER BY requested_at, id",
                                           kColumns)),
                  "list pending pairings");
}

Result<std::vector<PendingPairingRow>> PairingRepo::ListPendingReadOnly(const Context& ctx, db::Querier& q) const {
  // Nothing is deleted here, so the query itself must leave expired rows out. The id breaks ties
  // between requests of the same second and keeps the order stable.
  return readRows(q.Query(ctx,
                          fmt::format("SELECT {} FROM pending_pairings WHERE status = 'pending' AND expires_at >= ? "
                                      "ORDER BY requested_at, id",
                                      kColumns),
                          nowText()),
                  "list pending pairings (read-only)");
}

Result<int64_t> PairingRepo::CountPending(const Context& ctx, db::Querier& q) const {
  auto n = q.QueryRow(ctx, "SELECT count(*) FROM pending_pairings WHERE status = 'pending' AND expires_at >= ?",
                      nowText())
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count pending pairings"));
  return *n;
}

Result<bool> PairingRepo::RecordReveal(const Context& ctx, db::Querier& q, std::string_view id,
                                       std::string_view reveal) const {
  // The test for an empty reveal and the write are one statement, so of two reveals for a request
  // the later one changes no row and the first value stays. False does not say which condition
  // failed: unknown id, already revealed, no longer pending or expired.
  auto r = q.Exec(ctx,
                  "UPDATE pending_pairings SET reveal = ? WHERE id = ? AND reveal = '' AND status = 'pending' "
                  "AND expires_at >= ?",
                  reveal, id, nowText());
  if (!r) return Fail(Wrap(r.error(), "record pairing reveal"));
  return r->rows_affected > 0;
}

Result<PairingLookup> PairingRepo::GetByID(const Context& ctx, db::Querier& q, std::string_view id) const {
  auto rows = readRows(
      q.Query(ctx, fmt::format("SELECT {} FROM pending_pairings WHERE id = ? AND expires_at >= ?", kColumns), id,
              nowText()),
      "pending pairing by id");
  if (!rows) return Fail(rows.error());
  // No matching row is an answer with found unset, not an error; errors are kept for a failing
  // database.
  if (rows->empty()) return PairingLookup{};
  return PairingLookup{std::move(rows->front()), true, false};
}

Result<PairingLookup> PairingRepo::GetByIDForPoll(const Context& ctx, db::Querier& q, std::string_view id) const {
  auto rows = readRows(q.Query(ctx, fmt::format("SELECT {} FROM pending_pairings WHERE id = ?", kColumns), id),
                       "pending pairing by id (poll)");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return PairingLookup{};
  // The exact opposite of the "expires_at >= ?" used in the queries: a row expiring at 09:10:00 is
  // still live at 09:10:00 and expired at 09:10:01.
  bool expired = rows->front().ExpiresAt < nowText();
  return PairingLookup{std::move(rows->front()), true, expired};
}

Status PairingRepo::Approve(const Context& ctx, db::Querier& q, std::string_view id, std::string_view token,
                            std::chrono::seconds life) const {
  return ApproveWithRole(ctx, q, id, token, "", life);
}

// Does the approval in one conditional UPDATE, so a request can be approved only once, and works
// out the reason for a refusal afterwards.
Status PairingRepo::ApproveWithRole(const Context& ctx, db::Querier& q, std::string_view id, std::string_view token,
                                    std::string_view role, std::chrono::seconds life) const {
  if (!role.empty() && !validRequestRole(role)) {
    return Fail(Errorf("approve pending pairing: invalid role \"{}\"", role));
  }
  Time now = now_();
  // The last condition compares two truth values, so the old and new role must both be card
  // readers or both not. Satellite to additional gives 0 = 0 and passes; satellite to card_reader
  // gives 1 = 0 and changes nothing. The expiry is replaced, not extended: the token lives for the
  // given life from now, however little the request had left.
  auto r = q.Exec(ctx,
                  "UPDATE pending_pairings SET status = 'approved', token = ?1, expires_at = ?2, "
                  "requested_role = CASE WHEN ?3 = '' THEN requested_role ELSE ?3 END "
                  "WHERE id = ?4 AND status = 'pending' AND expires_at >= ?5 "
                  "AND (?3 = '' OR ((?3 = 'card_reader') = (requested_role = 'card_reader')))",
                  token, FormatRFC3339UTC(now + life), role, id, FormatRFC3339UTC(now));
  if (!r) return Fail(Wrap(r.error(), "approve pending pairing"));
  if (r->rows_affected > 0) return Ok();
  // No row changed. With a role given and the request still pending and unexpired, only the kind
  // condition can have stopped it; with an empty role that condition holds anyway, so the lookup
  // is skipped. If the lookup fails, the general error is returned.
  if (!role.empty()) {
    auto still = GetByID(ctx, q, id);
    if (still && still->found && still->row.Status == "pending") return Fail(ErrApprovalKindChange);
  }
  return Fail(ErrPendingPairingNotFound);
}

Result<bool> PairingRepo::Consume(const Context& ctx, db::Querier& q, std::string_view id) const {
  // The delete is itself the claim: of two callers with the same id only one sees a row go, so
  // there is no need to read the status first.
  auto r = q.Exec(ctx, "DELETE FROM pending_pairings WHERE id = ? AND status = 'approved' AND expires_at >= ?", id,
                  nowText());
  if (!r) return Fail(Wrap(r.error(), "consume pairing"));
  return r->rows_affected == 1;
}

Result<TokenRole> PairingRepo::RoleForToken(const Context& ctx, db::Querier& q, std::string_view token) const {
  // Approved rows may hold an empty token, so an empty argument must never reach the comparison;
  // the query leaves such rows out as well.
  if (token.empty()) return TokenRole{};
  // Compared here, in constant time, rather than by the query: the rows are few.
  auto rows = q.Query(ctx,
                      "SELECT token, requested_role FROM pending_pairings WHERE status = 'approved' "
                      "AND expires_at >= ? AND token <> ''",
                      nowText());
  if (!rows) return Fail(Wrap(rows.error(), "pending pairing role by token"));
  TokenRole out;
  while (rows->Next()) {
    std::string stored, role;
    if (auto st = rows->Scan(stored, role); !st) return Fail(Wrap(st.error(), "pending pairing role by token"));
    // The first match is kept and the loop still reads to the end, so the error check below covers
    // the whole result.
    if (!out.found && secrets::EqualConstantTime(stored, token)) out = TokenRole{std::move(role), true};
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "pending pairing role by token"));
  return out;
}

Status PairingRepo::Deny(const Context& ctx, db::Querier& q, std::string_view id) const {
  // The reader's row stays so that its next poll can read the denial; clearing the token stops one
  // already approved from enrolling. The two statements exclude each other by role, so a row is
  // touched by one of them at most.
  auto r = q.Exec(ctx,
                  "UPDATE pending_pairings SET status = 'denied', token = '' "
                  "WHERE id = ? AND requested_role = 'card_reader' AND status IN ('pending', 'approved')",
                  id);
  if (!r) return Fail(Wrap(r.error(), "deny pending pairing"));
  // Removes the request whatever its status, so a till learns of the denial by its poll finding
  // nothing. An unknown id changes no row in either statement and still counts as success.
  r = q.Exec(ctx, "DELETE FROM pending_pairings WHERE id = ? AND requested_role <> 'card_reader'", id);
  if (!r) return Fail(Wrap(r.error(), "deny pending pairing"));
  return Ok();
}

}  // namespace cv::fleet
