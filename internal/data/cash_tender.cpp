// Which takings are drawer cash: only payment methods of type "cash" count,
// whatever a method is called.
#include "internal/data/pos_repo.h"
#include "internal/db/db.h"

namespace cv::data {

Result<std::set<std::string>> POSRepo::cashMethodIDs(const Context& ctx) const {
  auto rows = db_->Query(ctx, "SELECT id FROM payment_methods WHERE type = 'cash'");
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

Status POSRepo::applyCashSales(const Context& ctx, CashReconciliation& rec, std::span<const EODMethod> methods,
                               std::span<const EODTip> tips) const {
  auto cash = cashMethodIDs(ctx);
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

}  // namespace cv::data
