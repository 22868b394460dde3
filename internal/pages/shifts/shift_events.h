#pragma once
// What plug-ins hear of the cash drawer: a shift opened, a shift closed, the
// drawer opened without a sale. The routes call the dispatchers after their
// answer is written; nothing is built while no plug-in subscribes, and a
// failed publication is logged and dropped, never reaching the client.
//
// The publisher variables are set once at start (or by a test before it
// serves) and read without a lock afterwards.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/eventbus/payloads.h"

namespace cv::payments {
class PaymentBus;
}
namespace cv::reports {
struct NoSaleEvent;
}
namespace cv::pos {
struct ClosedShift;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::shifts {


inline constexpr std::string_view kShiftOpenedEvent = "shift.opened";
inline constexpr std::string_view kShiftClosedEvent = "shift.closed";
inline constexpr std::string_view kTillDrawerNoSaleEvent = "till.drawer.no_sale";

// The records are the bus's own, so plug-ins read these events with the keys
// their contract fixes.
using ShiftOpenedPayload = eventbus::ShiftOpenedPayload;
using ShiftClosedPayload = eventbus::ShiftClosedPayload;
using TillDrawerNoSalePayload = eventbus::TillDrawerNoSalePayload;

using ShiftOpenedPublisher = std::function<Status(const Context&, payments::PaymentBus&, const ShiftOpenedPayload&)>;
using ShiftClosedPublisher = std::function<Status(const Context&, payments::PaymentBus&, const ShiftClosedPayload&)>;
using TillDrawerNoSalePublisher =
    std::function<Status(const Context&, payments::PaymentBus&, const TillDrawerNoSalePayload&)>;

// Each publishes its payload as JSON on the bus under its event name.
extern ShiftOpenedPublisher publishShiftOpened;
extern ShiftClosedPublisher publishShiftClosed;
extern TillDrawerNoSalePublisher publishTillDrawerNoSale;

void dispatchShiftOpened(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view shift_id,
                         std::string_view register_id, std::string_view cashier_id, int64_t opening_cash,
                         std::string_view opened_at);
void dispatchShiftClosed(const Context& ctx, const Deps& deps, const SaleServices& sale,
                         const pos::ClosedShift& closed);
void dispatchTillDrawerNoSale(const Context& ctx, const SaleServices& sale, std::string_view no_sale_id,
                              const reports::NoSaleEvent& event);

// The publishing steps: on a context the request's end does not cancel, a
// publish error logged at WARN, a fault caught and logged.
void sendShiftOpened(const Context& ctx, payments::PaymentBus& bus, const ShiftOpenedPayload& p);
void sendShiftClosed(const Context& ctx, payments::PaymentBus& bus, const ShiftClosedPayload& p);
void sendTillDrawerNoSale(const Context& ctx, payments::PaymentBus& bus, const TillDrawerNoSalePayload& p);

}  // namespace cv::pages::shifts
