#pragma once
// The register basket's tender as its kept copy on disk holds it (the
// "tender" of kept_basket, beside the lines), and what it comes back as at
// the next start: a payment that was under way, or whose outcome nobody
// learned, comes back with its attempt, lock, leg keys and spent keys, so
// that the sale takes no other payment until that one is asked again under
// the same keys or settled. Plain functions; safe from any thread.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pos/pending_tender.h"

namespace cv::db {
class Querier;
}

namespace cv::pos {

// JSON text; "" for a tender with nothing open.
std::string MarshalKeptTender(const KeptTender& t);
// "" reads as a tender with nothing open; unknown keys are ignored.
Result<KeptTender> UnmarshalKeptTender(std::string_view text);

// The tender as the next start takes it up: a leg that was under way when
// the till stopped is a leg of open outcome, locked with the legs taken
// before it under its tender's signature.
KeptTender TenderAfterStop(KeptTender t);

// TenderAfterStop, less the legs of open outcome that were never sent: one
// whose payment attempt the store does not hold (the till stopped between
// keeping the leg and writing its attempt, and an attempt is written before
// anything goes to a plug-in). An attempt that cannot be read keeps its leg.
KeptTender TenderToTakeUp(const Context& ctx, db::Querier& q, const KeptTender& kept);

}  // namespace cv::pos
