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
#include <mutex>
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

// Both askers tell a basket when asking again may answer differently: the
// stamp moves with everything their answers depend on, and after an answer
// they did not keep (a failed ask). 0: they cannot tell, ask every time.
class TaxRateAsker {
 public:
  virtual ~TaxRateAsker() = default;
  virtual TaxRateAnswer AskTaxRateBP(const BasketLine& line, std::string_view order_type) = 0;
  virtual uint64_t AnswersStamp() { return 0; }
};

class ChargePolicyAsker {
 public:
  virtual ~ChargePolicyAsker() = default;
  // Nothing when no plug-in defines a policy.
  virtual std::optional<ChargePolicy> AskChargePolicy() = 0;
  virtual uint64_t AnswersStamp() { return 0; }
};

// An asker's stamp over the inputs it is given: moves when one of them does
// and with every Unsettle. Never 0. Safe from any thread.
class AnswersStamper {
 public:
  uint64_t At(uint64_t a, uint64_t b = 0) {
    std::lock_guard lk(mu_);
    if (n_ == 0 || a != a_ || b != b_) ++n_, a_ = a, b_ = b;
    return n_;
  }
  void Unsettle() {
    std::lock_guard lk(mu_);
    ++n_;
  }

 private:
  std::mutex mu_;
  uint64_t n_ = 0, a_ = 0, b_ = 0;
};

// Askers that answer "no plug-in": no rate, not broken; no policy.
std::shared_ptr<TaxRateAsker> NoPluginTaxRateAsker();
std::shared_ptr<ChargePolicyAsker> NoPluginChargePolicyAsker();

}  // namespace cv::pos
