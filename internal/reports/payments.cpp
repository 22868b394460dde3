// What each payment method took, the drawer adjustments by reason, and the
// cash reconciliation of the shifts closed in a period.
#include <fmt/format.h>

#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"
#include "internal/tills/shifts_repo.h"

namespace cv::reports {

namespace {

// Cash adjustments are audit rows of their shift; a skim made at close is
// the one flagged "at_close".
constexpr std::string_view kAdjustmentRows =
    "a.entity_type = 'shift' AND a.action = 'cash_adjustment'";

struct ReconTexts {
  std::string_view shifts, new_float, adjustments, cash;
};

// shift_cond selects the closed shifts over alias s (closed_at set).
Result<std::optional<CashReconciliation>> reconcile(const Context& ctx, db::Querier& q, const Where& w,
                                                    ReconTexts t) {
  CashReconciliation rec;
  std::string totals = fmt::format(
      "SELECT COUNT(*), COALESCE(SUM(s.opening_cash), 0), COALESCE(SUM(s.closing_cash), 0), "
      "COALESCE(SUM(s.expected_cash), 0) FROM shifts s WHERE s.closed_at IS NOT NULL AND {}",
      w.condition);
  int64_t closed = 0;
  if (auto st = q.QueryRow(ctx, totals, w.args).Scan(closed, rec.OpeningFloat, rec.Counted, rec.Calculated); !st) {
    return Fail(Wrap(st.error(), t.shifts));
  }
  if (closed == 0) return std::optional<CashReconciliation>();
  rec.ShiftsClosed = static_cast<int>(closed);
  rec.Variance = rec.Counted - rec.Calculated;

  // Each register leaves the float of its last shift closed in the period.
  std::string floats = fmt::format(
      "SELECT COALESCE(SUM(f), 0) FROM (SELECT COALESCE(s.new_float, s.closing_cash) AS f, "
      "ROW_NUMBER() OVER (PARTITION BY s.register_id ORDER BY s.closed_at DESC) AS rn "
      "FROM shifts s WHERE s.closed_at IS NOT NULL AND {}) WHERE rn = 1",
      w.condition);
  if (auto st = q.QueryRow(ctx, floats, w.args).Scan(rec.NewFloat); !st) return Fail(Wrap(st.error(), t.new_float));

  // Adjustments count by the closing of their shift, not by their own time.
  std::string adj = fmt::format(
      "SELECT "
      "COALESCE(SUM(CASE WHEN sk THEN amt END), 0), "
      "COALESCE(SUM(CASE WHEN NOT sk AND amt > 0 THEN amt END), 0), "
      "COALESCE(SUM(CASE WHEN NOT sk AND amt < 0 THEN amt END), 0) "
      "FROM (SELECT CAST(json_extract(a.data_json, '$.amount') AS INTEGER) AS amt, "
      "(json_extract(a.data_json, '$.type') = 'skim' AND COALESCE(json_extract(a.data_json, '$.at_close') = 1, 0)) "
      "AS sk FROM audit_log a JOIN shifts s ON s.id = a.entity_id "
      "WHERE {} AND json_valid(a.data_json) AND s.closed_at IS NOT NULL AND {})",
      kAdjustmentRows, w.condition);
  if (auto st = q.QueryRow(ctx, adj, w.args).Scan(rec.Skim, rec.PayIns, rec.PayOuts); !st) {
    return Fail(Wrap(st.error(), t.adjustments));
  }

  // The cash sales of the drawers counted: each shift's own, over its own
  // window, as its expected cash was made. Cash the period took with no shift
  // open is in no drawer; the summary shows it apart.
  std::string shifts = fmt::format(
      "SELECT s.id, s.opening_cash FROM shifts s WHERE s.closed_at IS NOT NULL AND {} ORDER BY s.closed_at",
      w.condition);
  struct counted {
    std::string id;
    int64_t opening = 0;
  };
  auto list = collectRows<counted>(ctx, q, shifts, w.args, t.cash, t.cash,
                                   [](db::Rows& r, counted& c) { return r.Scan(c.id, c.opening); });
  if (!list) return Fail(list.error());
  for (const counted& c : *list) {
    auto cash = tills::ShiftsRepo().ShiftCashBreakdown(ctx, q, c.id, c.opening);
    if (!cash) return Fail(Wrap(cash.error(), t.cash));
    // What a shift's voids of earlier shifts' sales handed back left its
    // drawer with those sales' cash: the block's parts add up to the
    // calculated cash.
    rec.CashSales += cash->CashSales - cash->VoidsHandedBack;
    rec.TipsHeldOut += cash->TipsHeldOut;
  }
  return std::optional<CashReconciliation>(rec);
}

}  // namespace

Result<std::vector<MethodTotal>> ReportsRepo::PaymentBreakdown(const Context& ctx, db::Querier& q, Time from,
                                                               Time to) const {
  Where w = createdSales(from, to).counted;
  std::string sql = fmt::format(
      "SELECT p.method_id, COUNT(*), COALESCE(SUM(p.amount - p.change_given), 0) AS applied "
      "FROM payments p JOIN sales s ON s.id = p.sale_id "
      "WHERE s.sale_type = 'sale' AND {} GROUP BY p.method_id ORDER BY applied DESC",
      w.condition);
  return collectRows<MethodTotal>(ctx, q, sql, w.args, "payment breakdown", "scan method total",
                                  [](db::Rows& r, MethodTotal& m) { return r.Scan(m.Method, m.Count, m.Amount); });
}

Result<std::vector<CashAdjustmentReasonTotal>> ReportsRepo::CashAdjustmentsByReason(const Context& ctx,
                                                                                    db::Querier& q, Time from,
                                                                                    Time to) const {
  Where w = creationWhere(from, to, "a");
  std::string sql = fmt::format(
      "SELECT COALESCE(json_extract(a.data_json, '$.reason'), '') AS reason, COUNT(*) AS n, "
      "COALESCE(SUM(CAST(json_extract(a.data_json, '$.amount') AS INTEGER)), 0) AS net "
      "FROM audit_log a WHERE {} AND json_valid(a.data_json) AND {} "
      "GROUP BY reason ORDER BY abs(net) DESC, n DESC, reason ASC",
      kAdjustmentRows, w.condition);
  return collectRows<CashAdjustmentReasonTotal>(
      ctx, q, sql, w.args, "cash adjustments by reason", "scan cash adjustment reason total",
      [](db::Rows& r, CashAdjustmentReasonTotal& t) { return r.Scan(t.Reason, t.Count, t.Amount); });
}

Result<std::optional<CashReconciliation>> ReportsRepo::CashReconciliationForLocalDay(const Context& ctx,
                                                                                     db::Querier& q,
                                                                                     std::string_view day) const {
  return reconcile(ctx, q, {"date(s.closed_at, 'localtime') = date(?)", {db::Value(day)}},
                   {"cash reconciliation shifts", "cash reconciliation new float", "cash reconciliation adjustments",
                    "cash reconciliation shift cash"});
}

Result<std::optional<CashReconciliation>> ReportsRepo::CashReconciliationForInstantWindow(const Context& ctx,
                                                                                          db::Querier& q, Time from,
                                                                                          Time to,
                                                                                          const WindowBooks& books) const {
  Where w = instantWhere("s.closed_at", from, to);
  if (books.Since) {
    w.condition += " AND s.rowid > ?";
    w.args.emplace_back(books.Since->Shifts);
  }
  return reconcile(ctx, q, std::move(w),
                   {"cash reconciliation shifts (instant)", "cash reconciliation new float (instant)",
                    "cash reconciliation adjustments (instant)", "cash reconciliation shift cash (instant)"});
}

}  // namespace cv::reports
