#pragma once
// Finding a main till to join: the search of the shop's network for main
// tills, without this till itself, for a manager's tills page
// ("GET /api/sync/discover-primaries") and for the first-run wizard before
// any staff exist ("GET /api/setup/discover-primaries", 5 a minute per
// source); and the notice every page of a stand-alone till shows once the
// join watch found a main till ("GET /ui/join-notice", dismissed for good by
// "POST /ui/join-notice/dismiss").

#include <memory>

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
struct FleetServices;
class pairRateLimiter;
}  // namespace cv::pages

namespace cv::pages::fleet {

// setup_limiter: 5 searches a minute per source when absent.
void registerDiscoveryAPI(auth::Router& router, const Deps& deps, std::shared_ptr<pairRateLimiter> setup_limiter = nullptr);
void registerJoinNoticeUI(auth::Router& router, const Deps& deps, const FleetServices& links);

}  // namespace cv::pages::fleet
