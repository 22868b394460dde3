/*
 * Each override hands its call to the matching write-through or hold function together with the
 * stored Deps, so the decisions between main till and own books are made there. The object keeps a
 * reference, not a copy: the Deps must outlive it.
 */
#include "internal/pages/checkout/main_till_link.h"

#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/deps.h"
#include "internal/pages/refund_hold.h"
#include "internal/pages/voucher_lookup.h"

namespace cv::pages::checkout {

Result<pos::MainTill::VoucherHold> MainTillLink::ReserveVoucher(const Context& ctx, std::string_view voucher_id,
                                                                int64_t amount_minor, std::string_view sale_id,
                                                                std::string_view actor_id) {
  auto held = voucherRedeemWriteThrough(ctx, deps_, voucher_id, amount_minor, sale_id, actor_id);
  // A refused or failed reservation goes back as the error; on success only Handled is passed on.
  if (!held) return Fail(held.error());
  return VoucherHold{.Handled = held->Handled};
}

void MainTillLink::ReleaseVoucher(const Context& ctx, std::string_view voucher_id, std::string_view sale_id,
                                  std::string_view actor_id) {
  releaseVoucherOnPrimary(ctx, deps_, voucher_id, sale_id, actor_id);
}

void MainTillLink::KeepVoucherReservations(const Context& ctx, std::string_view sale_id) {
  keepVoucherReservations(ctx, deps_, sale_id);
}

void MainTillLink::ReleaseTable(const Context& ctx, std::string_view table_id) {
  // The result is dropped, so the caller does not learn whether the claim was released.
  releaseTableClaimWriteThrough(ctx, deps_, table_id);
}

Status MainTillLink::HoldRefund(const Context& ctx, const pos::SaleInput& in, int64_t total, int64_t tax) {
  return holdRefund(ctx, deps_, in, total, tax);
}

// The caller's context is not passed on, here and in ReleaseVoid, so its cancellation does not
// reach the release.
void MainTillLink::ReleaseRefund(const Context&, std::string_view id) { releaseRefundHold(deps_, id); }

Status MainTillLink::HoldVoid(const Context& ctx, std::string_view sale_id) { return holdVoid(ctx, deps_, sale_id); }

void MainTillLink::ReleaseVoid(const Context&, std::string_view sale_id) { releaseVoidHold(deps_, sale_id); }

}  // namespace cv::pages::checkout
