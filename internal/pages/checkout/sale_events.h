#pragma once
// What the rest of the system hears once a sale is written, published on the
// sale services' payment bus: "sale.completed" with the stored sale (also to the live cloud link)
// and one "stock.adjusted" per line that left or came back to the shelf. The
// payloads are the sale engine's (pos/sale_events.h).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/eventbus/payloads.h"
#include "internal/pos/sale_events.h"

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
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::checkout {


// The payloads are the sale engine's (pos/sale_events.h).
using pos::saleCompletedEventFor;
using pos::StockAdjustedEvent;
using pos::stockAdjustedForSale;
using pos::stockAdjustedJSON;
using pos::stockMovementReason;

// Each publisher below reads and records through q when given one: the
// caller's transaction, so that all the events of one sale reach the disk in
// one sync. Pass a context the request's end does not cancel.

// "sale.completed" for the stored sale; a sale that cannot be read
// publishes nothing.
void publishSaleCompleted(const Context& ctx, const Deps& deps, const SaleServices& services, std::string_view sale_id,
                          db::Querier* q = nullptr);
// One "stock.adjusted"; a delta of 0 publishes nothing, a zero time is now.
// With held (and q), its subscribers hear it only when the caller delivers
// held after its commit.
void publishStockAdjusted(const Context& ctx, const SaleServices& sale, const StockAdjustedEvent& e,
                          db::Querier* q = nullptr, payments::HeldDeliveries* held = nullptr);
// One "stock.adjusted" per line of the sale written.
void publishStockAdjustedForSale(const Context& ctx, const SaleServices& sale, const pos::SaleInput& in,
                                 db::Querier* q = nullptr, payments::HeldDeliveries* held = nullptr);

}  // namespace cv::pages::checkout
