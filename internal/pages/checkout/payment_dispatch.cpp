#include "internal/pages/checkout/payment_dispatch.h"

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/payments/payment_bus.h"

namespace cv::pages::checkout {

payments::DispatchOutcome blockingPaymentEventDispatch(const Context& ctx, const Deps& deps, std::string_view entry_key,
                                                       std::string_view action, std::string_view event_id,
                                                       nlohmann::json& payload) {
  if (!deps.Db) return {.Err = Error("payment gate: no database")};
  std::shared_ptr<payments::PaymentBus> bus = deps.PaymentBus ? deps.PaymentBus : payments::NoSubscribersBus();
  return payments::DispatchPaymentEvent(ctx, *deps.Db, *bus, entry_key, action, event_id, payload);
}

}  // namespace cv::pages::checkout
