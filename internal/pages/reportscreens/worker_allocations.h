#pragma once
// The tips and service-charge pool tabs of the reports page and the routes
// that record payouts to workers, collections into the pool and export the
// payouts. Their pieces that a test reaches on its own are declared here.

#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::pages {
struct reportWindow;
}  // namespace cv::pages

namespace cv::pages::reportscreens {


// The business dates [from, to] of the window, both inclusive, "YYYY-MM-DD":
// the business date of its start and of the second before its end.
std::pair<std::string, std::string> workerAllocationDateRange(const reportWindow& w);

// The moment a payout or collection dated date is recorded at: that local
// date at now's local time of day (whole seconds), in UTC as RFC 3339. A date
// after today's local date sets future and gives no moment; a date that is no
// calendar day ("2024-02-30") is an error.
struct allocationMoment {
  std::string At;
  bool Future = false;
};
Result<allocationMoment> workerAllocationRequestedAt(std::string_view date, Time now);

}  // namespace cv::pages::reportscreens
