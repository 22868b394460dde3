/*
 * Reads and writes the main till's roster, its retired tills, their former ids and their bearer
 * hashes. A call from a till goes through TillByBearerHashAt, which finds the row by hash, moves
 * the bearer pair on and says whether a rotation is due; RotateBearer then stores the new hash and
 * keeps the presented one as previous. Tills that leave by RetireTill or DropRosterCopy are copied
 * to retired_tills before their rows go, and RecordFormerIDs later links a new id to the old ones.
 * The state is in the tables alone. Methods that run several statements without a TxScope are
 * atomic only if the caller's querier is in a transaction.
 */
#include "internal/fleet/tills_repo.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <optional>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/secrets/keystore.h"

namespace cv::fleet {

namespace {

// Counted from the first use of the new bearer, not from the rotation: with a first use at
// 10:00:00 the previous one is refused from 10:10:00 on.
constexpr std::chrono::seconds kGraceWindow{600};
// Thirty days, used twice: as the age past which a bearer is due for rotation, and as the limit on
// how long a previous bearer is accepted while its successor stays unused. Changing it moves both.
constexpr std::chrono::seconds kRotateAfter{30 * 24 * 3600};
// A busy till calls many times a second; its last-seen time needs no finer
// grain than this, and every write of it moves the roster's generation.
constexpr std::chrono::seconds kSeenGrain{10};

Error wrap(const Error& e, std::string_view what) { return Wrap(e, what); }

// An exact comparison, so "Satellite" fails, and so does "main".
bool validRole(std::string_view role) { return role == kRoleAdditional || role == kRoleSatellite; }

// Unicode simple case folding, code point by code point; invalid bytes stay as they are.
std::u32string folded(std::string_view s) {
  std::u32string out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // Moves i past at least one byte even on bad input, so the loop ends; an ill-formed sequence
    // gives a negative c.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    // Ill-formed input becomes U+FFFD, so names that differ just in such bytes can fold alike.
    // Simple folding maps one code point to one, so a sharp s does not match "ss".
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

// A stored time; one that does not parse counts as the zero instant.
Time parsedOrZero(const std::optional<std::string>& s) {
  // An absent time ends up like an unreadable one. As an issue time the zero instant makes a
  // rotation due, and as an expiry it counts as already passed.
  if (!s) return Time{};
  auto p = ParseRFC3339(*s);
  return p ? p->time : Time{};
}

}  // namespace

bool SameTillName(std::string_view a, std::string_view b) {
  return folded(TrimUnicodeSpace(a)) == folded(TrimUnicodeSpace(b));
}

// There is no salt, so one bearer gives the same digits each time; that is what lets
// TillByBearerHashAt find the row with a plain SQL equality.
std::string BearerHash(std::string_view bearer) { return SHA256Hex(bearer); }

Result<RoleLookup> TillsRepo::RoleByID(const Context& ctx, db::Querier& q, std::string_view till_id) const {
  std::string role;
  auto st = q.QueryRow(ctx, "SELECT role FROM tills WHERE id = ?", till_id).Scan(role);
  if (!st) {
    // An unknown id is an answer, with found false, not an error.
    if (Is(st.error(), db::ErrNoRows)) return RoleLookup{};
    return Fail(wrap(st.error(), "till role"));
  }
  return RoleLookup{std::move(role), true};
}

Result<RoleLookup> TillsRepo::SetRole(const Context& ctx, db::Querier& q, std::string_view till_id,
                                      std::string_view role) const {
  if (!validRole(role)) return Fail(Errorf("set till role: invalid role \"{}\"", role));
  auto fail = [](const Error& e) { return Fail(wrap(e, "set till role")); };
  // The read and the write share one transaction, so the role answered is the one this call
  // replaced, not one changed in between by another writer.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return fail(tx.error());
  std::string current;
  auto st = tx->QueryRow(ctx, "SELECT role FROM tills WHERE id = ?", till_id).Scan(current);
  if (!st) {
    // Leaves without a commit; nothing has been written by then.
    if (Is(st.error(), db::ErrNoRows)) return RoleLookup{};
    return fail(st.error());
  }
  if (current != role) {
    if (auto r = tx->Exec(ctx, "UPDATE tills SET role = ? WHERE id = ?", role, till_id); !r) return fail(r.error());
  }
  if (auto c = tx->Commit(); !c) return fail(c.error());
  return RoleLookup{std::move(current), true};
}

Result<bool> TillsRepo::UpdateName(const Context& ctx, db::Querier& q, std::string_view till_id,
                                   std::string_view name) const {
  // IS NOT also holds when the stored name is NULL, where <> would yield NULL and skip the row.
  // The answer is false both for an unknown id and for a name that is already the same.
  auto r = q.Exec(ctx, "UPDATE tills SET name = ? WHERE id = ? AND name IS NOT ?", name, till_id, name);
  if (!r) return Fail(wrap(r.error(), "update till name"));
  return r->rows_affected > 0;
}

Result<std::vector<TillRow>> TillsRepo::ListTills(const Context& ctx, db::Querier& q) const {
  // The id settles the order of tills enrolled in the same second, so the list does not change
  // between calls.
  auto rows = q.Query(ctx,
                      "SELECT id, name, enrolled_at, COALESCE(last_seen_at, ''), role FROM tills "
                      "ORDER BY enrolled_at DESC, id");
  if (!rows) return Fail(wrap(rows.error(), "list tills"));
  std::vector<TillRow> out;
  while (rows->Next()) {
    TillRow t;
    if (auto st = rows->Scan(t.ID, t.Name, t.EnrolledAt, t.LastSeenAt, t.Role); !st) {
      return Fail(wrap(st.error(), "scan till"));
    }
    out.push_back(std::move(t));
  }
  // Next answers false at the end of the rows and on a failure alike; without this check a broken
  // read would pass for a shorter roster.
  if (auto st = rows->Err(); !st) return Fail(wrap(st.error(), "list tills"));
  return out;
}

Result<bool> TillsRepo::NameTakenExcept(const Context& ctx, db::Querier& q, std::string_view name,
                                        std::string_view skip_id) const {
  auto rows = q.Query(ctx, "SELECT id, name FROM tills");
  if (!rows) return Fail(wrap(rows.error(), "till name taken"));
  // Folded once, and compared in C++ because SQLite's NOCASE covers ASCII letters only. It must
  // stay the same comparison as SameTillName.
  std::u32string want = folded(TrimUnicodeSpace(name));
  while (rows->Next()) {
    std::string id, stored;
    if (auto st = rows->Scan(id, stored); !st) return Fail(wrap(st.error(), "scan till name"));
    // Lets a till keep, or re-case, the name it already has.
    if (!skip_id.empty() && id == skip_id) continue;
    if (folded(TrimUnicodeSpace(stored)) == want) return true;
  }
  if (auto st = rows->Err(); !st) return Fail(wrap(st.error(), "till name taken"));
  return false;
}

Status TillsRepo::MarkTLSPinned(const Context& ctx, db::Querier& q, std::string_view till_id) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO till_tls_pinned (till_id, pinned_at) VALUES (?, ?) ON CONFLICT(till_id) DO NOTHING",
                  till_id, FormatRFC3339UTC(clock::Now()));
  if (!r) return Fail(wrap(r.error(), "mark till tls pinned"));
  return Ok();
}

