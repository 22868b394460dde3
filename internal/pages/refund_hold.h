#pragma once
// A refund's hold, taken where every till's refunds of a sale are counted
// before any money goes out: on the main till where this till follows one,
// on this till where it follows none. The main till answers for the whole
// shop; while it cannot be reached, a till that follows it refunds nothing,
// since what the other tills gave back meanwhile cannot be known here. A
// hold whose refund did not happen is given up; a release the main till did
// not confirm is owed and sent again before the next refund. Safe from any
// request.

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pos/sales.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// The main till could not be reached, or its answer could not be read: the
// refund cannot be checked against the other tills' refunds of the sale.
extern const Error ErrRefundHoldUnconfirmed;  // "the main till could not confirm what is left to refund"

// Holds the return in (its SaleID the hold's id, its OriginalSaleID the
// sale) paying back total. The refusals of the holding books come back as
// the engine's errors (pos::ErrReturnExceedsSale, ErrReturnExceedsMethod,
// ErrReturnOfUncompletedSale, ErrReturnChangedMeanwhile); an unreachable
// main till as ErrRefundHoldUnconfirmed (a hold that may have been taken is
// given up).
Status holdRefund(const Context& ctx, const Deps& deps, const pos::SaleInput& in, int64_t total);

// Gives the hold up: its refund paid nothing out. Never fails: a release the
// main till did not confirm is owed.
void releaseRefundHold(const Deps& deps, std::string_view id);

// Sends the owed releases; those still not confirmed stay owed.
void retryRefundHoldReleases(const Context& ctx, const Deps& deps);

}  // namespace cv::pages
