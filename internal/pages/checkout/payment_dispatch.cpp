/*
 * Gathers the payment services a till was started with into one pos::PaymentEnv and sends payment
 * actions through it. The environment is built afresh for each dispatch and owns nothing.
 */
#include "internal/pages/checkout/payment_dispatch.h"

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/payments/payment_bus.h"

namespace cv::pages::checkout {

// Raw pointers from the owners' get(), so a service that was not installed arrives here as null.
pos::PaymentEnv paymentEnvOf(const Deps& deps, const SaleServices& sale) {
  return {.Db = deps.Db.get(),
          .Bus = sale.PaymentBus.get(),
          .Readers = sale.CardReaders.get(),
          .ReaderPay = sale.ReaderPay.get(),
          .Unrecorded = sale.UnrecordedSteps.get()};
}

payments::DispatchOutcome blockingPaymentEventDispatch(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                                       std::string_view entry_key, std::string_view action,
                                                       std::string_view event_id, nlohmann::json& payload) {
  return pos::DispatchPayment(ctx, paymentEnvOf(deps, sale), entry_key, action, event_id, payload);
}

}  // namespace cv::pages::checkout
