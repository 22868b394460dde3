/*
 * Keeps one row, id 1, that records how far the outbox has been pushed, and answers from it
 * whether a sale may already be known elsewhere. Both ways of raising the mark end in the same
 * upsert, and RequireNeverSent turns a false answer into ErrSaleSent.
 */
#include "internal/syncstore/sent_mark.h"

namespace cv::syncstore {

Result<int64_t> SentMark(const Context& ctx, db::Querier& q) {
  auto n = q.QueryRow(ctx, "SELECT COALESCE((SELECT seq FROM sync_push_sent WHERE id = 1), 0)").Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "sent mark"));
  return *n;
}

Status MarkSentThrough(const Context& ctx, db::Querier& q, int64_t through) {
  // The upsert keeps the larger number: with the mark at 7, a call with 5 leaves 7.
  if (auto r = q.Exec(ctx,
                      "INSERT INTO sync_push_sent (id, seq) VALUES (1, ?) ON CONFLICT (id) DO UPDATE SET seq = "
                      "MAX(seq, excluded.seq)",
                      through);
      !r) {
    return Fail(Wrap(r.error(), "raise sent mark"));
  }
  return Ok();
}

Status MarkAllSent(const Context& ctx, db::Querier& q) {
  // sqlite_sequence remembers numbers whose rows are deleted: with entries 1 to 4 left and 5
  // deleted, the answer is still 5.
  auto last = q.QueryRow(ctx,
                         "SELECT MAX(COALESCE((SELECT MAX(seq) FROM sync_push_outbox), 0), COALESCE((SELECT seq "
                         "FROM sqlite_sequence WHERE name = 'sync_push_outbox'), 0))")
                  .Get<int64_t>();
  if (!last) return Fail(Wrap(last.error(), "mark the outbox sent"));
  return MarkSentThrough(ctx, q, *last);
}

Result<bool> SaleNeverSent(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  // MIN makes one carried entry enough. A missing sale or mark makes the comparison NULL, which
  // COALESCE turns into 0, so the answer is false.
  auto unsent = q.QueryRow(ctx,
                           "SELECT COALESCE((SELECT MIN(seq) FROM sync_push_outbox WHERE kind = 'sale' AND entry_id "
                           "= ?) > (SELECT seq FROM sync_push_sent WHERE id = 1), 0)",
                           sale_id)
                    .Get<int64_t>();
  if (!unsent) return Fail(Wrap(unsent.error(), "sale never sent"));
  return *unsent != 0;
}

const Error ErrSaleSent("the sale has left this till");

Status RequireNeverSent(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  auto never = SaleNeverSent(ctx, q, sale_id);
  if (!never) return Fail(never.error());
  if (!*never) return Fail(ErrSaleSent);
  return Ok();
}

}  // namespace cv::syncstore
