#pragma once
// The payment steps whose outcome the storage refused (pos::UnrecordedSteps
// on the sale services), written to their attempts as soon as the storage
// takes writes again: by a task that tries every few seconds while any is
// kept (and once more as the till stops; what is still kept then waits in its
// file for the next start), and by whoever reads the payments needing
// attention, just before. The same task runs the start's sweep of the last
// run's open payments again while the storage refused it (pos::StartSweep).

#include <cstddef>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::tasks {
class Group;
}
namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::checkout {

// One round now; answers how many steps are still kept (0 without any).
size_t writeUnrecordedSteps(const Context& ctx, const Deps& deps, const SaleServices& sale);

// The start's sweep of what the last run left open (pos::StartSweep), once
// more when it is still owed; after the kept steps, whose reversals it must
// not owe a second time. Answers whether nothing is owed any more.
bool sweepLastRun(const Context& ctx, const Deps& deps, const SaleServices& sale);

// The payments needing attention (at most limit, oldest first) as the till
// knows them: what is kept is written first and the start's sweep run when
// owed; what is still kept counts as it says (pos::UnrecordedSteps::Overlay),
// and what the sweep still owes as it would write it (pos::StartSweep::Overlay).
Result<std::vector<payments::PaymentAttempt>> paymentsNeedingAttention(const Context& ctx, const Deps& deps,
                                                                       const SaleServices& sale, int limit);

void StartUnrecordedStepsWriter(const Context& ctx, const Deps& deps, const SaleServices& sale, tasks::Group& wg);

}  // namespace cv::pages::checkout
