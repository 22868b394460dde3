#pragma once
// The ledger's records as JSON, with the keys the voucher API and the sale's
// answers carry (found by nlohmann::json through argument lookup).

#include <nlohmann/json_fwd.hpp>

#include "internal/vouchers/voucher_repo.h"

namespace cv::vouchers {

// "issue_vat_rate_bp" is null when absent.
void to_json(nlohmann::json& j, const Voucher& v);
// "actor_user_id" and "reason" are left out when empty.
void to_json(nlohmann::json& j, const VoucherTransaction& t);
void to_json(nlohmann::json& j, const VoucherTopUp& t);
void to_json(nlohmann::json& j, const VoucherRangeSummary& s);
// The voucher's keys at the top level with "issued_receipt_no".
void to_json(nlohmann::json& j, const VoucherListRow& r);
// The movement's keys at the top level with "receipt_no" and "actor_name".
void to_json(nlohmann::json& j, const VoucherHistoryRow& r);

}  // namespace cv::vouchers
