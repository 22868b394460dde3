#pragma once
// The main till's routes that make a fleet member: the pairing code panel a
// manager opens ("POST /api/sync/enroll-token"), the enrolment of a joining
// till by its code or token ("POST /api/sync/enroll"), the withdrawal of a
// fresh enrolment, the redacted snapshot a joined till starts from and its
// liveness probe. Enrolment and snapshots go over pinned TLS only.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fleet/enrol_tokens.h"
#include "internal/pages/lan_host.h"

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
struct FleetServices;
class pairRateLimiter;
}  // namespace cv::pages

namespace cv::pages::fleet {

using cv::fleet::enrolTokens;

// Registers the enrolment routes; answers the one credential store they
// share (the pair approvals hand out tokens from it too). limiter counts the
// short-code attempts per source (5 a minute when absent).
std::shared_ptr<enrolTokens> registerSyncAPI(auth::Router& router, const Deps& deps, const FleetServices& links,
                                             std::shared_ptr<enrolTokens> tokens = nullptr,
                                             std::shared_ptr<pairRateLimiter> limiter = nullptr);

}  // namespace cv::pages::fleet