// The limit counts the ids handed to the insert in this call. Blank ids and the till's own do not
// use up a place, while one already recorded does; rows from earlier calls are not counted. With 2
// blanks among 70 distinct ids, the first 64 of the other 68 are stored.
Status TillsRepo::RecordFormerIDs(const Context& ctx, db::Querier& q, std::string_view till_id,
                                 const std::vector<std::string>& former) const {
  size_t taken = 0;
  for (const std::string& id : former) {
    if (taken == kMaxFormerTillIDs) break;
    if (id.empty() || id == till_id) continue;
    auto r = q.Exec(ctx, "INSERT INTO till_former_ids (till_id, former_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                    till_id, id);
    if (!r) return Fail(wrap(r.error(), "record former till ids"));
    ++taken;
  }
  return Ok();
}

Result<bool> TillsRepo::AllTillsTLSPinned(const Context& ctx, db::Querier& q) const {
  int64_t tills = 0, unpinned = 0;
  // The left join keeps tills without a pin row, with a NULL p.till_id, and the sum counts them:
  // three tills with two pins give 3 and 1. Over no rows SUM is NULL, hence the COALESCE.
  auto st = q.QueryRow(ctx,
                       "SELECT COUNT(*), COALESCE(SUM(CASE WHEN p.till_id IS NULL THEN 1 ELSE 0 END), 0) "
                       "FROM tills t LEFT JOIN till_tls_pinned p ON p.till_id = t.id")
                .Scan(tills, unpinned);
  if (!st) return Fail(wrap(st.error(), "all tills tls pinned"));
  // An empty roster has no unpinned till either, so the count is needed to keep it from passing.
  return tills > 0 && unpinned == 0;
}

Status TillsRepo::TouchLastSeen(const Context& ctx, db::Querier& q, std::string_view till_id) const {
  Time now = clock::Now();
  // Read first: a stamp younger than the grain needs no write, so frequent
  // peer requests do not queue on the one writer.
  std::optional<std::string> seen;
  auto st = q.QueryRow(ctx, "SELECT last_seen_at FROM tills WHERE id = ?", till_id).Scan(seen);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Ok();
    return Fail(wrap(st.error(), "touch till last seen"));
  }
  if (seen) {
    // At 10:00:25 a stamp of 10:00:16 is left alone and one of 10:00:15 is replaced. A stamp that
    // does not parse goes on to the update.
    auto t = ParseRFC3339(*seen);
    // A stamp from the future (a clock set back) is replaced.
    if (t && t->time <= now && now - t->time < kSeenGrain) return Ok();
  }
  // One canonical form (RFC 3339 UTC, whole seconds) on both sides.
  auto r = q.Exec(ctx,
                  "UPDATE tills SET last_seen_at = ?1 WHERE id = ?2 AND "
                  "(last_seen_at IS NULL OR last_seen_at <= ?3 OR last_seen_at > ?1)",
                  FormatRFC3339UTC(now), till_id, FormatRFC3339UTC(now - kSeenGrain));
  if (!r) return Fail(wrap(r.error(), "touch till last seen"));
  return Ok();
}

