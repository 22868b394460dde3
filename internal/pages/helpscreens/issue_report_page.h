#pragma once
// Reporting a problem from any screen: the page that opens the capture panel,
// the bug button of the navigation rail and the upload that stores a report
// on the till at once (the cloud sync agent delivers it later). All three
// need the permission "issue_reporting".

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Reader;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::helpscreens {


inline constexpr int64_t kIssueReportUploadLimit = 32 << 20;

// At most limit bytes of the reader; more fails with "exceeds <limit> byte limit".
Result<std::string> readCappedOrReject(http::Reader& r, int64_t limit);

// "/report-issue", "GET /ui/bugreport-chip", "POST /api/issue-reports".
void registerIssueReportPage(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::helpscreens
