#pragma once
// What a stored sale took for the goods and charges it sold. A multi-purpose
// voucher sold in the sale is money held for a later sale, not takings: it
// counts when the voucher is spent, and the vouchers issued are reported on
// their own. Every figure of sales revenue uses this one expression so that
// the reports page, the X reports and the Z paper add up to each other.

#include <string_view>

namespace cv::reports {

// The takings of the sale row under alias "s", in minor units.
inline constexpr std::string_view kSaleTakings = "(s.total - s.voucher_issue_total)";
// A sale of sales s that took money for vouchers alone: it sold vouchers and
// took nothing beside them, so it carries no revenue.
inline constexpr std::string_view kVoucherOnlySale =
    "(s.sale_type = 'sale' AND s.voucher_issue_total > 0 AND s.total = s.voucher_issue_total)";

}  // namespace cv::reports
