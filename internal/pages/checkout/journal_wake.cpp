/*
 * Passes the wake straight on to the replication push, keeping no state.
 */
#include "internal/pages/checkout/journal_wake.h"

#include "internal/replication/push.h"

namespace cv::pages::checkout {

void wakeJournalPush() { replication::WakePush(); }

}  // namespace cv::pages::checkout
