/*
 * Hands a payment action to the dispatcher with the environment's database and bus, substituting a
 * shared subscriber-less bus when none is set.
 */
#include "internal/pos/payment_env.h"

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/payments/payment_bus.h"

namespace cv::pos {

payments::PaymentBus& PaymentBusOf(const PaymentEnv& env) {
  if (env.Bus) return *env.Bus;
  // Static, so the returned reference outlives the call.
  static const std::shared_ptr<payments::PaymentBus> none = payments::NoSubscribersBus();
  return *none;
}

payments::DispatchOutcome DispatchPayment(const Context& ctx, const PaymentEnv& env, std::string_view entry_key,
                                          std::string_view action, std::string_view event_id, nlohmann::json& payload) {
  // Checked before *env.Db below; payload stays untouched on this path.
  if (!env.Db) return {.Err = Error("payment gate: no database")};
  return payments::DispatchPaymentEvent(ctx, *env.Db, PaymentBusOf(env), entry_key, action, event_id, payload);
}

}  // namespace cv::pos
