/*
 * Sorts out the card legs of a sale that neither a reader nor a plug-in answers for. Each leg
 * passes a chain of tests, from its reader binding through its method's type and the tap gate to
 * the payment route, and drops out at the first that settles it. A failed lookup ends the whole
 * call with an error, not a partial list.
 */
#include "internal/pos/unanswered_card.h"

#include <map>
#include <optional>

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
  // Each leg's method typed once, by its id: a method no longer active is
  // known by its id alone.
  std::map<std::string, std::optional<std::string>, std::less<>> types;
  payments::PaymentBus& bus = PaymentBusOf(env);
  for (size_t i = 0; i < legs.size(); ++i) {
    const pos::PaymentInput& leg = legs[i];
    if (!leg.ReaderRowID.empty()) continue;
    auto type = types.find(leg.MethodID);
    if (type == types.end()) {
      auto stored = sales::PaymentMethodsRepo().ActiveMethodType(ctx, *env.Db, leg.MethodID);
      if (!stored) return Fail(Wrap(stored.error(), "card legs: payment methods"));
      // The stored type is trimmed and lower-cased once here, so that " Card " compares equal to
      // "card" below.
      if (*stored) **stored = ToLowerASCII(TrimSpace(**stored));
      type = types.emplace(leg.MethodID, std::move(*stored)).first;
    }
    // Without a stored type the id is compared exactly as given: "card" counts, "Card" does not.
    bool card = type->second ? *type->second == "card" : leg.MethodID == "card";
    if (!card) continue;
    // A tap entry never passes unanswered: the gate refuses it without a plug-in.
    auto tap = tapEntryErr(ctx, env, leg.MethodID);
    if (!tap) return Fail(Wrap(tap.error(), "card legs"));
    if (tap->IsTap) continue;
    auto route = payments::RoutePaymentAction(ctx, *env.Db, bus, leg.MethodID, "authorize");
    if (!route) return Fail(Wrap(route.error(), "card legs"));
    // An empty plug-in id means that nobody takes the authorize step. The leg's index is kept, so
    // the caller can find it in its own list.
    if (route->PluginID.empty()) out.push_back(i);
  }
  return out;
}

}  // namespace cv::pos
