#pragma once
// Where the shop keeps its archived end-of-day reports ("store.report_retention_mode":
// this till only, the cloud only, or both) and the small status the settings
// page shows for it: how many archived reports still wait for the cloud.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages {


inline constexpr std::string_view kRetentionModeKey = "store.report_retention_mode";
inline constexpr std::string_view kReportArchiveRefusedKey = "cloudsync.report_archive_refused_at";

// The stored mode trimmed; "till" when absent or empty. Any other text is
// returned as it stands (readers treat it as "till").
Result<std::string> readReportRetentionMode(const Context& ctx, const Deps& deps);
// Whether the trimmed mode sends reports to the cloud ("cloud" or "both").
bool retentionKeepsCloudCopy(std::string_view mode);

struct reportArchiveCloudStatus {
  bool Show = false;    // the mode keeps reports in the cloud
  int64_t Pending = 0;  // archived reports the cloud has not acknowledged; 0 unless Show
  bool Refused = false;  // the cloud refused them ("cloudsync.report_archive_refused_at" set); only with Show
};
// A failed count is logged and leaves Pending at 0; an unreadable refusal mark counts as none.
reportArchiveCloudStatus loadReportArchiveCloudStatus(const Context& ctx, const Deps& deps, std::string_view mode);

}  // namespace cv::pages
