#pragma once
// The charges of a sale: the shop's service charge and the charges a plug-in's
// charge policy adds, each a percentage of the discounted goods. Plain values
// and a pure builder, safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/money/money.h"

namespace cv::pos {

using money::Money;

inline constexpr const char* kServiceChargeKey = "service_charge";
inline constexpr const char* kChargeBaseNetLines = "net_lines";

// One built charge.
struct ChargeInput {
  std::string Key;  // "service_charge" for the service charge
  std::string Label;
  Money Amount;
  // Above 0: the whole charge is taxed at this rate; 0: its tax is spread over
  // the sale's rates.
  int64_t TaxBasisBP = 0;
  std::string Base;  // "net_lines"
  bool operator==(const ChargeInput&) const = default;
};

// One charge a plug-in's policy defines.
struct ChargeItem {
  std::string Key;
  std::string Label;
  int64_t DefaultRateBP = 0;  // 0 … 10000
  int64_t TaxBasisBP = 0;     // 0 … 10000
  std::string Base;           // "net_lines" or "net_lines_plus_prior_charges"
  bool operator==(const ChargeItem&) const = default;
};

// What a shop's plug-in says about the charges of its baskets.
struct ChargePolicy {
  bool ServiceChargePermitted = false;
  int64_t ServiceChargeDefaultRateBP = 0;
  int64_t ServiceChargeTaxBasisBP = 0;
  std::string TipDefaultRecipient;  // "employee" or "business"
  std::string FiscalBusinessCase;
  std::vector<ChargeItem> Charges;
  bool operator==(const ChargePolicy&) const = default;
};

// The charges of a sale whose discounted goods come to base: nothing when the
// country forbids charges; else the service charge at rate (when there is no
// policy or the policy permits it), then each charge of the policy at its
// default rate, in policy order. Each is base × rate rounded half up and kept
// only when above 0; every one is a percentage of the same base. The service
// charge always uses the rate given, never the policy's default rate.
std::vector<ChargeInput> BuildCharges(Money base, int64_t service_charge_rate_bp, bool forbidden, bool policy_found,
                                      const ChargePolicy& policy);

}  // namespace cv::pos
