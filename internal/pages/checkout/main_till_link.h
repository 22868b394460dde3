#pragma once
// The main till as this till reaches it: the sale engine's pos::MainTill over
// Deps, for the tender, the refund screen and the void of a stored sale
// alike. Whether this till follows a main till is Deps::FollowsMainTill; a
// till that follows one but cannot prove itself to it (no bearer for it, or
// one it refuses) refuses the voucher payments, refunds and voids only the
// main till can decide, as it does while the main till is away. On a main or
// single till every call answers from this till's own books. Holds nothing
// but Deps; safe from any thread.

#include <string_view>

#include "internal/pos/tender.h"

namespace cv::pages {
struct Deps;
}

namespace cv::pages::checkout {

class MainTillLink final : public pos::MainTill {
 public:
  explicit MainTillLink(const Deps& deps) : deps_(deps) {}

  // The voucher write-through (voucher_lookup.h) and the table claims.
  Result<VoucherHold> ReserveVoucher(const Context& ctx, std::string_view voucher_id, int64_t amount_minor,
                                     std::string_view sale_id, std::string_view actor_id) override;
  void ReleaseVoucher(const Context& ctx, std::string_view voucher_id, std::string_view sale_id,
                      std::string_view actor_id) override;
  void KeepVoucherReservations(const Context& ctx, std::string_view sale_id) override;
  void ReleaseTable(const Context& ctx, std::string_view table_id) override;

  // The refund and void holds (refund_hold.h).
  Status HoldRefund(const Context& ctx, const pos::SaleInput& in, int64_t total, int64_t tax) override;
  void ReleaseRefund(const Context& ctx, std::string_view id) override;
  Status HoldVoid(const Context& ctx, std::string_view sale_id) override;
  void ReleaseVoid(const Context& ctx, std::string_view sale_id) override;

 private:
  const Deps& deps_;
};

}  // namespace cv::pages::checkout
