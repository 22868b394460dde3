#pragma once
// Gates of the pairing and first-run API routes: small functions that either
// let the handler go on or have already answered.

#include <functional>
#include <memory>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;
class pairRateLimiter;

// True: the handler goes on. False: the gate wrote the answer.
using apiGate = std::function<bool(http::ResponseWriter& w, http::Request& r)>;

// The user may manage the fleet ("sync_management"); else a plain 403
// ("common.error.manager_or_admin_required").
apiGate managerGate(const Deps& deps);
// Only while the till is not set up (no active user has a PIN); afterwards a
// 303 to "/login".
apiGate firstBootGate(const Deps& deps);
// At most the limiter's attempts per source address, then 429 with
// {"data": null, "error": "too many requests"}; within them the inner gate decides.
apiGate rateLimited(std::shared_ptr<pairRateLimiter> limiter, apiGate inner);

// The limiter every rate-limited gate uses: 5 attempts per minute per address.
std::shared_ptr<pairRateLimiter> newPairRateLimiter();

}  // namespace cv::pages
