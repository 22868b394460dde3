#include "internal/pages/voucher_lookup.h"

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/pages/deps.h"
#include "internal/pos/voucher_ledger.h"

namespace cv::pages {

Result<voucherFacts> localVoucher(const Context& ctx, const Deps& deps, std::string_view id) {
  voucherFacts v;
  std::optional<std::string> holder;
  auto st = deps.Db->QueryRow(ctx, "SELECT id, holder_label, status, purpose FROM vouchers WHERE id = ?", id)
                .Scan(v.ID, holder, v.Status, v.Purpose);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(Errorw("voucher " + Quote(id) + ": voucher not found", {pos::ErrVoucherNotFound}));
    return Fail(Wrap(st.error(), "read voucher " + Quote(id)));
  }
  v.HolderLabel = holder.value_or("");
  return v;
}

primaryVoucherLookup lookupVoucherOnPrimary(const Context&, const Deps&, std::string_view) { return {}; }

}  // namespace cv::pages
