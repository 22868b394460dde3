#pragma once
// The records a till sends its main till of its own journal, one builder
// for each kind, whichever way they go: the push as the till sells, and the
// replay of a join, which sends the new main till what it may lack. The
// main till's replay reads them; a main till of an older build reads the
// members it knows and passes over the rest, so a member is only ever
// added. Reads only; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db

namespace cv::reports {
struct NoSaleEvent;
struct ClearedBasket;
}  // namespace cv::reports

namespace cv::tilljournal {

// The record of one of this till's sales or returns by receipt number; none
// when it is gone. The sale as stored here ("sale": its detail, with its
// customer, note and whether its prices held their tax), who voided it here
// and why ("void"), for a return the sale it gives back from
// ("original_sale_id"), and for a sale the refund holds this till took of it
// ("refund_holds"): those of refunds made before any push carried it, so
// the main till counts them from the moment it holds the sale. register_id,
// when given, is the register the record names (a restored copy's sales go
// under the one its new main till gave it).
Result<std::optional<nlohmann::ordered_json>> SaleRecord(const Context& ctx, db::Querier& q,
                                                         std::string_view receipt,
                                                         std::string_view register_id = {});

// The refund holds this till took of its own sale, as its record carries them.
Result<nlohmann::ordered_json> OwnRefundHolds(const Context& ctx, db::Querier& q, std::string_view sale_id);

// A drawer opened without a sale, and a basket cleared before payment.
nlohmann::ordered_json NoSaleRecord(const reports::NoSaleEvent& e);
nlohmann::ordered_json ClearedBasketRecord(const reports::ClearedBasket& b);

// Whether this till sends its day closes to its main till: the sales copy
// keeps them there, and a satellite keeps none.
bool DayClosesGo(const Context& ctx, db::DB& db);

// One post of this till's day closes: those after an outbox number, up to
// a limit. A close that may not go (malformed) is logged and left out.
struct DayClosesPage {
  size_t read = 0;    // closes read, sent or left out
  size_t sent = 0;    // of them, in body
  int64_t last = 0;   // the outbox number of the last one read; 0 when none
  std::string body;   // their records, a JSON array
};
Result<DayClosesPage> DayClosesAfter(const Context& ctx, db::DB& db, int64_t after, int limit);

}  // namespace cv::tilljournal
