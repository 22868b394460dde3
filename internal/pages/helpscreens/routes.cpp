/*
 * Lists the route families of the help screens and registers the one a caller asks for by name.
 */
#include "internal/pages/helpscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/helpscreens/about_page.h"
#include "internal/pages/helpscreens/help_page.h"
#include "internal/pages/helpscreens/issue_report_page.h"
#include "internal/pages/helpscreens/my_reports_page.h"

namespace cv::pages::helpscreens {

namespace {

// Each name is the text a caller passes as family, so renaming a function here means changing its
// callers too. A new page needs its own entry.
constexpr FamilyRoutes kFamilies[] = {
    {"registerIssueReportPage", registerIssueReportPage},
    {"registerMyReportsPage", registerMyReportsPage},
    {"registerHelp", registerHelp},
    {"registerAbout", registerAbout},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::helpscreens
