// The read-only voucher queries: a sale's vouchers and top-ups, the period
// sums of the reports, the voucher list and one voucher's history.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/db/search_fold.h"
#include "internal/vouchers/voucher_internal.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::vouchers {

namespace {

// The signed value of a ledger row x: redemptions take value off.
constexpr std::string_view kSigned = "CASE WHEN x.type = 'redemption' THEN -x.amount ELSE x.amount END";

// Both sides through datetime(), so RFC 3339 text and the bounds compare as
// UTC instants to the second.
std::string instantBound(Time t) {
  // Example: 21:05:00 UTC on 14 March 2026 becomes "2026-03-14 21:05:00", the layout SQLite's
  // datetime() itself returns. The edits rely on a fixed layout, with T at index 10 and a single Z
  // at the end.
  std::string s = FormatRFC3339UTC(t);  // "2026-03-14T21:05:00Z"
  s[10] = ' ';
  s.pop_back();
  return s;
}

// period: a ledger row's time t.created_at in the period; both_in: its
// sale s made and voided in the period (their values in that order).
Result<VoucherRangeSummary> periodSums(const Context& ctx, db::Querier& q, std::string_view period,
                                       std::vector<db::Value> args, std::string_view both_in,
                                       const std::vector<db::Value>& both_args, std::string_view what) {
  // Single-purpose vouchers are taxed when sold and counted in the sale's tax
  // bands instead. A sale voided in the period it was made in brings neither
  // its rows nor their reversals; one voided after its period stays there,
  // as that period's close counted it, and the period of the void takes the
  // reversals its void wrote.
  std::string sql = fmt::format(
      "SELECT t.type, t.sale_id IS NOT NULL, COUNT(*), COALESCE(SUM(t.amount), 0) FROM voucher_transactions t "
      "JOIN vouchers v ON v.id = t.voucher_id AND v.purpose = 'multi_purpose' "
      "LEFT JOIN sales s ON s.id = t.sale_id "
      "WHERE {} AND (s.id IS NULL OR s.status <> 'voided' OR NOT ({})) GROUP BY t.type, t.sale_id IS NOT NULL",
      period, both_in);
  // Placeholders bind by position and period comes before both_in in the text, so its values must
  // go first. both_in only decides for a voided sale: a row without a stored sale, or with one
  // that stands, is kept whatever it says.
  args.insert(args.end(), both_args.begin(), both_args.end());
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), what));
  VoucherRangeSummary out;
  while (rows->Next()) {
    std::string type;
    bool with_sale = false;
    int64_t n = 0, sum = 0;
    if (auto st = rows->Scan(type, with_sale, n, sum); !st) return Fail(Wrap(st.error(), fmt::format("{}: scan", what)));
    // One total can take several groups, hence the additions: issues of 5000 with a sale and
    // top-ups of 2000 give IssuedMinor 7000. An issue without a sale counts as imported.
    // Redemption amounts are summed as stored, without turning the sign, while adjustments carry
    // their own, so AdjustedMinor may be negative. A type not named here adds to no total.
    if ((type == "issue" && with_sale) || type == "top_up") {
      out.IssuedCount += n;
      out.IssuedMinor += sum;
    } else if (type == "issue") {
      out.ImportedCount += n;
      out.ImportedMinor += sum;
    } else if (type == "redemption") {
      out.RedeemedCount += n;
      out.RedeemedMinor += sum;
    } else if (type == "adjustment") {
      out.AdjustedCount += n;
      out.AdjustedMinor += sum;
    }
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), what));
  return out;
}

}  // namespace

// Fills only what the query reads: VoucherType, Purpose and IssueVATRateBP keep their defaults. A
// sale that issued no voucher, or is unknown, gives an empty list and not an error.
Result<std::vector<Voucher>> VoucherRepo::VouchersIssuedInSale(const Context& ctx, db::Querier& q,
                                                               std::string_view sale_id) const {
  auto rows = q.Query(ctx,
                      "SELECT id, COALESCE(holder_label, ''), original_amount, balance, currency, status, created_at "
                      "FROM vouchers WHERE issued_sale_id = ? ORDER BY created_at, rowid",
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "vouchers issued in sale"));
  std::vector<Voucher> out;
  while (rows->Next()) {
    Voucher v;
    if (auto st = rows->Scan(v.ID, v.HolderLabel, v.OriginalAmountMinor, v.BalanceMinor, v.Currency, v.Status,
                             v.CreatedAt);
        !st) {
      return Fail(Wrap(st.error(), "vouchers issued in sale: scan"));
    }
    v.IssuedSaleID = std::string(sale_id);
    out.push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "vouchers issued in sale"));
  return out;
}

