/*
 * Stores answers per till and key in sync_apply_keys and reads them back while they are less than
 * a day old. Both methods run on the caller's querier and open no transaction of their own.
 */
#include "internal/syncstore/apply_keys.h"

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/sql_reads.h"

namespace cv::syncstore {

Result<std::optional<StoredApplyAnswer>> ApplyKeysRepo::Find(const Context& ctx, db::Querier& q,
                                                             std::string_view till_id, std::string_view key) const {
  StoredApplyAnswer a;
  // Strictly younger than a day, the exact complement of the prune in Remember: a row aged exactly
  // 24 hours is neither found nor kept.
  auto st = q.QueryRow(ctx,
                       "SELECT status, answer FROM sync_apply_keys WHERE till_id = ? AND key = ? "
                       "AND julianday(created_at) > julianday(?) - 1",
                       till_id, key, FormatRFC3339UTC(clock::Now()))
                .Scan(a.Status, a.Body);
  if (!st) {
    // No row is an ordinary result, a key not seen within the day. Other errors are passed on, so
    // a failed read is not mistaken for a new key.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<StoredApplyAnswer>();
    return Fail(Wrap(st.error(), "find sync_apply_keys"));
  }
  return std::optional<StoredApplyAnswer>(std::move(a));
}

Status ApplyKeysRepo::Remember(const Context& ctx, db::Querier& q, std::string_view till_id, std::string_view key,
                               const StoredApplyAnswer& answer) const {
  std::string now = FormatRFC3339UTC(clock::Now());
  // Pruning must come before the insert: an expired row under the same key would otherwise trigger
  // DO NOTHING, and the new answer would be lost.
  auto pruned = q.Exec(ctx, "DELETE FROM sync_apply_keys WHERE julianday(created_at) <= julianday(?) - 1", now);
  if (!pruned) return Fail(Wrap(pruned.error(), "prune sync_apply_keys"));
  auto r = q.Exec(ctx,
                  "INSERT INTO sync_apply_keys (till_id, key, status, answer, created_at) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT (till_id, key) DO NOTHING",
                  till_id, key, int64_t{answer.Status}, answer.Body, now);
  if (!r) return Fail(Wrap(r.error(), "insert sync_apply_keys"));
  return Ok();
}

}  // namespace cv::syncstore
