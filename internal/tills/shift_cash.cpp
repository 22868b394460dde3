// The drawer cash of a shift: what its register took in cash while the shift
// was open (the sales written with it), the cash tips inside that, the cash
// its voids of earlier shifts' sales handed back, and the shift's cash
// adjustments.
#include "internal/db/db.h"
#include "internal/money/amount_bound.h"
#include "internal/tills/shifts_repo.h"

namespace cv::tills {

Result<int64_t> ShiftsRepo::sumShiftCash(const Context& ctx, db::Querier& q, std::string_view expr,
                                         std::string_view shift_id, std::string_view context) const {
  // The shift's own sales (sales.shift_id, written with each sale), not its
  // window: its ends are whole seconds, and a sale in the second one shift
  // closed and the next opened would count in both drawers.
  std::string sql = fmt::format(
      "SELECT COALESCE(SUM({}), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
      "JOIN payment_methods m ON m.id = p.method_id "
      "WHERE m.type = 'cash' AND {} AND s.shift_id = ?",
      expr, kSaleInItsShiftsDrawer);
  auto r = q.QueryRow(ctx, sql, shift_id).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), context));
  return *r;
}

namespace {

// Net cash of a payment as a drawer sees it: taken less change on a sale, the
// same given back on a return.
constexpr std::string_view kNetCash =
    "CASE s.sale_type WHEN 'sale' THEN p.amount - p.change_given "
    "WHEN 'return' THEN p.change_given - p.amount ELSE 0 END";

// The net cash of this till's own sales s (till id empty) where condition
// holds, its {} filled with a's and b's conditions, their values in order.
Result<int64_t> sumOwnCash(const Context& ctx, db::Querier& q, std::string_view condition, const SaleCondition& a,
                           const SaleCondition& b, std::string_view what) {
  std::string sql = fmt::format(
      "SELECT COALESCE(SUM({}), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
      "JOIN payment_methods m ON m.id = p.method_id WHERE m.type = 'cash' AND s.till_id = '' AND {}",
      kNetCash, fmt::format(fmt::runtime(condition), a.Where, b.Where));
  std::vector<db::Value> args = a.Args;
  args.insert(args.end(), b.Args.begin(), b.Args.end());
  auto r = q.QueryRow(ctx, sql, args).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), what));
  return *r;
}

}  // namespace

Result<int64_t> ShiftsRepo::SumCashOutsideShifts(const Context& ctx, db::Querier& q, const CashSpan& span) const {
  // A sale no shift counts is one written with none open on its register
  // (sumShiftCash).
  return sumOwnCash(ctx, q,
                    "s.shift_id IS NULL AND ({}) AND (s.status = 'completed' OR (s.status = 'voided' AND "
                    "s.completed_at IS NOT NULL AND (s.void_shift_id IS NOT NULL OR ({}))))",
                    span.Made, span.VoidedAfter, "sum cash outside shifts");
}

Result<int64_t> ShiftsRepo::SumCashGivenBackOutsideShifts(const Context& ctx, db::Querier& q,
                                                          const CashSpan& span) const {
  return sumOwnCash(ctx, q,
                    "s.status = 'voided' AND s.completed_at IS NOT NULL AND s.void_shift_id IS NULL AND ({}) AND "
                    "(s.shift_id IS NOT NULL OR ({}))",
                    span.Voided, span.MadeBefore, "sum cash given back outside shifts");
}

Result<int64_t> ShiftsRepo::SumCashPaymentsForShift(const Context& ctx, db::Querier& q,
                                                    std::string_view shift_id) const {
  return sumShiftCash(ctx, q, kNetCash, shift_id, "sum cash payments");
}

Result<int64_t> ShiftsRepo::SumCashTipsForShift(const Context& ctx, db::Querier& q, std::string_view shift_id) const {
  return sumShiftCash(ctx, q, "p.tip_amount", shift_id, "sum cash tips");
}

Result<int64_t> ShiftsRepo::SumCashVoidedBackInShift(const Context& ctx, db::Querier& q,
                                                     std::string_view shift_id) const {
  // A sale voided in the shift it was written in took nothing from any
  // drawer: its cash never counted.
  std::string sql = fmt::format(
      "SELECT COALESCE(SUM({}), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
      "JOIN payment_methods m ON m.id = p.method_id "
      "WHERE m.type = 'cash' AND s.status = 'voided' AND s.void_shift_id = ? AND s.shift_id IS NOT s.void_shift_id",
      kNetCash);
  auto r = q.QueryRow(ctx, sql, shift_id).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "sum cash voided back"));
  return *r;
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
  std::string found;
  if (auto st = q.QueryRow(ctx, "SELECT id FROM shifts WHERE id = ?", shift_id).Scan(found); !st) {
    return Fail(Wrap(st.error(), "query shift"));
  }
  auto net = SumCashPaymentsForShift(ctx, q, shift_id);
  if (!net) return Fail(net.error());
  auto tips = SumCashTipsForShift(ctx, q, shift_id);
  if (!tips) return Fail(tips.error());
  auto voided = SumCashVoidedBackInShift(ctx, q, shift_id);
  if (!voided) return Fail(voided.error());
  auto adjustments = SumShiftAdjustments(ctx, q, shift_id);
  if (!adjustments) return Fail(adjustments.error());
  // Sums of sums: right or refused, never wrapped or clamped.
  auto sales = money::AddChecked(*net, -*tips);
  auto drawer = money::AddChecked(opening_cash, *net);
  auto kept = drawer && *voided != INT64_MIN ? money::AddChecked(*drawer, -*voided) : std::nullopt;
  auto expected = kept ? money::AddChecked(*kept, *adjustments) : std::nullopt;
  if (*tips == INT64_MIN || !sales || !expected) {
    return Fail(Errorf("shift {} cash: the sum goes beyond what an amount can hold", shift_id));
  }
  return ShiftCash{
      .Opening = opening_cash,
      .CashSales = *sales,
      .TipsHeldOut = *tips,
      .VoidsHandedBack = *voided,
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
