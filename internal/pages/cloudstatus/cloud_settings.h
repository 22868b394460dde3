#pragma once
// The cloud switches of the settings page and the home page: stopping or
// resuming the till's registration and check-ins, the per-staff breakdown of
// the sales figures sent to the cloud, and dismissing the next-steps card.
// Each write is validated, permitted, written, audited, then answered.

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::cloudstatus {

// "POST /api/settings/registration-stop".
void registerRegistrationStop(auth::Router& router, const Deps& deps);
// "POST /api/settings/cloud-staff-breakdown".
void registerCloudStaffBreakdownSetting(auth::Router& router, const Deps& deps);
// "POST /ui/next-steps/dismiss".
void registerNextStepsUI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::cloudstatus
