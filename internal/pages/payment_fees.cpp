/*
 * Reads the stored fees in one prefix query and keeps those of the given methods, keyed by method
 * id.
 */
#include "internal/pages/payment_fees.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::pages {

std::map<std::string, paymentFee> storedPaymentFees(const Context& ctx, const Deps& deps,
                                                    const std::vector<sales::PaymentMethod>& methods) {
  std::map<std::string, paymentFee> fees;
  if (!deps.Settings) return fees;
  auto all = deps.Settings->GetByPrefix(ctx, "payments.fee.");
  if (!all) return fees;
  for (const auto& m : methods) {
    auto it = all->find("payments.fee." + m.ID);
    if (it == all->end() || TrimSpace(it->second).empty()) continue;
    // With exceptions turned off, damaged JSON gives a discarded value, which fails the object
    // test below and skips only this method.
    auto j = nlohmann::json::parse(it->second, nullptr, false);
    if (!j.is_object()) continue;
    // A missing or non-integer member counts as 0, so {"bp": 1.5, "fixed": 20} keeps only the
    // fixed part.
    auto num = [&](const char* k) -> int64_t {
      auto f = j.find(k);
      return f != j.end() && f->is_number_integer() ? f->get<int64_t>() : 0;
    };
    paymentFee fee{.BP = num("bp"), .Fixed = num("fixed")};
    if (fee.BP > 0 || fee.Fixed > 0) fees[m.ID] = fee;
  }
  return fees;
}

}  // namespace cv::pages