Result<std::string> TillsRepo::NameOnRecord(const Context& ctx, db::Querier& q, std::string_view till_id) const {
  std::optional<std::string> name;
  // The audit trail is consulted when the till has no row, or a NULL name in it. Entries with
  // malformed JSON or a name that is not text are screened out, because json_extract fails on
  // malformed JSON; rowid decides between entries of the same time.
  auto st = q.QueryRow(ctx,
                       "SELECT COALESCE((SELECT name FROM tills WHERE id = ?1), "
                       "(SELECT json_extract(data_json, '$.name') FROM audit_log "
                       "WHERE entity_type = 'till' AND entity_id = ?1 AND json_valid(data_json) "
                       "AND json_type(data_json, '$.name') = 'text' AND json_extract(data_json, '$.name') <> '' "
                       "ORDER BY created_at DESC, rowid DESC LIMIT 1))",
                       till_id)
                .Scan(name);
  if (!st) return Fail(wrap(st.error(), "till name on record"));
  return name.value_or("");
}

// Unlike RetireTill this leaves no retired row behind, so the id is not offered by Replaceable
// afterwards. Just the links this till recorded go; where another till names this id as a former
// one, that link stays.
Status TillsRepo::DeleteTill(const Context& ctx, db::Querier& q, std::string_view till_id) const {
  // An enrolment withdrawn never joined: the ids it proved stay the till's
  // that proved them.
  for (std::string_view sql : {"DELETE FROM tills WHERE id = ?", "DELETE FROM till_former_ids WHERE till_id = ?"}) {
    if (auto r = q.Exec(ctx, sql, till_id); !r) return Fail(wrap(r.error(), "delete till"));
  }
  return Ok();
}

