#pragma once
// A till's own refund holds of one of its sales as they travel in the sale's
// journal record to the main till: the holds it took in its own books while
// no push had carried the sale, so the main till takes them with the sale and
// counts them before any other till can refund it. Each names the return it
// becomes, its method, what it pays back, its shares of the sale's discount
// and charges, its lines and bands as that till priced them, and when it was
// taken. Pure.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/sales/refund_holds_repo.h"

namespace cv::sales {

// Holds a record may carry, and lines a hold may.
inline constexpr size_t kMaxWireHolds = 100;
inline constexpr size_t kMaxWireHoldLines = 500;

nlohmann::ordered_json RefundHoldsWire(const std::vector<RefundHold>& holds);
// Every number is range-checked before it is used (amounts within the one
// bound, money::kMaxAmountMinor, what is paid back not below 0, a quantity above 0
// and at most 1000000, a rate from 0 to 10000 basis points), every text
// bounded (64 bytes), the time RFC 3339; anything else refuses the list.
// The holds come back without a sale or a till: the reader gives them its own.
Result<std::vector<RefundHold>> ParseRefundHoldsWire(const nlohmann::json& list);

}  // namespace cv::sales
