/*
 * Reads and writes the pin_index table with one statement per method, on the querier the caller
 * passes. Put stores what Candidates later matches against the users table, and Any tells whether
 * there is something to match.
 */
#include "internal/identity/pin_index_repo.h"

#include "internal/identity/user_scan.h"

namespace cv::identity {

Result<std::vector<PINCandidate>> PINIndexRepo::Candidates(const Context& ctx, db::Querier& q, std::string_view tag,
                                                           std::string_view key_id) const {
  // The key and hash conditions sit in the join, not in WHERE, so a stale row counts as no row and
  // its user stays in the list with Indexed false. A current row with another tag drops the user.
  auto rows = q.Query(ctx,
                      fmt::format("SELECT {}, p.user_id IS NOT NULL FROM users u "
                                  "LEFT JOIN pin_index p ON p.user_id = u.id AND p.key_id = ?2 AND p.pin_hash = u.pin_hash "
                                  "WHERE u.is_active = 1 AND u.pin_hash IS NOT NULL AND u.pin_hash <> '' "
                                  "AND (p.user_id IS NULL OR p.tag = ?1) ORDER BY u.rowid",
                                  kUserColumnsOfU),
                      tag, key_id);
  if (!rows) return Fail(Wrap(rows.error(), "pin index: candidates"));
  std::vector<PINCandidate> out;
  while (rows->Next()) {
    PINCandidate c;
    int64_t indexed = 0;
    if (auto st = scanUserRow(*rows, c.User, indexed); !st) return Fail(Wrap(st.error(), "pin index: scan candidate"));
    c.Indexed = indexed != 0;
    out.push_back(std::move(c));
  }
  // Next also returns false on a failure; without this check a cut-off list would pass for the
  // full one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "pin index: candidates"));
  return out;
}

Status PINIndexRepo::Put(const Context& ctx, db::Querier& q, std::string_view user_id, std::string_view tag,
                         std::string_view key_id, std::string_view pin_hash) const {
  // All three values are replaced together, so a tag is never left beside the key id or hash of an
  // earlier one.
  auto r = q.Exec(ctx,
                  "INSERT INTO pin_index (user_id, tag, key_id, pin_hash) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT (user_id) DO UPDATE SET tag = excluded.tag, key_id = excluded.key_id, "
                  "pin_hash = excluded.pin_hash",
                  user_id, tag, key_id, pin_hash);
  if (!r) return Fail(Wrap(r.error(), "pin index: put"));
  return Ok();
}

Result<bool> PINIndexRepo::Any(const Context& ctx, db::Querier& q) const {
  // EXISTS gives one row holding 0 or 1, even for an empty table.
  auto n = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pin_index)").Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "pin index: any"));
  return *n != 0;
}

}  // namespace cv::identity