// Lists the top-ups a sale wrote, in ledger order. Reversed is worked out from the ledger: a
// top-up t1 counts as reversed once a row with the id topup-void:t1 exists. VoucherVoid is the
// voucher's status now, not at the time of the sale.
Result<std::vector<VoucherTopUp>> VoucherRepo::VoucherTopUpsInSale(const Context& ctx, db::Querier& q,
                                                                   std::string_view sale_id) const {
  // A voucher issued on this till has its whole history here, so its balance
  // after a row is the running sum; a voucher known only from the main till
  // is measured back from its current balance.
  std::string sql = fmt::format(
      "SELECT t.voucher_id, COALESCE(v.holder_label, ''), t.amount, t.created_at, "
      "EXISTS (SELECT 1 FROM voucher_transactions r WHERE r.id = 'topup-void:' || t.id), v.status = 'void', "
      "CASE WHEN EXISTS (SELECT 1 FROM voucher_transactions i WHERE i.voucher_id = t.voucher_id AND i.type = 'issue') "
      "THEN (SELECT COALESCE(SUM({0}), 0) FROM voucher_transactions x WHERE x.voucher_id = t.voucher_id "
      "AND x.rowid <= t.rowid) "
      "ELSE v.balance - (SELECT COALESCE(SUM({0}), 0) FROM voucher_transactions x WHERE x.voucher_id = t.voucher_id "
      "AND x.rowid > t.rowid) END "
      "FROM voucher_transactions t JOIN vouchers v ON v.id = t.voucher_id "
      "WHERE t.sale_id = ? AND t.type = 'top_up' ORDER BY t.rowid",
      kSigned);
  // Example: issue 2000, top-up 500, then redemption 300. With the issue row here, the rows up to
  // and including the top-up sum to 2500. Without it, the balance is 2200 and the later rows sum
  // to -300, so 2200 - (-300) gives 2500 too.
  auto rows = q.Query(ctx, sql, sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "voucher top-ups in sale"));
  std::vector<VoucherTopUp> out;
  while (rows->Next()) {
    VoucherTopUp t;
    if (auto st = rows->Scan(t.VoucherID, t.HolderLabel, t.AmountMinor, t.CreatedAt, t.Reversed, t.VoucherVoid,
                             t.BalanceAfterMinor);
        !st) {
      return Fail(Wrap(st.error(), "voucher top-ups in sale: scan"));
    }
    out.push_back(std::move(t));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "voucher top-ups in sale"));
  return out;
}

// Sums whole local days, both ends included. A ledger row's day is worked out from created_at in
// the machine's time zone, while the sale's days are read as stored. A void without a stored day
// takes the sale's own day.
Result<VoucherRangeSummary> VoucherRepo::VouchersIssuedRedeemedForRange(const Context& ctx, db::Querier& q,
                                                                        std::string_view from,
                                                                        std::string_view to) const {
  const std::vector<db::Value> range{db::Value(from), db::Value(to)};
  return periodSums(ctx, q, "date(t.created_at, 'localtime') BETWEEN date(?) AND date(?)", range,
                    "s.local_date BETWEEN date(?) AND date(?) AND "
                    "COALESCE(s.voided_local_date, s.local_date) BETWEEN date(?) AND date(?)",
                    {range[0], range[1], range[0], range[1]}, "vouchers issued/redeemed for range");
}

