// The X report of a shift and its close slip. A shift's figures are the rows
// written on its register while it was open, whoever rang them up: each
// sale, void, cleared basket and drawer opening names its shift, so one in
// the second a shift closed and the next opened is in one of them only.
#include "internal/reports/x_report.h"

#include <fmt/format.h>

#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"

namespace cv::reports {

Result<XReport> ReportsRepo::ShiftXReport(const Context& ctx, db::Querier& q, std::string_view shift_id,
                                          Time at) const {
  tills::ShiftsRepo shifts;
  auto row = shifts.getShiftRow(ctx, q, shift_id);
  if (!row) return Fail(row.error());
  XReport x;
  x.Shift = row->Summary;
  const std::string& reg = x.Shift.RegisterID;

  if (auto st = q.QueryRow(ctx,
                           "SELECT COALESCE((SELECT NULLIF(name, '') FROM registers WHERE id = ?1), ?1)", reg)
                    .Scan(x.RegisterName);
      !st) {
    return Fail(Wrap(st.error(), "x report register name"));
  }
  if (auto st = q.QueryRow(ctx,
                           "SELECT COALESCE((SELECT COALESCE(NULLIF(display_name, ''), NULLIF(username, '')) "
                           "FROM users WHERE id = ?1), ?1)",
                           x.Shift.CashierID)
                    .Scan(x.CashierName);
      !st) {
    return Fail(Wrap(st.error(), "x report cashier name"));
  }

  const db::Value shift{std::string(shift_id)};
  // The shift's sales are those whose money its drawer took: one a later
  // shift voided counts here, and as that shift's void.
  const std::string own = fmt::format("{} AND s.shift_id = ?", tills::kSaleInItsShiftsDrawer);
  if (auto st = q.QueryRow(ctx, kSaleTotalsOf + own, shift)
                    .Scan(x.SalesCount, x.SalesGross, x.ReturnsCount, x.ReturnsTotal, x.Tax, x.FirstReceipt,
                          x.LastReceipt, x.SalesVoucherOnly);
      !st) {
    return Fail(Wrap(st.error(), "x report totals"));
  }
  x.Net = x.SalesGross - x.ReturnsTotal;
  // The receipts the shift numbered, a sale voided since among them: the
  // range says which numbers the shift used, not which of them still count.
  if (auto st = q.QueryRow(ctx,
                           "SELECT COALESCE(MIN(receipt_no), ''), COALESCE(MAX(receipt_no), '') FROM sales "
                           "WHERE shift_id = ? AND status IN ('completed', 'voided')",
                           shift)
                    .Scan(x.FirstReceipt, x.LastReceipt);
      !st) {
    return Fail(Wrap(st.error(), "x report receipts"));
  }

  // A count and a sum of the shift's rows, read into n and sum.
  auto countAndSum = [&](const std::string& sql, int64_t& n, int64_t& sum, std::string_view what) -> Status {
    if (auto st = q.QueryRow(ctx, sql, shift).Scan(n, sum); !st) return Fail(Wrap(st.error(), what));
    return Ok();
  };
  if (auto st = countAndSum("SELECT COUNT(*), COALESCE(SUM(s.total), 0) FROM sales s "
                            "WHERE s.status = 'voided' AND s.void_shift_id = ?",
                            x.VoidsCount, x.VoidsTotal, "x report voids");
      !st) {
    return Fail(st.error());
  }
  if (auto st = countAndSum("SELECT COUNT(*), COALESCE(SUM(total_minor), 0) FROM cleared_baskets WHERE shift_id = ?",
                            x.ClearedBasketsCount, x.ClearedBasketsTotal, "x report cleared baskets");
      !st) {
    return Fail(st.error());
  }
  if (auto st = countAndSum("SELECT COUNT(*), COALESCE(SUM(t.amount), 0) FROM voucher_transactions t "
                            "JOIN vouchers v ON v.id = t.voucher_id AND v.purpose = 'multi_purpose' "
                            "JOIN sales s ON s.id = t.sale_id "
                            "WHERE t.type IN ('issue', 'top_up') AND " + own,
                            x.VouchersIssuedCount, x.VouchersIssued, "x report vouchers");
      !st) {
    return Fail(st.error());
  }

  auto methods = q.Query(ctx,
                         "SELECT m.id, m.name, m.type, "
                         "COALESCE(SUM(CASE WHEN s.sale_type = 'sale' THEN p.amount - p.change_given END), 0), "
                         "COALESCE(SUM(CASE WHEN s.sale_type = 'return' THEN p.amount - p.change_given END), 0), "
                         "COALESCE(SUM(p.tip_amount), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
                         "JOIN payment_methods m ON m.id = p.method_id "
                         "WHERE " + own + " GROUP BY m.id, m.name, m.type ORDER BY m.name, m.id",
                         shift);
  if (!methods) return Fail(Wrap(methods.error(), "x report methods"));
  while (methods->Next()) {
    XMethodLine m;
    if (auto st = methods->Scan(m.MethodID, m.Name, m.Type, m.In, m.Refunded, m.Tips); !st) {
      return Fail(Wrap(st.error(), "x report methods scan"));
    }
    m.Net = m.In - m.Refunded;
    x.Methods.push_back(std::move(m));
  }
  if (auto st = methods->Err(); !st) return Fail(Wrap(st.error(), "x report methods"));

  auto cash = shifts.ShiftCashBreakdown(ctx, q, shift_id, x.Shift.OpeningCash);
  if (!cash) return Fail(Wrap(cash.error(), "x report cash"));
  x.Cash.Opening = cash->Opening;
  x.Cash.CashSales = cash->CashSales;
  x.Cash.TipsHeldOut = cash->TipsHeldOut;
  x.Cash.VoidsHandedBack = cash->VoidsHandedBack;
  x.Cash.AdjustmentsTotal = cash->Adjustments;
  x.Cash.Expected = cash->Expected;

  // The same rows ShiftCashBreakdown sums, in the order they were made.
  auto adj = q.Query(ctx,
                     "SELECT COALESCE(json_extract(data_json, '$.type'), ''), "
                     "COALESCE(json_extract(data_json, '$.reason'), ''), "
                     "COALESCE(CAST(json_extract(data_json, '$.amount') AS INTEGER), 0), created_at, "
                     "COALESCE(json_extract(data_json, '$.type') = 'skim' "
                     "AND json_extract(data_json, '$.at_close') = 1, 0) FROM audit_log "
                     "WHERE entity_type = 'shift' AND entity_id = ? AND action = 'cash_adjustment' "
                     "AND json_valid(data_json) ORDER BY datetime(created_at), rowid",
                     shift_id);
  if (!adj) return Fail(Wrap(adj.error(), "x report adjustments"));
  while (adj->Next()) {
    XAdjustment a;
    if (auto st = adj->Scan(a.Type, a.Reason, a.Amount, a.At, a.AtClose); !st) {
      return Fail(Wrap(st.error(), "x report adjustments scan"));
    }
    x.Cash.Adjustments.push_back(std::move(a));
  }
  if (auto st = adj->Err(); !st) return Fail(Wrap(st.error(), "x report adjustments"));

  // Drawer openings are optional: the report stands without them.
  if (auto ns = NoSaleForShift(ctx, q, shift_id)) {
    x.NoSale = ns->Total;
    x.NoSaleOperators = std::move(ns->Operators);
  }
  x.GeneratedAt = FormatRFC3339UTC(at);
  return x;
}

Result<reports::ShiftCloseSlip> ReportsRepo::ShiftCloseSlip(const Context& ctx, db::Querier& q,
                                                            std::string_view shift_id, Time at) const {
  auto x = ShiftXReport(ctx, q, shift_id, at);
  if (!x) return Fail(x.error());
  if (x->Shift.Open) return Fail(tills::ErrShiftNotClosed);
  reports::ShiftCloseSlip slip;
  std::optional<int64_t> counted, expected, new_float;
  if (auto st = q.QueryRow(ctx, "SELECT closing_cash, expected_cash, new_float FROM shifts WHERE id = ?", shift_id)
                    .Scan(counted, expected, new_float);
      !st) {
    return Fail(Wrap(st.error(), "shift close slip"));
  }
  slip.Counted = counted.value_or(0);
  slip.Expected = expected.value_or(0);
  slip.NewFloat = new_float ? *new_float : slip.Counted;
  slip.Variance = slip.Counted - slip.Expected;
  slip.Skim = slip.Counted - slip.NewFloat;
  // The skim made at close shows only as Skim: the X part shows the drawer
  // as it stood before it.
  XCash& c = x->Cash;
  std::vector<XAdjustment> kept;
  for (auto& a : c.Adjustments) {
    if (a.AtClose) {
      c.AdjustmentsTotal -= a.Amount;
    } else {
      kept.push_back(std::move(a));
    }
  }
  c.Adjustments = std::move(kept);
  c.Expected = c.Opening + c.CashSales + c.TipsHeldOut - c.VoidsHandedBack + c.AdjustmentsTotal;
  slip.X = std::move(*x);
  return slip;
}

}  // namespace cv::reports
