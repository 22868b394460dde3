#pragma once
// Pair requests on the main till: a device on the network asks to join
// ("POST /api/sync/pair-request") with a commitment to a secret, the main
// till answers a fresh nonce, the device reveals the secret on its polls
// ("GET /api/sync/pair-requests/{id}", header "X-CV-Pair-Request-Secret"), a
// manager compares the verification code both screens show and approves or
// denies with a manager PIN. An approved till's poll gets its one-time
// enrolment token. Over pinned TLS only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::fleet {
class enrolTokens;
struct PendingPairingRow;
}  // namespace cv::fleet
namespace cv::pages {
struct Deps;
struct FleetServices;
class pairRateLimiter;
}  // namespace cv::pages

namespace cv::pages::fleet {

inline constexpr int kMaxPendingPairRequests = 64;

// The limits of the routes; absent ones are made (5 requests a minute, 120
// polls a minute per source, one poll per request and 1.5 s).
struct pairingLimits {
  std::shared_ptr<pairRateLimiter> requests, polls, per_request;
};

// tokens: the store the enrolment routes spend (made when absent).
void registerPairingAPI(auth::Router& router, const Deps& deps, const FleetServices& links,
                        std::shared_ptr<cv::fleet::enrolTokens> tokens, pairingLimits limits = {});

// The code the main till shows for a request: over what the device revealed,
// this till's LAN till id and the pin it served; "" until the reveal.
std::string verificationCodeFor(const cv::fleet::PendingPairingRow& row, std::string_view till_id);

// The approving manager's id from the form's "manager_pin", or the refusal
// written (plain "manager PIN required", 429 after too many tries, else 403).
std::optional<std::string> authorizePairingManager(http::ResponseWriter& w, http::Request& r, const Deps& deps);
// Stores the device's reveal of its secret the first time; the open pairing
// screens hear of it. The secret must already match the commitment.
void noteReveal(http::Request& r, const Deps& deps, const FleetServices& links, const cv::fleet::PendingPairingRow& row,
                std::string_view secret);

}  // namespace cv::pages::fleet
