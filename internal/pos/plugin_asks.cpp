/*
 * Supplies the askers of a shop without plug-ins; they hold no state, so one instance of each,
 * made on the first call, serves every caller.
 */
#include "internal/pos/plugin_asks.h"

namespace cv::pos {

namespace {

class NoPluginTaxRates final : public TaxRateAsker {
 public:
  TaxRateAnswer AskTaxRateBP(const BasketLine&, std::string_view) override { return {}; }
  // Fixed because the answer never changes, and not 0, which would have it asked every time.
  uint64_t AnswersStamp() override { return 1; }
};

class NoPluginChargePolicy final : public ChargePolicyAsker {
 public:
  std::optional<ChargePolicy> AskChargePolicy() override { return std::nullopt; }
  uint64_t AnswersStamp() override { return 1; }
};

}  // namespace

std::shared_ptr<TaxRateAsker> NoPluginTaxRateAsker() {
  static const auto asker = std::make_shared<NoPluginTaxRates>();
  return asker;
}

std::shared_ptr<ChargePolicyAsker> NoPluginChargePolicyAsker() {
  static const auto asker = std::make_shared<NoPluginChargePolicy>();
  return asker;
}

}  // namespace cv::pos
