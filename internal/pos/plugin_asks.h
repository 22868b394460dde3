#pragma once
// The two questions a basket puts to the shop's plug-ins: the tax rate of a
// line and the charge policy of the basket. One asker of each kind is shared
// by every basket of the process, so implementations must be safe for
// concurrent use; they may block while a plug-in answers, which is why the
// basket asks them outside its lock (service.h). The page shell's start gives
// every basket the plug-ins' askers; the NoPlugin askers answer as a shop
// without plug-ins would (tests, tools).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/pos/basket_line.h"
#include "internal/pos/charges.h"

namespace cv::pos {

struct TaxRateAnswer {
  int64_t RateBP = 0;
  // A plug-in gave a rate for this line.
  bool Answered = false;
  // No answer, and the plug-in responsible for tax rates is known to be
  // broken: taking payment for the line must be refused.
  bool Broken = false;
};

class TaxRateAsker {
 public:
  virtual ~TaxRateAsker() = default;
  virtual TaxRateAnswer AskTaxRateBP(const BasketLine& line, std::string_view order_type) = 0;
};

class ChargePolicyAsker {
 public:
  virtual ~ChargePolicyAsker() = default;
  // Nothing when no plug-in defines a policy.
  virtual std::optional<ChargePolicy> AskChargePolicy() = 0;
};

// Askers that answer "no plug-in": no rate, not broken; no policy.
std::shared_ptr<TaxRateAsker> NoPluginTaxRateAsker();
std::shared_ptr<ChargePolicyAsker> NoPluginChargePolicyAsker();

}  // namespace cv::pos
