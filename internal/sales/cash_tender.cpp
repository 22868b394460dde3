#include "internal/sales/sales_internal.h"

namespace cv::sales {

Result<std::set<std::string>> cashMethodIDs(const Context& ctx, db::Querier& q) {
  auto rows = q.Query(ctx, "SELECT id FROM payment_methods WHERE type = 'cash'");
  if (!rows) return Fail(Wrap(rows.error(), "list cash payment methods"));
  std::set<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "scan cash payment method"));
    out.insert(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Status applyCashSales(const Context& ctx, db::Querier& q, CashReconciliation& rec, std::span<const EODMethod> methods,
                      std::span<const EODTip> tips) {
  auto cash = cashMethodIDs(ctx, q);
  if (!cash) return Fail(cash.error());
  int64_t sales = 0;
  int64_t held = 0;
  for (const EODMethod& m : methods) {
    if (cash->contains(m.Method)) sales += m.In - m.Out;
  }
  for (const EODTip& t : tips) {
    if (cash->contains(t.Method)) held += t.Amount;
  }
  // Tips paid in cash belong to the staff, not to the takings.
  rec.CashSales = sales - held;
  rec.TipsHeldOut = held;
  return Ok();
}

}  // namespace cv::sales
