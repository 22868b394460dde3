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

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
class pairRateLimiter;
}  // namespace cv::pages

namespace cv::pages::fleet {

using cv::fleet::enrolTokens;

// The address another till should use for this one, from the "host:port"
// the browser reached it by: a loopback host or "localhost" becomes this
// till's LAN IPv4 address (IPv6 in brackets); anything else stays.
Result<std::string> advertisableHost(std::string_view host_port);

// Registers the enrolment routes; answers the one credential store they
// share (the pair approvals hand out tokens from it too). limiter counts the
// short-code attempts per source (5 a minute when absent).
std::shared_ptr<enrolTokens> registerSyncAPI(auth::Router& router, const Deps& deps,
                                             std::shared_ptr<enrolTokens> tokens = nullptr,
                                             std::shared_ptr<pairRateLimiter> limiter = nullptr);

}  // namespace cv::pages::fleet
