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

class UnrecordedSteps;

// JSON text; "" for a tender with nothing open.
std::string MarshalKeptTender(const KeptTender& t);
// "" reads as a tender with nothing open; unknown keys are ignored.
Result<KeptTender> UnmarshalKeptTender(std::string_view text);

// The tender as the next start takes it up: a leg that was under way when
// the till stopped is a leg of open outcome, locked with the legs taken
// before it under its tender's signature.
KeptTender TenderAfterStop(KeptTender t);

// TenderAfterStop, less every leg whose payment is over, and nothing at all
// when no leg of open outcome is left (the legs taken are then card money
// for a sale never stored, which the start owes back). A leg of open outcome
// whose payment attempt the store does not hold was never sent (the till
// stopped between keeping the leg and writing its attempt, and an attempt is
// written before anything goes to a plug-in). A leg the provider declined,
// or whose money's give-back was begun (its reversal attempt stands, or
// waits among the steps the storage refused, unrecorded), is spent: its key
// joins the spent keys, so that neither the lock nor its retry ever asks it
// again. An attempt that cannot be read keeps its leg.
KeptTender TenderToTakeUp(const Context& ctx, db::Querier& q, const KeptTender& kept,
                          const UnrecordedSteps* unrecorded);

}  // namespace cv::pos
