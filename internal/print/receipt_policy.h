#pragma once
// The receipt print policies the plug-ins permit. Some countries fix whether a
// customer must be offered a paper receipt; the till does not hard-code that,
// it asks the plug-ins ("receipt.policy.ask", as a rule the country's fiscal
// plug-in answers) and narrows the shop's choice to what they permit. Every
// failure degrades to unrestricted.
//
// An asker caches its answer until the bus generation changes; its lock is
// never held during the ask, so two callers that miss the cache both ask and
// the last one to finish writes it. Safe from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/print/event_bus.h"

namespace cv::print {

inline constexpr std::string_view kReceiptPolicyAsk = "receipt.policy.ask";

// One of the three receipt policies a shop or a plug-in may set.
inline bool knownReceiptPolicy(std::string_view p) { return p == "always" || p == "ask" || p == "never"; }

struct receiptPolicyAnswer {
  std::vector<std::string> allowed;  // "always", "ask", "never", in the plug-in's order, no duplicates
  bool answered = false;             // false: unrestricted, and allowed is empty
};

class pluginReceiptPolicyAsker {
 public:
  explicit pluginReceiptPolicyAsker(std::shared_ptr<EventBus> bus) : bus_(std::move(bus)) {}

  receiptPolicyAnswer AskReceiptPolicy(const Context& ctx);

 private:
  std::shared_ptr<EventBus> bus_;
  std::mutex mu_;
  uint64_t gen_ = 0;  // of the cached answer
  bool known_ = false;
  receiptPolicyAnswer cached_;
};

// The known policies of a plug-in's list: trimmed, lower-cased, first
// occurrence kept; an unknown one is dropped with a WARN line.
std::vector<std::string> validateReceiptPolicies(const std::vector<std::string>& policies);

// A chosen policy within the permitted ones: kept when permitted, else
// "always" when that is, else the first permitted one. Unchanged when the
// answer is unrestricted.
std::string narrowReceiptPolicy(std::string_view chosen, const receiptPolicyAnswer& answer);

}  // namespace cv::print
