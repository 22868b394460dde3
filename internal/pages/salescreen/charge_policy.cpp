/*
 * Turns a plug-in's JSON answer into the charge policy a basket uses, and keeps that policy for
 * one bus generation. An answer passes through decodeChargePolicyAnswer, which refuses the whole
 * body when one field has the wrong type, and then through validateChargePolicy and
 * validateChargeItems, which repair or drop single values instead. pluginChargePolicyAsker runs
 * this chain between two short holds of mu_: one to look in the cache, one to store the result. A
 * failed or unreadable answer is never stored, while the fact that nobody answered is.
 */
#include "internal/pages/salescreen/charge_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/shared_bus_asks.h"
#include "internal/pos/service.h"
#include "internal/print/event_bus.h"

namespace cv::pages::salescreen {

namespace {

constexpr int64_t kMaxBP = 10000;

// A key that is absent or null leaves the field as it is; a value of another
// type makes the whole answer unreadable.
template <class T>
bool readPolicyField(const nlohmann::json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // The parser keeps non-negative integers as unsigned, so a value above INT64_MAX has to be
    // refused before the signed read, which would turn it negative. A fraction such as 1.5 is not
    // an integer and is refused too.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) return false;
    out = it->get<int64_t>();
  } else {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

// The key and field names serve only the log line. With the limit of 10000, -5 becomes 0, 12000
// becomes 10000, and 10000 itself passes silently.
int64_t clampRate(std::string_view key, std::string_view field, int64_t v) {
  if (v < 0) {
    logging::Printf("charge.policy.ask: charge \"{}\" {} {} below 0 — clamped", key, field, v);
    return 0;
  }
  if (v > kMaxBP) {
    logging::Printf("charge.policy.ask: charge \"{}\" {} {} above 10000 (100%) — clamped", key, field, v);
    return kMaxBP;
  }
  return v;
}

}  // namespace

std::optional<chargePolicyAskResponse> decodeChargePolicyAnswer(std::string_view body) {
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next
  // check turns into "nothing".
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  chargePolicyAskResponse r;
  // A body of plain null counts as an answer with every field at its default, the same as "{}".
  if (doc.is_null()) return r;
  if (!readPolicyField(doc, "service_charge_permitted", r.ServiceChargePermitted) ||
      !readPolicyField(doc, "service_charge_default_rate_bp", r.ServiceChargeDefaultRateBP) ||
      !readPolicyField(doc, "service_charge_tax_basis_bp", r.ServiceChargeTaxBasisBP) ||
      !readPolicyField(doc, "tip_default_recipient", r.TipDefaultRecipient) ||
      !readPolicyField(doc, "fiscal_business_case", r.FiscalBusinessCase)) {
    return std::nullopt;
  }
  auto charges = doc.find("charges");
  if (charges == doc.end() || charges->is_null()) return r;
  if (!charges->is_array()) return std::nullopt;
  for (const auto& c : *charges) {
    // One malformed charge rejects the whole answer, including the policy fields already read
    // above.
    if (!c.is_object()) return std::nullopt;
    chargePolicyAskChargeItem item;
    if (!readPolicyField(c, "key", item.Key) || !readPolicyField(c, "label", item.Label) ||
        !readPolicyField(c, "default_rate_bp", item.DefaultRateBP) ||
        !readPolicyField(c, "tax_basis_bp", item.TaxBasisBP) || !readPolicyField(c, "base", item.Base)) {
      return std::nullopt;
    }
    r.Charges.push_back(std::move(item));
  }
  return r;
}

std::vector<pos::ChargeItem> validateChargeItems(const std::vector<chargePolicyAskChargeItem>& items) {
  std::vector<pos::ChargeItem> out;
  std::set<std::string> taken;
  for (const auto& in : items) {
    // The trimmed key keeps its case in the result; only the folded copy is compared. "  Delivery
    // " is stored as "Delivery", and a later "delivery" is then a duplicate.
    std::string key(TrimSpace(in.Key));
    if (key.empty()) {
      logging::Printf("charge.policy.ask: plugin answer declared a charge with an empty key — dropped");
      continue;
    }
    std::string folded = ToLowerASCII(key);
    if (folded == "service_charge") {
      logging::Printf("charge.policy.ask: plugin answer declared reserved key \"{}\" in charges — dropped", in.Key);
      continue;
    }
    // The first charge with a key wins, and the survivors keep the order in which the plug-in sent
    // them.
    if (!taken.insert(folded).second) {
      logging::Printf("charge.policy.ask: plugin answer declared duplicate charge key \"{}\" — dropped", in.Key);
      continue;
    }
    pos::ChargeItem item;
    item.Key = key;
    item.Label = in.Label;
    item.DefaultRateBP = clampRate(in.Key, "default_rate_bp", in.DefaultRateBP);
    item.TaxBasisBP = clampRate(in.Key, "tax_basis_bp", in.TaxBasisBP);
    if (in.Base == "net_lines" || in.Base == "net_lines_plus_prior_charges") {
      item.Base = in.Base;
    } else {
      if (!in.Base.empty()) {
        logging::Printf("charge.policy.ask: charge \"{}\" unknown base \"{}\" — defaulted to net_lines", in.Key,
                        in.Base);
      }
      item.Base = "net_lines";
    }
    out.push_back(std::move(item));
  }
  return out;
}

pos::ChargePolicy validateChargePolicy(const chargePolicyAskResponse& a) {
  pos::ChargePolicy p;
  // Only an explicit false forbids the service charge; an absent or null field permits it.
  p.ServiceChargePermitted = a.ServiceChargePermitted.value_or(true);
  // These two rates have a lower bound only: -3 becomes 0, but 25000 stays 25000, unlike the rates
  // of a named charge.
  p.ServiceChargeDefaultRateBP = std::max<int64_t>(a.ServiceChargeDefaultRateBP, 0);
  p.ServiceChargeTaxBasisBP = std::max<int64_t>(a.ServiceChargeTaxBasisBP, 0);
  // The match is exact, so "Employee" is ignored and the field keeps the default of
  // pos::ChargePolicy.
  if (a.TipDefaultRecipient == "business" || a.TipDefaultRecipient == "employee") {
    p.TipDefaultRecipient = a.TipDefaultRecipient;
  }
  p.FiscalBusinessCase = a.FiscalBusinessCase;
  p.Charges = validateChargeItems(a.Charges);
  return p;
}

void warnIgnoredChargePolicyPlugins(const std::vector<std::string>& subscribers, std::string_view answered_by) {
  // The list has to be in the order of asking, since everything after the answering plug-in is
  // reported as ignored. With alpha, beta, gamma and an answer from beta, only gamma is named. An
  // answering id that is not in the list gives no warning.
  auto it = std::find(subscribers.begin(), subscribers.end(), answered_by);
  if (it == subscribers.end()) return;
  std::vector<std::string> ignored(it + 1, subscribers.end());
  if (ignored.empty()) return;
  logging::L().Warnf(
      "charge.policy.ask: using the policy of plugin {}; {} also subscribed but were not asked (the first answer in "
      "plugin id order wins)",
      answered_by, fmt::join(ignored, ", "));
}

// An absent bus is replaced here, so the other methods use bus_ without checking it.
pluginChargePolicyAsker::pluginChargePolicyAsker(std::shared_ptr<print::EventBus> bus)
    : bus_(bus ? std::move(bus) : print::NoPluginsBus()) {}

uint64_t pluginChargePolicyAsker::AnswersStamp() { return stamp_.At(bus_->Generation()); }

std::optional<pos::ChargePolicy> pluginChargePolicyAsker::AskChargePolicy() {
  if (!bus_->HasSubscribers(kChargePolicyAsk)) return std::nullopt;
  // Read before the ask, so that a plug-in change during the ask leaves the answer filed under the
  // older generation and the next call asks again.
  const uint64_t gen = bus_->Generation();
  {
    std::lock_guard lock(mu_);
    // A stored "nobody answered" is a hit as well and returns nothing without another ask.
    if (known_ && gen_ == gen) {
      if (!cached_.Answered) return std::nullopt;
      return cached_.Policy;
    }
  }
  // Not the request's context: a basket change must not fail because the
  // request that made it went away.
  auto asked = bus_->AskFrom(Context::Background(), kChargePolicyAsk, "{}");
  if (!asked) {
    // The cache stays untouched on failure, so the next call asks again even in the same
    // generation.
    stamp_.Unsettle();
    return std::nullopt;
  }
  chargePolicyAnswer result;
  if (asked->answered) {
    auto decoded = decodeChargePolicyAnswer(asked->body);
    if (!decoded) {
      stamp_.Unsettle();
      return std::nullopt;
    }
    result.Policy = validateChargePolicy(*decoded);
    result.Answered = true;
  }
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    // The lock was free during the ask, so another thread may have stored a newer answer
    // meanwhile. A slow ask from generation 3 must not overwrite the one from generation 4.
    if (!(known_ && gen_ > gen)) {
      gen_ = gen;
      known_ = true;
      cached_ = result;
      // The flag warned_ is needed beside the number, because warned_gen_ starts at 0 and could
      // equal a real generation.
      if (result.Answered && !(warned_ && warned_gen_ == gen)) {
        warned_ = true;
        warned_gen_ = gen;
        warn = true;
      }
    }
  }
  if (warn) warnIgnoredChargePolicyPlugins(bus_->Subscribers(kChargePolicyAsk), asked->plugin_id);
  if (!result.Answered) return std::nullopt;
  // The caller gets the answer to its own ask, even when a newer one was kept in the cache.
  return result.Policy;
}

std::shared_ptr<pos::ChargePolicyAsker> installChargePolicyAsker(const Deps& deps) {
  auto asker = std::make_shared<pluginChargePolicyAsker>(SharedBusAsks(deps.Db));
  if (deps.Engine) deps.Engine->SetChargePolicyAsker(asker);
  if (deps.KioskEngine) deps.KioskEngine->SetChargePolicyAsker(asker);
  return asker;
}

}  // namespace cv::pages::salescreen
