#pragma once
// What the plug-ins hear once a sale is written: the "sale.completed"
// payload with the stored sale and one "stock.adjusted" payload per line that
// left or came back to the shelf, built here so every caller publishes the
// same thing, and their publication inside the sale's own transaction.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/eventbus/payloads.h"

namespace cv {
class Context;
}
namespace cv::db {
class Querier;
}
namespace cv::payments {
class HeldDeliveries;
class PaymentBus;
}
namespace cv::sales {
struct SaleDetail;
}

namespace cv::pos {

struct SaleInput;

// The "sale.completed" payload of a stored sale as compact JSON, stamped
// with now; its customer and register stay empty.
std::string saleCompletedEventFor(const sales::SaleDetail& sale);

using StockAdjustedEvent = eventbus::StockAdjustedEvent;
// The "stock.adjusted" payload as compact JSON.
std::string stockAdjustedJSON(const StockAdjustedEvent& e);
// One event per line: a sale takes stock out ("sale"), a return puts it
// back ("refund").
std::vector<StockAdjustedEvent> stockAdjustedForSale(const pos::SaleInput& in);
// The reason word of a stock movement kind.
std::string stockMovementReason(std::string_view kind);

// The events of a stored sale on bus, their records written through q (the
// sale's own transaction, so they reach the disk with it) and their
// deliveries kept in held for its commit: "sale.completed" of sale, then one
// "stock.adjusted" per line of in. A refusal of the bus is logged, never the
// sale's failure.
void PublishSaleEventsIn(const Context& ctx, payments::PaymentBus& bus, db::Querier& q, const sales::SaleDetail& sale,
                         const SaleInput& in, payments::HeldDeliveries& held);
// The same where the stored sale is read only once a subscriber is to hear
// "sale.completed": sale gives it then (nullptr when it cannot be read, and
// the event tells the sale's id alone).
void PublishSaleEventsIn(const Context& ctx, payments::PaymentBus& bus, db::Querier& q, std::string_view sale_id,
                         const std::function<const sales::SaleDetail*()>& sale, const SaleInput& in,
                         payments::HeldDeliveries& held);

}  // namespace cv::pos
