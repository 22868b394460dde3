#pragma once
// What the rest of the system hears once a sale is written: the
// "sale.completed" payload with the stored sale, one "stock.adjusted" payload
// per line that left or came back to the shelf, and the record of a basket
// cleared without payment for the end-of-day report. The plug-in bus that
// will carry the payloads is not part of this build; the payloads are built
// here so every caller publishes the same thing.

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
namespace cv::http {
class Request;
}
namespace cv::pos {
struct BasketSnapshot;
struct SaleInput;
}  // namespace cv::pos
namespace cv::sales {
struct SaleDetail;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::checkout {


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

// Each publisher below reads and records through q when given one: the
// caller's transaction, so that all the events of one sale reach the disk in
// one sync. Pass a context the request's end does not cancel.

// "sale.completed" for the stored sale; a sale that cannot be read
// publishes nothing.
void publishSaleCompleted(const Context& ctx, const Deps& deps, std::string_view sale_id, db::Querier* q = nullptr);
// One "stock.adjusted"; a delta of 0 publishes nothing, a zero time is now.
void publishStockAdjusted(const Context& ctx, const Deps& deps, const StockAdjustedEvent& e, db::Querier* q = nullptr);
// One "stock.adjusted" per line of the sale written.
void publishStockAdjustedForSale(const Context& ctx, const Deps& deps, const pos::SaleInput& in,
                                 db::Querier* q = nullptr);

}  // namespace cv::pages::checkout