Status TillsRepo::DropRosterCopy(const Context& ctx, db::Querier& q, std::string_view own_id) const {
  // Shared by the insert and the delete so that both pick the same rows. NULL and an empty hash
  // count alike, and a row with either hash set is not a copy.
  constexpr std::string_view kCopied = "COALESCE(bearer_hash, '') = '' AND COALESCE(bearer_prev_hash, '') = ''";
  // A till that follows this one again names the id that main till gave it;
  // a manager here says which of them it replaces.
  if (auto r = q.Exec(ctx,
                      fmt::format("INSERT INTO retired_tills (id, name, retired_at, why, receipt_prefix) SELECT id, "
                                  "name, ?, 'promoted', receipt_prefix FROM tills WHERE {} AND id <> ? ON CONFLICT "
                                  "(id) DO NOTHING",
                                  kCopied),
                      FormatRFC3339UTC(clock::Now()), own_id);
      !r) {
    return Fail(wrap(r.error(), "keep the copied roster as retired"));
  }
  // The own id is not spared here: that row leaves the roster too, but without a retired entry.
  if (auto r = q.Exec(ctx, fmt::format("DELETE FROM tills WHERE {}", kCopied)); !r) {
    return Fail(wrap(r.error(), "drop roster copy"));
  }
  return Ok();
}

Result<bool> TillsRepo::RetireTill(const Context& ctx, db::Querier& q, std::string_view till_id,
                                   std::string_view why) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(wrap(tx.error(), "retire till"));
  // Copy first, then delete, in one transaction, so a failure between them cannot lose the till or
  // leave it in both tables. Retiring an id again replaces the earlier entry, so its hashes are
  // those of the latest retirement.
  auto kept = tx->Exec(ctx,
                       "INSERT INTO retired_tills (id, name, bearer_hash, bearer_prev_hash, retired_at, why, "
                       "receipt_prefix) SELECT id, name, bearer_hash, bearer_prev_hash, ?, ?, receipt_prefix FROM tills "
                       "WHERE id = ? ON CONFLICT (id) DO UPDATE SET name = excluded.name, bearer_hash = "
                       "excluded.bearer_hash, bearer_prev_hash = excluded.bearer_prev_hash, retired_at = "
                       "excluded.retired_at, why = excluded.why, receipt_prefix = excluded.receipt_prefix",
                       FormatRFC3339UTC(clock::Now()), why, till_id);
  if (!kept) return Fail(wrap(kept.error(), "retire till"));
  // An update on conflict counts as an affected row too, so zero means that no till has this id.
  // Nothing needs committing.
  if (kept->rows_affected == 0) return false;
  // Its former ids stay: the till that proves it was this one takes them.
  if (auto r = tx->Exec(ctx, "DELETE FROM tills WHERE id = ?", till_id); !r) return Fail(wrap(r.error(), "retire till"));
  if (auto st = tx->Commit(); !st) return Fail(wrap(st.error(), "retire till"));
  return true;
}

namespace {

// Takes the query's result whole, so its callers can pass the call straight in and leave a failed
// query to be wrapped here. The order of the scan must match kRetiredColumns.
Result<std::vector<RetiredTill>> scanRetired(Result<db::Rows> rows) {
  if (!rows) return Fail(wrap(rows.error(), "retired tills"));
  std::vector<RetiredTill> out;
  while (rows->Next()) {
    RetiredTill t;
    if (auto st = rows->Scan(t.ID, t.Name, t.BearerHash, t.BearerPrevHash, t.RetiredAt, t.Why); !st) {
      return Fail(wrap(st.error(), "scan retired till"));
    }
    out.push_back(std::move(t));
  }
  if (auto st = rows->Err(); !st) return Fail(wrap(st.error(), "retired tills"));
  return out;
}

// Ends after the table name so that callers can append their own WHERE. Promoted tills are stored
// without hashes, which read as empty text.
constexpr std::string_view kRetiredColumns =
    "SELECT id, name, COALESCE(bearer_hash, ''), COALESCE(bearer_prev_hash, ''), retired_at, why FROM retired_tills";

}  // namespace

