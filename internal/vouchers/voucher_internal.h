#pragma once
// The ledger's own routines, shared by its files and its tests only.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::vouchers {

// Every column of vouchers, in the order readVoucher scans them.
inline constexpr std::string_view kVoucherColumns =
    "v.id, COALESCE(v.holder_label, ''), v.original_amount, v.balance, v.currency, v.voucher_type, v.purpose, "
    "v.issue_vat_rate_bp, v.status, COALESCE(v.issued_sale_id, ''), v.created_at";

Status scanVoucher(db::Rows& rows, Voucher& v);
// The stored voucher; ErrNoRows (cv::Is) when there is none.
Result<Voucher> readVoucher(const Context& ctx, db::Querier& q, std::string_view id);
// "voucher \"id\": voucher not found"
Error notFound(std::string_view id);
// "text: a: b" keeping both as causes, the first one first.
Error twoCauses(std::string text, const Error& first, const Error& second);
// NULL for an empty text.
std::optional<std::string_view> nullIfEmpty(std::string_view s);

struct redemptionRow {
  std::string id;
  int64_t amount = 0;
  std::string till_id;
  bool found = false;
};
// The first "redemption" row of the voucher and sale; not found without a
// query when either id is empty.
Result<redemptionRow> voucherRedemptionRow(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                           std::string_view sale_id);
// Whether a ledger row with this id exists.
Result<bool> ledgerRowExists(const Context& ctx, db::Querier& q, std::string_view id);

}  // namespace cv::vouchers
