/*
 * Turns the raw bus answer into a short list of policies and fits a chosen policy into it.
 * AskReceiptPolicy sends the ask, decodeAnswer checks the shape of the body,
 * validateReceiptPolicies tidies the list and narrowReceiptPolicy applies it. A readable answer
 * and the lack of one are both cached; a failed ask or an unreadable body is not, so the next call
 * tries again.
 */
#include "internal/print/receipt_policy.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logging/logger.h"

namespace cv::print {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// "allowed_policies" of the answer's body; nothing when the body is not the
// JSON the ask expects (an object, or null, whose key holds a list of texts).
std::optional<std::vector<std::string>> decodeAnswer(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<std::string> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("allowed_policies");
  // A missing or null key gives an empty list, not nullopt: the caller caches it and logs nothing.
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& p : *it) {
    // One entry that is not a text rejects the whole answer, whereas an unknown text is only
    // dropped later.
    if (!p.is_string()) return std::nullopt;
    out.push_back(p.get<std::string>());
  }
  return out;
}

}  // namespace

receiptPolicyAnswer pluginReceiptPolicyAsker::AskReceiptPolicy(const Context& ctx) {
  if (!bus_->HasSubscribers(kReceiptPolicyAsk)) return {};
  // Read before the ask: if the plug-ins change while it runs, the answer is stored under the old
  // generation and the next call asks again.
  const uint64_t gen = bus_->Generation();
  {
    std::lock_guard lock(mu_);
    if (known_ && gen_ == gen) return cached_;
  }
  auto asked = bus_->AskFrom(ctx, kReceiptPolicyAsk, "{}");
  if (!asked) return {};
  receiptPolicyAnswer answer;
  if (asked->answered) {
    auto policies = decodeAnswer(asked->body);
    if (!policies) {
      logging::L().Warnf("receipt.policy.ask: plugin answer is not valid JSON — treated as unrestricted");
      return {};
    }
    answer.allowed = validateReceiptPolicies(*policies);
    // A list with no known policy left counts as unanswered but is still cached, so its warnings
    // are not logged on each call.
    answer.answered = !answer.allowed.empty();
  }
  std::lock_guard lock(mu_);
  gen_ = gen;
  known_ = true;
  cached_ = answer;
  return answer;
}

std::vector<std::string> validateReceiptPolicies(const std::vector<std::string>& policies) {
  std::vector<std::string> out;
  for (const auto& entry : policies) {
    std::string p = ToLowerASCII(TrimUnicodeSpace(entry));
    if (!knownReceiptPolicy(p)) {
      logging::L().Warnf("receipt.policy.ask: plugin answer declared unknown policy {} — dropped", Quote(entry));
      continue;
    }
    if (!contains(out, p)) out.push_back(std::move(p));
  }
  return out;
}

std::string narrowReceiptPolicy(std::string_view chosen, const receiptPolicyAnswer& answer) {
  if (!answer.answered || answer.allowed.empty() || contains(answer.allowed, chosen)) return std::string(chosen);
  if (contains(answer.allowed, "always")) return "always";
  return answer.allowed.front();
}

}  // namespace cv::print