Result<std::optional<RetiredTill>> TillsRepo::RetiredByID(const Context& ctx, db::Querier& q,
                                                          std::string_view till_id) const {
  auto found = scanRetired(q.Query(ctx, fmt::format("{} WHERE id = ?", kRetiredColumns), till_id));
  // scanRetired has already wrapped the error, so it is passed on as it is.
  if (!found) return Fail(found.error());
  if (found->empty()) return std::optional<RetiredTill>();
  return std::optional<RetiredTill>(std::move(found->front()));
}

Result<std::vector<RetiredTill>> TillsRepo::ListRetired(const Context& ctx, db::Querier& q) const {
  // Retired tills without a name are left out of this list, though RetiredByID still finds them.
  return scanRetired(q.Query(ctx, fmt::format("{} WHERE name <> '' ORDER BY retired_at DESC, id", kRetiredColumns)));
}

Result<std::vector<TillRow>> TillsRepo::Replaceable(const Context& ctx, db::Querier& q) const {
  // The limit sits in the inner select, so it cuts the retired tills alone: 3 tills on the roster
  // and 80 eligible retired ones give 53 rows. The CASE is NULL for retired rows, which leaves
  // them in order of retirement while roster rows go by name. A retired till is hidden as long as
  // a till on the roster records it as a former id; because of the join with tills, it shows again
  // once that till leaves.
  auto rows = q.Query(ctx,
                      "SELECT id, name FROM (SELECT id, name, 0 AS retired, enrolled_at AS at FROM tills UNION ALL "
                      "SELECT * FROM (SELECT r.id, r.name, 1, r.retired_at FROM retired_tills r WHERE r.name <> '' "
                      "AND NOT EXISTS (SELECT 1 FROM till_former_ids f JOIN tills t ON t.id = f.till_id WHERE "
                      "f.former_id = r.id) ORDER BY r.retired_at DESC, r.id LIMIT ?)) ORDER BY retired, "
                      "CASE WHEN retired = 0 THEN name END COLLATE NOCASE, at DESC, id",
                      static_cast<int64_t>(kMaxReplaceable));
  if (!rows) return Fail(wrap(rows.error(), "replaceable tills"));
  std::vector<TillRow> out;
  while (rows->Next()) {
    TillRow t;
    if (auto st = rows->Scan(t.ID, t.Name); !st) return Fail(wrap(st.error(), "scan replaceable till"));
    out.push_back(std::move(t));
  }
  if (auto st = rows->Err(); !st) return Fail(wrap(st.error(), "replaceable tills"));
  return out;
}

Result<BearerHashes> TillsRepo::BearerHashesByID(const Context& ctx, db::Querier& q, std::string_view till_id) const {
  BearerHashes out;
  auto st = q.QueryRow(ctx, "SELECT COALESCE(bearer_hash, ''), COALESCE(bearer_prev_hash, '') FROM tills WHERE id = ?",
                       till_id)
                .Scan(out.current, out.prev);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return BearerHashes{};
    return Fail(wrap(st.error(), "till bearer hashes"));
  }
  // Set even when both hashes are empty, as on a copied roster; ProofHashesByID answers not found
  // for such a row.
  out.found = true;
  return out;
}

Result<std::vector<std::string>> TillsRepo::FormerIDs(const Context& ctx, db::Querier& q,
                                                      std::string_view till_id) const {
  auto rows = q.Query(ctx, "SELECT former_id FROM till_former_ids WHERE till_id = ? ORDER BY former_id", till_id);
  if (!rows) return Fail(wrap(rows.error(), "former till ids"));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(wrap(st.error(), "scan former till id"));
    out.push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(wrap(st.error(), "former till ids"));
  return out;
}

