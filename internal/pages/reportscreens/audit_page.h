#pragma once
// The audit trail screen ("/audit"): the audit log newest first, fifty rows a
// page, filtered by entity type, actor, action and time; and its CSV export
// ("GET /api/audit/export"), capped and marked when capped. Both need "audit".

#include <cstdint>
#include <string>

#include "internal/base/time.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::reportscreens {


void registerAuditPage(auth::Router& router, const Deps& deps);

// "audit-log-YYYY-MM-DD" of t's UTC date, with "-TRUNCATED-first-N" when
// capped (N the rows kept); no extension.
std::string auditExportFilename(Time t, bool capped, int64_t rows);

}  // namespace cv::pages::reportscreens