// Sums a window that includes from and excludes to, so adjoining windows count a boundary row
// once: with to at 21:05:00, a row of 21:04:59 is in and one of 21:05:00 belongs to the next. A
// from of Time{} leaves the start open.
Result<VoucherRangeSummary> VoucherRepo::VouchersIssuedRedeemedForInstantWindow(const Context& ctx, db::Querier& q,
                                                                                Time from, Time to,
                                                                                bool own_till_only,
                                                                                std::optional<LedgerSince> since) const {
  constexpr std::string_view what = "vouchers issued/redeemed for instant window";
  // Keeps rows whose sale has no till_id and rows with no stored sale. It holds no placeholder, so
  // it can be appended without touching the bound values.
  std::string own = own_till_only ? " AND (s.id IS NULL OR COALESCE(s.till_id, '') = '')" : "";
  // The sale's arrival and its void, as the report's window places them.
  auto in = [&](std::string_view expr) {
    // The open form has one placeholder and the closed form two; bounds below is filled by the
    // same test on from and must stay in step.
    return from == Time{} ? fmt::format("datetime({}) < datetime(?)", expr)
                          : fmt::format("(datetime({0}) >= datetime(?) AND datetime({0}) < datetime(?))", expr);
  };
  std::vector<db::Value> bounds;
  if (from != Time{}) bounds.emplace_back(instantBound(from));
  bounds.emplace_back(instantBound(to));
  // The made and voided tests each use the window once, so its values are needed twice: from, to,
  // from, to, or just to, to when the start is open.
  std::vector<db::Value> both = bounds;
  both.insert(both.end(), bounds.begin(), bounds.end());
  if (since) {
    // After a join: the rows its ledger wrote since; a sale made and voided
    // since has two numbers of the push outbox after the join's.
    std::vector<db::Value> period = bounds;
    period.emplace_back(since->Rows);
    // Here both_in has one placeholder, the outbox number. A voided sale with a single entry past
    // it does not pass as both made and voided since, so its rows and their reversals stay in the
    // sums.
    return periodSums(ctx, q, in("t.created_at") + own + " AND t.rowid > ?", std::move(period),
                      "s.id IN (SELECT entry_id FROM sync_push_outbox WHERE kind = 'sale' AND seq > ? GROUP BY "
                      "entry_id HAVING COUNT(*) > 1)",
                      {db::Value(since->Outbox)}, what);
  }
  return periodSums(ctx, q, in("t.created_at") + own, bounds,
                    in("COALESCE(s.recorded_at, s.completed_at, s.created_at)") + " AND " +
                        in("COALESCE(s.voided_at, s.created_at)"),
                    both, what);
}

// Joins two kinds of shortfall: adjustments whose id begins with kShortfallIDPrefix, and vouchers
// whose balance is below zero. In the second kind a balance of -300 is listed as 300 short, with
// receipt, till and time taken from the voucher's last redemption by rowid. One voucher can appear
// more than once.
Result<std::vector<VoucherShortfall>> VoucherRepo::ListVoucherShortfalls(const Context& ctx, db::Querier& q,
                                                                        int limit) const {
  // The prefix is compared with substr and not LIKE, so no character in it acts as a wildcard.
  // substr counts characters and size() bytes, which agree as long as the prefix is ASCII.
  auto rows = q.Query(
      ctx,
      "SELECT id, holder, short, receipt, till, at FROM ("
      "SELECT v.id AS id, COALESCE(v.holder_label, '') AS holder, t.amount AS short, "
      "COALESCE(s.receipt_no, '') AS receipt, COALESCE(s.till_id, '') AS till, t.created_at AS at, t.rowid AS seq "
      "FROM voucher_transactions t JOIN vouchers v ON v.id = t.voucher_id LEFT JOIN sales s ON s.id = t.sale_id "
      "WHERE t.type = 'adjustment' AND substr(t.id, 1, ?1) = ?2 "
      "UNION ALL "
      "SELECT v.id, COALESCE(v.holder_label, ''), -v.balance, COALESCE(s.receipt_no, ''), COALESCE(s.till_id, ''), "
      "COALESCE(t.created_at, ''), COALESCE(t.rowid, 0) FROM vouchers v "
      "LEFT JOIN voucher_transactions t ON t.rowid = (SELECT x.rowid FROM voucher_transactions x "
      "WHERE x.voucher_id = v.id AND x.type = 'redemption' ORDER BY x.rowid DESC LIMIT 1) "
      "LEFT JOIN sales s ON s.id = t.sale_id WHERE v.balance < 0) "
      "ORDER BY julianday(at) DESC, seq DESC, id LIMIT ?3",
      static_cast<int64_t>(kShortfallIDPrefix.size()), kShortfallIDPrefix, static_cast<int64_t>(limit));
  if (!rows) return Fail(Wrap(rows.error(), "list voucher shortfalls"));
  std::vector<VoucherShortfall> out;
  while (rows->Next()) {
    VoucherShortfall o;
    if (auto st = rows->Scan(o.ID, o.HolderLabel, o.ShortMinor, o.ReceiptNo, o.TillID, o.RedeemedAt); !st) {
      return Fail(Wrap(st.error(), "list voucher shortfalls: scan"));
    }
    out.push_back(std::move(o));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list voucher shortfalls"));
  return out;
}

// Newest vouchers first, filtered by status in SQL and by search text here. An empty status means
// every status, an empty Query no search, and a Limit of 0 or less no limit.
Result<std::vector<VoucherListRow>> VoucherRepo::ListVouchers(const Context& ctx, db::Querier& q,
                                                              const VoucherFilter& f) const {
  if (!f.Status.empty() && f.Status != kStatusActive && f.Status != kStatusRedeemed && f.Status != kStatusVoid) {
    return Fail(Errorf("list vouchers: unknown status {}", Quote(f.Status)));
  }
  const std::string needle = db::SearchFold(f.Query);
  const bool searching = !needle.empty();
  std::string sql = fmt::format(
      "SELECT {}, COALESCE(s.receipt_no, '') FROM vouchers v LEFT JOIN sales s ON s.id = v.issued_sale_id "
      "WHERE (? = '' OR v.status = ?) ORDER BY v.created_at DESC, v.rowid DESC",
      kVoucherColumns);
  std::vector<db::Value> args{db::Value(f.Status), db::Value(f.Status)};
  // A search must not limit in SQL, as that would cut rows before they are matched: with a limit
  // of 50 and the only hit in row 80, nothing would be found. The loop counts hits instead.
  if (!searching && f.Limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(static_cast<int64_t>(f.Limit));
  }
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), "list vouchers"));
  std::vector<VoucherListRow> out;
  std::string folded;
  while (rows->Next()) {
    VoucherListRow r;
    Voucher& v = r.V;
    if (auto st = rows->Scan(v.ID, v.HolderLabel, v.OriginalAmountMinor, v.BalanceMinor, v.Currency, v.VoucherType,
                             v.Purpose, v.IssueVATRateBP, v.Status, v.IssuedSaleID, v.CreatedAt, r.IssuedReceiptNo);
        !st) {
      return Fail(Wrap(st.error(), "list vouchers: scan"));
    }
    if (searching) {
      // The id and the label are folded and searched apart, so a hit cannot run from the end of
      // one into the start of the other.
      folded.clear();
      db::SearchFoldInto(r.V.ID, folded);
      bool hit = folded.find(needle) != std::string::npos;
      if (!hit) {
        folded.clear();
        db::SearchFoldInto(r.V.HolderLabel, folded);
        hit = folded.find(needle) != std::string::npos;
      }
      if (!hit) continue;
    }
    out.push_back(std::move(r));
    if (f.Limit > 0 && out.size() >= static_cast<size_t>(f.Limit)) break;
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list vouchers"));
  return out;
}