Result<std::vector<TillRow>> TillsRepo::RosterTillsHolding(const Context& ctx, db::Querier& q,
                                                           std::string_view former_id) const {
  // RetireTill leaves a till's former ids in place, so the join with tills is what drops links
  // held by tills no longer on the roster. Several tills may record one former id, hence a list.
  return db::collectRows<TillRow>(ctx, q,
                                  "SELECT t.id, t.name FROM till_former_ids f JOIN tills t ON t.id = f.till_id WHERE "
                                  "f.former_id = ? ORDER BY t.enrolled_at DESC, t.id",
                                  {db::Value(former_id)}, "tills holding a former id", "scan till holding a former id",
                                  [](db::Rows& r, TillRow& t) { return r.Scan(t.ID, t.Name); });
}

namespace {

// The current bearer was just used: the first use starts the grace window of
// the previous one (a concurrent first use cannot move it again); a use at or
// after its end clears it.
Status settlePrevOnCurrentUse(const Context& ctx, db::Querier& q, std::string_view till_id,
                              const std::optional<std::string>& prev_expires_at, Time now) {
  // Starts as a success for the case where neither branch runs: a use inside the grace window
  // writes nothing. With a first use at 10:00 the end is set to 10:10, a use at 10:05 changes
  // nothing, and one at 10:10 clears the previous hash.
  Result<db::ExecResult> r = db::ExecResult{};
  if (!prev_expires_at) {
    r = q.Exec(ctx,
               "UPDATE tills SET bearer_prev_expires_at = ? WHERE id = ? AND bearer_prev_hash IS NOT NULL "
               "AND bearer_prev_expires_at IS NULL",
               FormatRFC3339UTC(now + kGraceWindow), till_id);
  } else if (now >= parsedOrZero(prev_expires_at)) {
    r = q.Exec(ctx, "UPDATE tills SET bearer_prev_hash = NULL, bearer_prev_expires_at = NULL WHERE id = ?", till_id);
  }
  if (!r) return Fail(wrap(r.error(), "settle previous bearer"));
  return Ok();
}

}  // namespace

Result<BearerLookup> TillsRepo::TillByBearerHashAt(const Context& ctx, db::Querier& q,
                                                   std::string_view presented_hash, Time now) const {
  // Stored hashes may be empty text, which an empty presented hash would match.
  if (presented_hash.empty()) return BearerLookup{};
  TillRow t;
  std::optional<std::string> hash, issued_at, prev_hash, prev_expires_at;
  // Matches on either hash without saying which; the comparison below decides that.
  auto st = q.QueryRow(ctx,
                       "SELECT t.id, t.name, t.enrolled_at, COALESCE(t.last_seen_at, ''), t.role, "
                       "EXISTS (SELECT 1 FROM till_tls_pinned p WHERE p.till_id = t.id), "
                       "t.bearer_hash, t.bearer_issued_at, t.bearer_prev_hash, t.bearer_prev_expires_at "
                       "FROM tills t WHERE t.bearer_hash = ?1 OR t.bearer_prev_hash = ?1 LIMIT 1",
                       presented_hash)
                .Scan(t.ID, t.Name, t.EnrolledAt, t.LastSeenAt, t.Role, t.TLSPinned, hash, issued_at, prev_hash,
                      prev_expires_at);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return BearerLookup{};
    return Fail(wrap(st.error(), "till by bearer"));
  }
  // The current hash is tested first, so a hash found in both columns counts as current.
  if (hash && secrets::EqualConstantTime(*hash, presented_hash)) {
    if (prev_hash) {
      // A failure here fails the whole lookup, as the state of the previous bearer would otherwise
      // be left unsettled; the last-seen stamp further down is treated more lightly.
      if (auto s = settlePrevOnCurrentUse(ctx, q, t.ID, prev_expires_at, now); !s) return Fail(s.error());
    }
    // A bearer without an issue time is due at once; one exactly thirty days old is not yet.
    t.RotateDue = !issued_at || now - parsedOrZero(issued_at) > kRotateAfter;
  } else {
    t.BearerPrev = true;
    // No end time means that the current bearer has not been used since the rotation, as its first
    // use sets one.
    t.BearerPending = !prev_expires_at;
    // A previous bearer whose successor was never used stays accepted for as
    // long as a bearer lives, not for ever: a till away longer pairs again.
    bool pending_too_long = !prev_expires_at && issued_at && now - parsedOrZero(issued_at) > kRotateAfter;
    if ((prev_expires_at && now >= parsedOrZero(prev_expires_at)) || pending_too_long) {
      // Clears just the previous pair. The current hash stays, so the newer bearer still works if
      // the till has it.
      auto r = q.Exec(ctx, "UPDATE tills SET bearer_prev_hash = NULL, bearer_prev_expires_at = NULL WHERE id = ?",
                      t.ID);
      if (!r) return Fail(wrap(r.error(), "clear expired previous bearer"));
      // Returns before the stamp below, so a refused bearer does not make the till look recently
      // seen.
      return BearerLookup{false, TillRow{.ID = t.ID, .BearerPrev = true}};
    }
    // A till still on its old bearer may not have received the new one, so it is asked to rotate
    // again, which RotateBearer accepts in this state. Inside the grace window no rotation is
    // asked for.
    t.RotateDue = t.BearerPending;
  }
  auto seen = ParseRFC3339(t.LastSeenAt);
  // An empty stamp does not parse, so a till not seen before is stamped here. The row returned
  // still carries the earlier stamp.
  if (!seen || now - seen->time >= kSeenGrain || seen->time > now) {
    q.Exec(ctx, "UPDATE tills SET last_seen_at = ? WHERE id = ?", FormatRFC3339UTC(now), t.ID)
        .Ignore("the last-seen time is a hint; the till's next contact writes it again");
  }
  return BearerLookup{true, std::move(t)};
}

