#include "internal/pos/unanswered_card.h"

#include <map>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/payments/event_dispatch.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/sales.h"
#include "internal/pos/tap_gate.h"
#include "internal/sales/payment_methods_repo.h"

namespace cv::pos {

Result<std::vector<size_t>> unansweredCardLegs(const Context& ctx, const PaymentEnv& env,
                                               const std::vector<pos::PaymentInput>& legs) {
  std::vector<size_t> out;
  if (!env.Db) return Fail(Error("card legs: no database"));
  auto methods = sales::PaymentMethodsRepo().ListActivePaymentMethods(ctx, *env.Db);
  if (!methods) return Fail(Wrap(methods.error(), "card legs: payment methods"));
  std::map<std::string, std::string, std::less<>> types;
  for (const auto& m : *methods) types[m.ID] = ToLowerASCII(TrimSpace(m.Type));
  payments::PaymentBus& bus = PaymentBusOf(env);
  for (size_t i = 0; i < legs.size(); ++i) {
    const pos::PaymentInput& leg = legs[i];
    auto type = types.find(leg.MethodID);
    bool card = type != types.end() ? type->second == "card" : leg.MethodID == "card";
    if (!card || !leg.ReaderRowID.empty()) continue;
    // A tap entry never passes unanswered: the gate refuses it without a plug-in.
    auto tap = tapEntryErr(ctx, env, leg.MethodID);
    if (!tap) return Fail(Wrap(tap.error(), "card legs"));
    if (tap->IsTap) continue;
    auto route = payments::RoutePaymentAction(ctx, *env.Db, bus, leg.MethodID, "authorize");
    if (!route) return Fail(Wrap(route.error(), "card legs"));
    if (route->PluginID.empty()) out.push_back(i);
  }
  return out;
}

}  // namespace cv::pos
