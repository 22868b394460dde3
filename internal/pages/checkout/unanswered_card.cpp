/*
 * Finds the card legs of a tender that neither a reader nor a payment plug-in would answer. Each
 * leg is matched to the active payment methods, then checked for a chosen reader, for a tap entry
 * and for a plug-in routed to "authorize". What comes back are positions in legs, in their order,
 * and one failed lookup fails the whole call.
 */
#include "internal/pages/checkout/unanswered_card.h"

#include <map>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/pages/checkout/tap_gate.h"
#include "internal/pages/deps.h"
#include "internal/payments/event_dispatch.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/sales.h"
#include "internal/sales/payment_methods_repo.h"

namespace cv::pages::checkout {

Result<std::vector<size_t>> unansweredCardLegs(const Context& ctx, const Deps& deps,
                                               const std::vector<pos::PaymentInput>& legs) {
  std::vector<size_t> out;
  if (!deps.Db) return Fail(Error("card legs: no database"));
  auto methods = sales::PaymentMethodsRepo().ListActivePaymentMethods(ctx, *deps.Db);
  if (!methods) return Fail(Wrap(methods.error(), "card legs: payment methods"));
  std::map<std::string, std::string, std::less<>> types;
  for (const auto& m : *methods) types[m.ID] = ToLowerASCII(TrimSpace(m.Type));
  std::shared_ptr<payments::PaymentBus> bus = deps.PaymentBus ? deps.PaymentBus : payments::NoSubscribersBus();
  for (size_t i = 0; i < legs.size(); ++i) {
    const pos::PaymentInput& leg = legs[i];
    auto type = types.find(leg.MethodID);
    // The stored type decides for a method on the active list, so an id "card" of type "cash" is
    // no card leg; off the list, the exact id "card" is what counts.
    bool card = type != types.end() ? type->second == "card" : leg.MethodID == "card";
    if (!card || !leg.ReaderRowID.empty()) continue;
    // A tap entry never passes unanswered: the gate refuses it without a plug-in.
    auto tap = tapEntryErr(ctx, deps, leg.MethodID);
    if (!tap) return Fail(Wrap(tap.error(), "card legs"));
    if (tap->IsTap) continue;
    auto route = payments::RoutePaymentAction(ctx, *deps.Db, *bus, leg.MethodID, "authorize");
    if (!route) return Fail(Wrap(route.error(), "card legs"));
    if (route->PluginID.empty()) out.push_back(i);
  }
  return out;
}

}  // namespace cv::pages::checkout