Result<bool> TillsRepo::RotateBearer(const Context& ctx, db::Querier& q, std::string_view till_id,
                                     std::string_view presented_hash, std::string_view new_hash,
                                     Time issued_at) const {
  // The right-hand sides read the row as it was before the update, so the CASE tests still see the
  // old hash. Presenting current A with new B gives current B, previous A. If B was not used and A
  // comes again with C, the row becomes current C, previous A, and B is dropped. The age bound
  // matches the limit in TillByBearerHashAt, so a previous bearer refused there for age cannot
  // rotate here.
  auto r = q.Exec(ctx,
                  "UPDATE tills SET "
                  "bearer_prev_hash = CASE WHEN bearer_hash = ?1 THEN bearer_hash ELSE bearer_prev_hash END, "
                  "bearer_prev_expires_at = CASE WHEN bearer_hash = ?1 THEN NULL ELSE bearer_prev_expires_at END, "
                  "bearer_hash = ?2, bearer_issued_at = ?3 "
                  "WHERE id = ?4 AND (bearer_hash = ?1 OR (bearer_prev_hash = ?1 AND bearer_prev_expires_at IS NULL "
                  "AND bearer_issued_at >= ?5))",
                  presented_hash, new_hash, FormatRFC3339UTC(issued_at), till_id,
                  FormatRFC3339UTC(issued_at - kRotateAfter));
  if (!r) return Fail(wrap(r.error(), "rotate till bearer"));
  // Of two rotations from the same current hash with different new ones, the second can still
  // succeed as a pending previous one; once the new bearer has been used, the old hash changes no
  // row.
  return r->rows_affected > 0;
}

Result<ProofHashes> TillsRepo::ProofHashesByID(const Context& ctx, db::Querier& q, std::string_view till_id) const {
  ProofHashes out;
  // The previous hash is given out only while it has no end time. Once the grace window has
  // started it reads as empty, although TillByBearerHashAt still accepts it until the window ends.
  auto st = q.QueryRow(ctx,
                       "SELECT COALESCE(bearer_hash, ''), "
                       "CASE WHEN bearer_prev_expires_at IS NULL THEN COALESCE(bearer_prev_hash, '') ELSE '' END "
                       "FROM tills WHERE id = ?",
                       till_id)
                .Scan(out.current, out.pending_prev);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return ProofHashes{};
    return Fail(wrap(st.error(), "till bearer hash"));
  }
  // A row without a current hash, such as one copied from another main till, has nothing to check
  // a proof against.
  if (out.current.empty()) return ProofHashes{};
  out.found = true;
  return out;
}

}  // namespace cv::fleet
