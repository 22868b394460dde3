#pragma once
// The baskets' charge policy from the shop's plug-ins: whether a sale may
// carry a service charge, how charges are taxed, who gets tips by default,
// the fiscal business case and further named charges. One asker serves every
// basket of the process; it asks "charge.policy.ask" once per bus generation
// and cleans each value, so a basket never sees a negative rate, an unknown
// base or a duplicate charge. Safe from any thread; the lock is never held
// while a plug-in answers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pos/charges.h"
#include "internal/pos/plugin_asks.h"

namespace cv::print {
class EventBus;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::salescreen {


inline constexpr std::string_view kChargePolicyAsk = "charge.policy.ask";

// A charge item as a plug-in sent it.
struct chargePolicyAskChargeItem {
  std::string Key;
  std::string Label;
  int64_t DefaultRateBP = 0;
  int64_t TaxBasisBP = 0;
  std::string Base;
};

// A plug-in's answer as it sent it.
struct chargePolicyAskResponse {
  std::optional<bool> ServiceChargePermitted;  // absent: permitted
  int64_t ServiceChargeDefaultRateBP = 0;
  int64_t ServiceChargeTaxBasisBP = 0;
  std::string TipDefaultRecipient;
  std::string FiscalBusinessCase;
  std::vector<chargePolicyAskChargeItem> Charges;
};

// The answer read from JSON; nothing when it is not the response's shape.
std::optional<chargePolicyAskResponse> decodeChargePolicyAnswer(std::string_view body);
pos::ChargePolicy validateChargePolicy(const chargePolicyAskResponse& answer);
// Drops empty, reserved and repeated keys, clamps rates to 0..10000 and
// defaults unknown bases to "net_lines", each with its log line.
std::vector<pos::ChargeItem> validateChargeItems(const std::vector<chargePolicyAskChargeItem>& items);
// Warns once about the subscribers after the answering one, never asked.
void warnIgnoredChargePolicyPlugins(const std::vector<std::string>& subscribers, std::string_view answered_by);

class pluginChargePolicyAsker final : public pos::ChargePolicyAsker {
 public:
  // bus absent: a till without plug-ins, where nothing answers.
  explicit pluginChargePolicyAsker(std::shared_ptr<print::EventBus> bus);
  std::optional<pos::ChargePolicy> AskChargePolicy() override;
  uint64_t AnswersStamp() override;

 private:
  struct chargePolicyAnswer {
    pos::ChargePolicy Policy;
    bool Answered = false;
  };
  std::shared_ptr<print::EventBus> bus_;
  pos::AnswersStamper stamp_;
  std::mutex mu_;
  uint64_t gen_ = 0;
  bool known_ = false;
  chargePolicyAnswer cached_;
  bool warned_ = false;
  uint64_t warned_gen_ = 0;
};

// Builds the one asker over the process's plug-in bus (SharedBusAsks over
// deps' database) and gives it to the register and kiosk baskets, each when
// present. Answers it for the baskets made later (the self-order sessions').
std::shared_ptr<pos::ChargePolicyAsker> installChargePolicyAsker(const Deps& deps);

}  // namespace cv::pages::salescreen
