#pragma once
// The main till's "POST /api/sync/cloud-device": an additional till, known by
// its sync bearer, asks the main till to register its cloud device under the
// shop and gets back the vouch with which it redeems its own credential.
// At most 10 calls per till in 10 minutes.

#include <memory>

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
class pairRateLimiter;
}  // namespace cv::pages

namespace cv::pages::fleet {

// limiter: the calls per till (10 in 600 s when absent).
void registerSyncCloudDevice(auth::Router& router, const Deps& deps, std::shared_ptr<pairRateLimiter> limiter = nullptr);

}  // namespace cv::pages::fleet
