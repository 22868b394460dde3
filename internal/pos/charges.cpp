/*
 * Turns rates into charge amounts through the exclusive tax calculation, first for the service
 * charge and then for the policy's items, and leaves out what does not come to a positive amount.
 */
#include "internal/pos/charges.h"

#include "internal/pos/tax.h"

namespace cv::pos {

std::vector<ChargeInput> BuildCharges(Money base, int64_t service_charge_rate_bp, bool forbidden, bool policy_found,
                                      const ChargePolicy& policy) {
  std::vector<ChargeInput> out;
  if (forbidden) return out;
  // A charge is a percentage of the base, rounded as exclusive tax is.
  auto percent_of_base = [&base](int64_t rate_bp) { return ComputeTaxBasisPoints(base, rate_bp, false).Tax; };
  if (!policy_found || policy.ServiceChargePermitted) {
    Money amount = percent_of_base(service_charge_rate_bp);
    // A rate of 0 gives no entry, and neither does a base too small for it: 4 minor units at 1000
    // basis points are 0.4, which rounds to 0.
    if (amount.IsPositive()) {
      out.push_back({.Key = kServiceChargeKey,
                     .Amount = amount,
                     .TaxBasisBP = policy_found ? policy.ServiceChargeTaxBasisBP : 0,
                     .Base = kChargeBaseNetLines});
    }
  }
  if (policy_found) {
    for (const auto& item : policy.Charges) {
      Money amount = percent_of_base(item.DefaultRateBP);
      if (!amount.IsPositive()) continue;
      out.push_back({.Key = item.Key,
                     .Label = item.Label,
                     .Amount = amount,
                     .TaxBasisBP = item.TaxBasisBP,
                     .Base = kChargeBaseNetLines});
    }
  }
  return out;
}

}  // namespace cv::pos
