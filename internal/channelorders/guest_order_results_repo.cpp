/*
 * Keeps guest order outcomes in one SQL table, where the posted column separates those still to be
 * sent to the cloud from those that are settled. Save inserts with posted 0, ListUnposted reads
 * such rows back, MarkPosted takes a row out of that list, and Get finds a row in either state.
 * Save ends by calling Prune, so rows age out as new outcomes arrive. Every call runs on the
 * Querier it is handed, so the caller decides which calls share a transaction.
 */
#include "internal/channelorders/guest_order_results_repo.h"

#include <chrono>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/errors.h"
#include "internal/logging/logger.h"

namespace cv::channelorders {

namespace {

// Both ages count from created_at, not from the time of posting: an outcome stored 30 hours ago
// and marked posted now goes at the next prune.
constexpr auto kPostedKept = std::chrono::hours(24);
constexpr auto kUnpostedKept = std::chrono::hours(48);

}  // namespace

Status GuestOrderResultsRepo::Save(const Context& ctx, db::Querier& q, const GuestOrderResult& r) const {
  // Blank ids would all share one key, and the first outcome stored under it would shut out the
  // rest.
  if (r.GuestOrderID.empty()) return Fail(Error("save guest order result: empty guest order id"));
  auto ins = q.Exec(ctx,
                    "INSERT INTO guest_order_results (guest_order_id, directive_id, status, message, display_no, "
                    "total_minor, currency, posted, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?) "
                    "ON CONFLICT (guest_order_id) DO NOTHING",
                    r.GuestOrderID, r.DirectiveID, r.Status, r.Message, r.DisplayNo, r.TotalMinor, r.Currency,
                    FormatRFC3339UTC(clock::Now()));
  // A conflict is no error: a repeated id passes here with no row inserted and still goes on to
  // the prune.
  if (!ins) return Fail(Wrap(ins.error(), "save guest order result"));
  // The outcome is stored: reporting the prune as the Save's failure would
  // tell the caller the outcome may be lost when it is not.
  if (auto st = Prune(ctx, q); !st) {
    logging::L().Warnf("save guest order result {}: stored, but {}", r.GuestOrderID, st.error());
  }
  return Ok();
}

Result<std::optional<GuestOrderResult>> GuestOrderResultsRepo::Get(const Context& ctx, db::Querier& q,
                                                                   std::string_view guest_order_id) const {
  GuestOrderResult r;
  // Scan fills the fields by position, so the column list and the argument list must keep the same
  // order.
  auto st = q.QueryRow(ctx,
                       "SELECT guest_order_id, directive_id, status, message, display_no, total_minor, currency, "
                       "posted = 1, created_at FROM guest_order_results WHERE guest_order_id = ?",
                       guest_order_id)
                .Scan(r.GuestOrderID, r.DirectiveID, r.Status, r.Message, r.DisplayNo, r.TotalMinor, r.Currency,
                      r.Posted, r.CreatedAt);
  if (st) return std::optional<GuestOrderResult>(std::move(r));
  // A missing row is an answer, not a failure, so callers can tell "never handled" from "could not
  // read".
  if (Is(st.error(), db::ErrNoRows)) return std::optional<GuestOrderResult>();
  return Fail(Wrap(st.error(), "get guest order result"));
}

Result<std::vector<GuestOrderResult>> GuestOrderResultsRepo::ListUnposted(const Context& ctx, db::Querier& q,
                                                                          int limit) const {
  std::vector<GuestOrderResult> out;
  // SQLite takes a negative LIMIT as no limit, so -1 would otherwise return the whole backlog.
  if (limit < 1) return out;
  auto rows = q.Query(ctx,
                      "SELECT guest_order_id, directive_id, status, message, display_no, total_minor, currency, "
                      "created_at FROM guest_order_results WHERE posted = 0 "
                      "ORDER BY created_at, guest_order_id LIMIT ?",
                      limit);
  if (!rows) return Fail(Wrap(rows.error(), "list unposted guest order results"));
  while (rows->Next()) {
    // Posted is not selected; its default of false already agrees with the WHERE clause.
    GuestOrderResult r;
    if (auto st = rows->Scan(r.GuestOrderID, r.DirectiveID, r.Status, r.Message, r.DisplayNo, r.TotalMinor,
                             r.Currency, r.CreatedAt);
        !st) {
      return Fail(Wrap(st.error(), "scan unposted guest order result"));
    }
    out.push_back(std::move(r));
  }
  // The loop also ends when reading fails; without this check a broken read would pass for a short
  // list.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list unposted guest order results"));
  return out;
}

Status GuestOrderResultsRepo::MarkPosted(const Context& ctx, db::Querier& q, std::string_view guest_order_id) const {
  // created_at stays as it was, so marking a row twice neither fails nor extends its life.
  auto r = q.Exec(ctx, "UPDATE guest_order_results SET posted = 1 WHERE guest_order_id = ?", guest_order_id);
  if (!r) return Fail(Wrap(r.error(), "mark guest order result posted"));
  return Ok();
}

Status GuestOrderResultsRepo::Prune(const Context& ctx, db::Querier& q) const {
  // One clock reading serves both cutoffs. At 09:30 on 4 May, posted rows stamped before 09:30 on
  // 3 May go, and unposted ones stamped before 09:30 on 2 May; a row stamped exactly at its cutoff
  // stays.
  const Time now = clock::Now();
  // created_at is always this form, so the text comparison is a time one.
  auto r = q.Exec(ctx,
                  "DELETE FROM guest_order_results "
                  "WHERE (posted = 1 AND created_at < ?) OR (posted = 0 AND created_at < ?)",
                  FormatRFC3339UTC(now - kPostedKept), FormatRFC3339UTC(now - kUnpostedKept));
  if (!r) return Fail(Wrap(r.error(), "prune guest order results"));
  return Ok();
}

}  // namespace cv::channelorders
