#pragma once
// Moving this till into another cloud shop waits for a manager at the till:
// a banner and a status-bar chip tell of it, a full page shows what would
// move where, and the decision needs the target's name typed and a fresh
// manager PIN each time. Three wrong PINs lock the move, counted per move in
// the database so that a restart does not reset them. Only a main or single
// till takes part; the move lists themselves are enrolment's.

#include <string>
#include <string_view>
#include <utility>

namespace cv {
class Error;
}
namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
struct DeviceServices;
}

namespace cv::pages::cloudstatus {

// The message key for a failed decision and whether it ends the flow (the forms go).
std::pair<std::string, bool> moveDecisionErrorKey(const Error& err);

// "GET /ui/move-approval-notice", "GET /ui/move-pending-chip",
// "GET /settings/cloud/move/{id}" and "POST /api/cloud/move/{id}".
void registerMoveApproval(auth::Router& router, const Deps& deps, const DeviceServices& devices);

}  // namespace cv::pages::cloudstatus
