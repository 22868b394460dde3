#include "internal/sales/order_tracking_repo.h"

#include <utility>

#include "internal/base/text.h"
#include "internal/db/errors.h"
#include "internal/db/sql_lists.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"
#include "internal/sales/sales_internal.h"

namespace cv::sales {

namespace {

// The sale's tracking token as stored; nullopt for NULL.
Result<std::optional<std::string>> readTrackingToken(const Context& ctx, db::Querier& q,
                                                     std::string_view receipt_no) {
  std::optional<std::string> token;
  if (auto st = q.QueryRow(ctx, "SELECT tracking_token FROM sales WHERE receipt_no = ?", receipt_no).Scan(token);
      !st) {
    if (Is(st.error(), db::ErrNoRows)) {
      return Fail(Errorf("ensure order tracking token: no sale with receipt {}", Quote(receipt_no)));
    }
    return Fail(Wrap(st.error(), "ensure order tracking token: read"));
  }
  return token;
}

// An order is where its sale's status leaves it: the order of a voided sale
// is cancelled, as of its void, whatever the order screens last set.
constexpr std::string_view kTrackedStatus = "CASE WHEN status = 'voided' THEN 'cancelled' ELSE order_status END";
constexpr std::string_view kTrackedStatusAt =
    "CASE WHEN status = 'voided' THEN COALESCE(voided_at, order_status_updated_at, '') "
    "ELSE COALESCE(order_status_updated_at, '') END";

}  // namespace

Result<std::string> NewOrderTrackingToken() {
  auto token = db::RandomHex(16);
  if (!token) return Fail(Wrap(token.error(), "tracking token"));
  return token;
}

OrderTrackingRepo::OrderTrackingRepo(TokenSource tokens) : tokens_(std::move(tokens)) {}

Result<std::string> OrderTrackingRepo::newToken() const { return tokens_ ? tokens_() : NewOrderTrackingToken(); }

Result<std::string> OrderTrackingRepo::EnsureOrderTrackingToken(const Context& ctx, db::Querier& q,
                                                                std::string_view receipt_no) const {
  auto held = readTrackingToken(ctx, q, receipt_no);
  if (!held) return Fail(held.error());
  if (*held && !(*held)->empty()) return std::move(**held);
  // Two sales drawing one token is all but impossible with 128 random bits;
  // the unique index catches it, and one more draw settles it.
  for (int attempt = 0;; ++attempt) {
    auto token = newToken();
    if (!token) return Fail(token.error());
    auto r = q.Exec(ctx, "UPDATE sales SET tracking_token = ? WHERE receipt_no = ? AND tracking_token IS NULL", *token,
                    receipt_no);
    // Stored on the row that had none: nobody came first, and it is ours.
    if (r && r->rows_affected == 1) return std::move(*token);
    if (r) break;
    if (attempt == 0 && db::isUniqueViolation(r.error())) continue;
    return Fail(Wrap(r.error(), "ensure order tracking token: update"));
  }
  // Whatever is stored now: the token of a caller who came first.
  auto stored = readTrackingToken(ctx, q, receipt_no);
  if (!stored) return Fail(stored.error());
  if (!*stored || (*stored)->empty()) {
    return Fail(Errorf("ensure order tracking token: token not persisted for receipt {}", Quote(receipt_no)));
  }
  return std::move(**stored);
}

Result<bool> OrderTrackingRepo::AdoptOrderTrackingToken(const Context& ctx, db::Querier& q,
                                                        std::string_view receipt_no, std::string_view token) const {
  if (receipt_no.empty() || token.empty()) return false;
  auto r = q.Exec(ctx, "UPDATE sales SET tracking_token = ? WHERE receipt_no = ? AND tracking_token IS NULL", token,
                  receipt_no);
  if (!r) return Fail(Wrap(r.error(), "adopt order tracking token"));
  return r->rows_affected > 0;
}

Result<std::optional<TrackedOrder>> OrderTrackingRepo::LookupOrderByTrackingToken(const Context& ctx, db::Querier& q,
                                                                                  std::string_view token) const {
  if (token.empty()) return std::optional<TrackedOrder>();
  TrackedOrder o;
  auto st = q.QueryRow(ctx,
                       fmt::format("SELECT receipt_no, COALESCE(NULLIF(display_no, ''), receipt_no), {}, {}, "
                                   "created_at FROM sales WHERE tracking_token = ?",
                                   kTrackedStatus, kTrackedStatusAt),
                       token)
                .Scan(o.ReceiptNo, o.DisplayNo, o.Status, o.StatusUpdatedAt, o.CreatedAt);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<TrackedOrder>();
    return Fail(Wrap(st.error(), "lookup order by tracking token"));
  }
  return std::optional<TrackedOrder>(std::move(o));
}

Result<std::optional<TrackedOrder>> OrderTrackingRepo::LookupHeldOrderByTrackingToken(const Context& ctx,
                                                                                      db::Querier& q,
                                                                                      std::string_view token,
                                                                                      Time cutoff) const {
  if (token.empty()) return std::optional<TrackedOrder>();
  std::string display;
  auto st = q.QueryRow(ctx, kHeldOrderByTrackingTokenSQL, token, FormatRFC3339UTC(cutoff)).Scan(display);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<TrackedOrder>();
    return Fail(Wrap(st.error(), "lookup held order by tracking token"));
  }
  TrackedOrder o;
  o.ReceiptNo = display;
  o.DisplayNo = std::move(display);
  return std::optional<TrackedOrder>(std::move(o));
}

Result<std::vector<LiveTrackedOrder>> OrderTrackingRepo::ListLiveTrackedOrders(
    const Context& ctx, db::Querier& q, std::span<const std::string> terminal, Time terminal_cutoff,
    Time created_cutoff, const std::function<bool(const TrackedOrder&)>& keep) const {
  std::string sql = fmt::format(
      "SELECT tracking_token, receipt_no, {}, {}, created_at "
      "FROM sales WHERE tracking_token IS NOT NULL AND tracking_token <> ''",
      kTrackedStatus, kTrackedStatusAt);
  std::vector<db::Value> args;
  if (!terminal.empty()) {
    // The status times are RFC 3339 UTC to the second with "Z", as the
    // cut-off is written, so text order is time order.
    auto in = db::inPlaceholders(terminal);
    sql += fmt::format(" AND ({0} NOT IN ({1}) OR (CASE WHEN {2} <> '' THEN {2} ELSE created_at END) >= ?)",
                       kTrackedStatus, in.text, kTrackedStatusAt);
    args = std::move(in.args);
    args.emplace_back(FormatRFC3339UTC(terminal_cutoff));
  }
  if (created_cutoff != Time{}) {
    sql += fmt::format(" AND ({} <> '' OR julianday(created_at) >= julianday(?))", kTrackedStatus);
    args.emplace_back(FormatRFC3339UTC(created_cutoff));
  }
  // As times: a sale written without an explicit time carries the
  // database's "YYYY-MM-DD HH:MM:SS", which as text sorts before every
  // RFC 3339 time of its day.
  sql += " ORDER BY julianday(created_at), receipt_no";
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), "list live tracked orders"));
  std::vector<LiveTrackedOrder> out;
  while (rows->Next()) {
    LiveTrackedOrder l;
    if (auto st = rows->Scan(l.Token, l.Order.ReceiptNo, l.Order.Status, l.Order.StatusUpdatedAt, l.Order.CreatedAt);
        !st) {
      return Fail(Wrap(st.error(), "scan live tracked order"));
    }
    if (keep(l.Order)) out.push_back(std::move(l));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list live tracked orders"));
  return out;
}

}  // namespace cv::sales
