/*
 * Lists this package's route families by name with the function that registers each, so a caller
 * can add one family at a time through registerRoutes.
 */
#include "internal/pages/reportscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/reportscreens/audit_page.h"
#include "internal/pages/reportscreens/backoffice_page.h"
#include "internal/pages/reportscreens/eod_routes.h"
#include "internal/pages/reportscreens/reports_page.h"

namespace cv::pages::reportscreens {

namespace {

// Callers choose a family by the string, so renaming a function leaves its string alone unless
// those callers change too.
constexpr FamilyRoutes kFamilies[] = {
    {"registerEODAPI", registerEODAPI},
    {"registerReportArchiveAPI", registerReportArchiveAPI},
    {"registerReportsPage", registerReportsPage},
    {"registerBackofficePage", registerBackofficePage},
    {"registerAuditPage", registerAuditPage},
    {"registerReportArchiveChip", registerReportArchiveChip},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::reportscreens
