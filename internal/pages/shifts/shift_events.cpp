/*
 * Tells plug-ins about finished drawer actions over the payment bus. A dispatch function first
 * looks for a bus with subscribers to its event, and only then copies the figures into a payload
 * for the matching send function, which calls the replaceable publisher variable. The shared send
 * template runs that call on a fresh context and keeps errors and faults in the log. Nothing comes
 * back to the caller, so a lost event shows only as a log line and is not tried again here.
 */
#include "internal/pages/shifts/shift_events.h"

#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/shifts.h"
#include "internal/reports/reports_repo.h"

namespace cv::pages::shifts {

namespace {

// A publisher that puts the payload on the bus as the JSON the encoder writes.
template <class Payload>
auto jsonPublisher(std::string_view event, std::string (*encode)(const Payload&)) {
  // The lambda keeps the event name as a view, so the text must outlive the publisher; the
  // constants passed below are string literals. The id returned by the bus is dropped, and only
  // its error is passed on.
  return [event, encode](const Context& ctx, payments::PaymentBus& bus, const Payload& p) -> Status {
    auto id = bus.Publish(ctx, event, encode(p));
    if (!id) return Fail(id.error());
    return Ok();
  };
}

// The publication outlives the request: a client that hung up right after
// its answer must not cut the plug-ins off.
template <class Payload, class Publisher>
void send(std::string_view label, std::string_view prefix, std::string_view event, std::string_view subject,
          payments::PaymentBus& bus, const Payload& p, const Publisher& publish) {
  logging::RecoverAndLog(label, [&] {
    Context detached;
    // Calling an empty std::function throws, so this check lets a cleared publisher variable
    // switch its event off quietly instead of logging a fault.
    if (!publish) return;
    if (auto st = publish(detached, bus, p); !st) {
      logging::L().Warnf("{}: publish {} for {}: {}", prefix, event, subject, st.error());
    }
  });
}

// The bus, or nothing when no plug-in listens to the event.
payments::PaymentBus* listeningBus(const SaleServices& sale, std::string_view event) {
  // A missing bus and a bus without subscribers both give null. The pointer is borrowed; ownership
  // stays with the sale services.
  if (!sale.PaymentBus || !sale.PaymentBus->HasSubscribers(event)) return nullptr;
  return sale.PaymentBus.get();
}

}  // namespace

// The payload type is deduced from the encoder, so an encoder of another payload would not compile
// here. A wrong event name would not be caught.
ShiftOpenedPublisher publishShiftOpened = jsonPublisher(kShiftOpenedEvent, &eventbus::EncodeShiftOpened);
ShiftClosedPublisher publishShiftClosed = jsonPublisher(kShiftClosedEvent, &eventbus::EncodeShiftClosed);
TillDrawerNoSalePublisher publishTillDrawerNoSale =
    jsonPublisher(kTillDrawerNoSaleEvent, &eventbus::EncodeTillDrawerNoSale);

// The request's context stays unnamed because send makes its own. The publisher variable is read
// at each call, so a replacement set before serving is used.
void sendShiftOpened(const Context&, payments::PaymentBus& bus, const ShiftOpenedPayload& p) {
  send("pages.shiftOpened", "shifts", kShiftOpenedEvent, p.ShiftID, bus, p, publishShiftOpened);
}
void sendShiftClosed(const Context&, payments::PaymentBus& bus, const ShiftClosedPayload& p) {
  send("pages.shiftClosed", "shifts", kShiftClosedEvent, p.ShiftID, bus, p, publishShiftClosed);
}
void sendTillDrawerNoSale(const Context&, payments::PaymentBus& bus, const TillDrawerNoSalePayload& p) {
  send("pages.tillDrawerNoSale", "no-sale", kTillDrawerNoSaleEvent, p.NoSaleID, bus, p, publishTillDrawerNoSale);
}

// The currency comes from the state at the moment of dispatch, not from the shift. The views are
// copied into the payload.
void dispatchShiftOpened(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view shift_id,
                         std::string_view register_id, std::string_view cashier_id, int64_t opening_cash,
                         std::string_view opened_at) {
  auto* bus = listeningBus(sale, kShiftOpenedEvent);
  if (!bus) return;
  sendShiftOpened(ctx, *bus,
                  ShiftOpenedPayload{.ShiftID = std::string(shift_id),
                                     .RegisterID = std::string(register_id),
                                     .CashierID = std::string(cashier_id),
                                     .Currency = deps.CurrentState().Currency,
                                     .OpeningCash = opening_cash,
                                     .OpenedAt = std::string(opened_at)});
}

// Amounts leave as integers in minor units. Expected cash and variance are passed on as the close
// worked them out, not recalculated.
void dispatchShiftClosed(const Context& ctx, const Deps& deps, const SaleServices& sale, const pos::ClosedShift& c) {
  auto* bus = listeningBus(sale, kShiftClosedEvent);
  if (!bus) return;
  sendShiftClosed(ctx, *bus,
                  ShiftClosedPayload{.ShiftID = c.ShiftID,
                                     .RegisterID = c.RegisterID,
                                     .CashierID = c.CashierID,
                                     .Currency = deps.CurrentState().Currency,
                                     .OpenedAt = c.OpenedAt,
                                     .ClosedAt = c.ClosedAt,
                                     .OpeningCash = c.OpeningCash.Minor(),
                                     .ClosingCash = c.ClosingCash.Minor(),
                                     .ExpectedCash = c.ExpectedCash.Minor(),
                                     .Variance = c.Variance.Minor(),
                                     .Skim = c.Skim.Minor(),
                                     .NewFloat = c.NewFloat.Minor()});
}

// This event carries no money and so needs no currency, which is why Deps is not asked for.
void dispatchTillDrawerNoSale(const Context& ctx, const SaleServices& sale, std::string_view no_sale_id,
                              const reports::NoSaleEvent& e) {
  auto* bus = listeningBus(sale, kTillDrawerNoSaleEvent);
  if (!bus) return;
  sendTillDrawerNoSale(ctx, *bus,
                       TillDrawerNoSalePayload{.NoSaleID = std::string(no_sale_id),
                                               .RegisterID = e.RegisterID,
                                               .TillID = e.TillID,
                                               .ActorID = e.ActorID,
                                               .ApproverID = e.ApproverID,
                                               .CreatedAt = e.CreatedAt});
}

}  // namespace cv::pages::shifts
