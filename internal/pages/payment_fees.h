#pragma once
// What each payment method's provider charges the shop, as the settings store
// keeps it ("payments.fee." and the method's id: {"bp", "fixed"}), read by the
// sale screen's fee hints and the settings page's fee rows.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/sales/payment_methods_repo.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

struct paymentFee {
  int64_t BP = 0;     // the percent part in basis points
  int64_t Fixed = 0;  // per transaction, minor units of the shop currency
};

// The methods' fees that charge something; a missing, blank or damaged value
// counts as no fee. Empty without a settings store or when it cannot be read.
std::map<std::string, paymentFee> storedPaymentFees(const Context& ctx, const Deps& deps,
                                                    const std::vector<sales::PaymentMethod>& methods);

}  // namespace cv::pages