// Lists one voucher's movements by time, with rowid settling equal times. Rows taken over from a
// main till can be written here later than they happened, so rowid alone would not do: rows stored
// as redemption 10:00, issue 09:00, redemption 11:00 are listed with the issue first.
Result<std::vector<VoucherHistoryRow>> VoucherRepo::VoucherTransactions(const Context& ctx, db::Querier& q,
                                                                        std::string_view voucher_id) const {
  // Tells an unknown voucher, which is an error, from a known one without rows, which gives an
  // empty list.
  auto exists = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM vouchers WHERE id = ?)", voucher_id).Get<int64_t>();
  if (!exists) return Fail(Wrap(exists.error(), "voucher transactions"));
  if (*exists == 0) return Fail(notFound(voucher_id));
  auto rows = q.Query(ctx,
                      "SELECT t.id, t.voucher_id, COALESCE(t.sale_id, ''), t.type, t.amount, t.created_at, "
                      "COALESCE(t.actor_user_id, ''), COALESCE(t.reason, ''), COALESCE(s.receipt_no, ''), "
                      "COALESCE(u.display_name, '') FROM voucher_transactions t "
                      "LEFT JOIN sales s ON s.id = t.sale_id LEFT JOIN users u ON u.id = t.actor_user_id "
                      "WHERE t.voucher_id = ? ORDER BY t.created_at, t.rowid",
                      voucher_id);
  if (!rows) return Fail(Wrap(rows.error(), "voucher transactions"));
  std::vector<VoucherHistoryRow> out;
  while (rows->Next()) {
    VoucherHistoryRow r;
    if (auto st = rows->Scan(r.T.ID, r.T.VoucherID, r.T.SaleID, r.T.Type, r.T.AmountMinor, r.T.CreatedAt,
                             r.T.ActorUserID, r.T.Reason, r.ReceiptNo, r.ActorName);
        !st) {
      return Fail(Wrap(st.error(), "voucher transactions: scan"));
    }
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "voucher transactions"));
  return out;
}

}  // namespace cv::vouchers
