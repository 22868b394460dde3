// The drawer cash of a shift: what its register took in cash over the
// shift's window, the cash tips inside that, and the shift's cash adjustments.
#include "internal/db/db.h"
#include "internal/money/amount_bound.h"
#include "internal/tills/shifts_repo.h"

namespace cv::tills {

Result<int64_t> ShiftsRepo::sumShiftWindow(const Context& ctx, db::Querier& q, std::string_view expr,
                                           std::string_view register_id, std::string_view start,
                                           std::optional<std::string_view> end, std::string_view context) const {
  bool bounded = end && !end->empty();
  // datetime(s.completed_at) exactly, so that idx_sales_register_completed_dt
  // serves the window.
  std::string sql = fmt::format(
      "SELECT COALESCE(SUM({}), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
      "JOIN payment_methods m ON m.id = p.method_id "
      "WHERE m.type = 'cash' AND s.status = 'completed' AND s.register_id = ? "
      "AND datetime(s.completed_at) >= datetime(?){}",
      expr, bounded ? " AND datetime(s.completed_at) <= datetime(?)" : "");
  auto r = bounded ? q.QueryRow(ctx, sql, register_id, start, *end).Get<int64_t>()
                   : q.QueryRow(ctx, sql, register_id, start).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), context));
  return *r;
}

namespace {

// Net cash of a payment as a drawer sees it: taken less change on a sale, the
// same given back on a return.
constexpr std::string_view kNetCash =
    "CASE s.sale_type WHEN 'sale' THEN p.amount - p.change_given "
    "WHEN 'return' THEN p.change_given - p.amount ELSE 0 END";

}  // namespace

Result<int64_t> ShiftsRepo::SumCashOutsideShifts(const Context& ctx, db::Querier& q, std::string_view sales_condition,
                                                 const std::vector<db::Value>& args) const {
  // A shift covers a sale as its own window does (sumShiftWindow): the sale's
  // register, completed from the opening to the close, open-ended while open.
  std::string sql = fmt::format(
      "SELECT COALESCE(SUM({}), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
      "JOIN payment_methods m ON m.id = p.method_id "
      "WHERE m.type = 'cash' AND s.status = 'completed' AND s.till_id = '' AND ({}) "
      "AND NOT EXISTS (SELECT 1 FROM shifts sh WHERE sh.register_id = s.register_id "
      "AND datetime(s.completed_at) >= datetime(sh.opened_at) "
      "AND (sh.closed_at IS NULL OR datetime(s.completed_at) <= datetime(sh.closed_at)))",
      kNetCash, sales_condition);
  auto r = q.QueryRow(ctx, sql, args).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "sum cash outside shifts"));
  return *r;
}

Result<int64_t> ShiftsRepo::SumCashPaymentsForShift(const Context& ctx, db::Querier& q, std::string_view register_id,
                                                    std::string_view start, std::optional<std::string_view> end) const {
  return sumShiftWindow(ctx, q, kNetCash, register_id, start, end, "sum cash payments");
}

Result<int64_t> ShiftsRepo::SumCashTipsForShift(const Context& ctx, db::Querier& q, std::string_view register_id,
                                                std::string_view start, std::optional<std::string_view> end) const {
  return sumShiftWindow(ctx, q, "p.tip_amount", register_id, start, end, "sum cash tips");
}

Result<int64_t> ShiftsRepo::SumShiftAdjustments(const Context& ctx, db::Querier& q, std::string_view shift_id) const {
  // A row whose details could not be encoded holds no JSON; it adds nothing
  // rather than fail the sum.
  auto r = q.QueryRow(ctx,
                      "SELECT COALESCE(SUM(CAST(json_extract(data_json, '$.amount') AS INTEGER)), 0) FROM audit_log "
                      "WHERE entity_type = 'shift' AND entity_id = ? AND action = 'cash_adjustment' "
                      "AND json_valid(data_json)",
                      shift_id)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "sum adjustments"));
  return *r;
}

Result<ShiftCash> ShiftsRepo::ShiftCashBreakdown(const Context& ctx, db::Querier& q, std::string_view shift_id,
                                                 int64_t opening_cash) const {
  if (shift_id.empty()) return Fail(Error("shift_id required"));
  std::string register_id, opened_at;
  std::optional<std::string> closed_at;
  if (auto st = q.QueryRow(ctx, "SELECT register_id, opened_at, closed_at FROM shifts WHERE id = ?", shift_id)
                    .Scan(register_id, opened_at, closed_at);
      !st) {
    return Fail(Wrap(st.error(), "query shift"));
  }
  std::optional<std::string_view> end;
  if (closed_at) end = *closed_at;
  auto net = SumCashPaymentsForShift(ctx, q, register_id, opened_at, end);
  if (!net) return Fail(net.error());
  auto tips = SumCashTipsForShift(ctx, q, register_id, opened_at, end);
  if (!tips) return Fail(tips.error());
  auto adjustments = SumShiftAdjustments(ctx, q, shift_id);
  if (!adjustments) return Fail(adjustments.error());
  // Sums of sums: right or refused, never wrapped or clamped.
  auto sales = money::AddChecked(*net, -*tips);
  auto drawer = money::AddChecked(opening_cash, *net);
  auto expected = drawer ? money::AddChecked(*drawer, *adjustments) : std::nullopt;
  if (*tips == INT64_MIN || !sales || !expected) {
    return Fail(Errorf("shift {} cash: the sum goes beyond what an amount can hold", shift_id));
  }
  return ShiftCash{
      .Opening = opening_cash,
      .CashSales = *sales,
      .TipsHeldOut = *tips,
      .Adjustments = *adjustments,
      .Expected = *expected,
  };
}

Result<int64_t> ShiftsRepo::ComputeExpectedCash(const Context& ctx, db::Querier& q, std::string_view shift_id,
                                                int64_t opening_cash) const {
  auto b = ShiftCashBreakdown(ctx, q, shift_id, opening_cash);
  if (!b) return Fail(b.error());
  return b->Expected;
}

}  // namespace cv::tills
