#pragma once
// A change of an order's status and how it travels: the rules decide, the
// store writes it with its journal row, the audit log records it, the
// process's broadcaster carries it to every open event stream and the till
// link hears that orders changed. Also the order's latest status as the
// screens read it.
//
// A till that follows a main till asks the main till first for the list and
// for changes (mainTillOrders below); the main till holds the shop's order
// status. Where it does not answer, this till's own database decides.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sales/order_status_repo.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::db {
class Querier;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::orderstatus {

// The result of one status change; Status, Who and When come from the
// order's newest journal row after the attempt (empty when it has none).
struct orderStatusOutcome {
  bool Invalid = false;  // the requested status is no status
  bool Found = false;    // a sale has the receipt number
  bool Applied = false;  // the change was stored
  bool Tracked = false;  // the order has a journal row
  std::string Status, Who, When;
};

// Applies status to the order of receipt when the rules allow it; an
// applied change is audited, published on the board streams and announced
// to the linked tills. A refused one changes, audits and publishes nothing.
Result<orderStatusOutcome> applyOrderStatusCore(const Context& ctx, const Deps& deps, const SaleServices& services,
                                                std::string_view receipt, std::string_view status,
                                                std::string_view actor_id, std::string_view audit_actor,
                                                std::string_view source_till);

// The order's status: the main till's where it lists the order with one,
// else this till's journal; nullopt when neither knows one.
std::optional<std::string> latestOrderStatusForReceipt(const Context& ctx, const Deps& deps, db::Querier& q,
                                                       std::string_view receipt);

// The server-sent events of status changes, until the client leaves, a write
// fails or the broadcaster closes.
void streamOrderStatus(http::ResponseWriter& w, http::Request& r, const SaleServices& services);
// How long a quiet stream waits between its ": ping" comments (20 s; tests shorten it).
std::chrono::milliseconds& orderStreamPingEvery();
// The most streams open at once (64); the next is refused with 503 and its
// board keeps its own refresh.
inline constexpr int kMaxOrderStreams = 64;

// The main till's side of the board, for a till that follows one. The
// defaults answer "no main till", so this till's database decides; the
// main-till link installs the real calls.
struct mainTillStatusAnswer {
  std::string Status, Who, When;
};
// How the main till met a change sent to it.
enum class mainTillReply {
  kTaken,        // it answered the change (applied, or refused as a step back): Answer
  kNotTaken,     // no main till, never sent, or refused: this till decides
  kUnknown,      // it knows no order with the receipt number
  kUnconfirmed,  // no answer in time, though it may have got it and applied it
};
struct mainTillStatusOutcome {
  mainTillReply Reply = mainTillReply::kNotTaken;
  mainTillStatusAnswer Answer;  // with kTaken
};
struct mainTillOrders {
  // The main till's open orders; nullopt when there is no main till or it did not answer.
  std::function<std::optional<std::vector<sales::OrderListEntry>>(const Context&, const Deps&)> Fetch;
  // The main till's answer to a change.
  std::function<mainTillStatusOutcome(const Context&, const Deps&, std::string_view receipt, std::string_view status,
                                      std::string_view actor_id)>
      Apply;
};
mainTillOrders& mainTillOrderCalls();
// A change this till made while the main till did not take it, kept to be
// sent once the main till is back (a failure to keep it is logged).
void queueOrderStatusForMainTill(const Context& ctx, const Deps& deps, std::string_view receipt,
                                 std::string_view status, std::string_view actor_id, std::string_view at);
// Sends the kept changes oldest first until the main till does not answer;
// one it answered (taken, refused as a step back, or for an order it does
// not know) is done with. Answers how many are still kept.
size_t sendQueuedOrderStatus(const Context& ctx, const Deps& deps);
// Installs the calls to the main till ("/api/sync/orders" and its status
// change); they answer nothing while this till follows no main till.
void useMainTillForOrders();

// The main till's side: GET "/api/sync/orders", GET "/api/sync/orders/stream"
// and POST "/api/sync/orders/{receipt_no}/status".
void registerSyncOrders(auth::Router& router, const Deps& deps, const SaleServices& services);

}  // namespace cv::pages::orderstatus
