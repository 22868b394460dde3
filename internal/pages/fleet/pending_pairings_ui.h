#pragma once
// The main till's live view of pair requests: a server-sent event stream
// that says "pairing changed" ("GET /api/pairings/stream"), the pending
// list with its approve and deny controls ("GET /ui/tills/pending-pairings")
// and the small notice every page polls ("GET /ui/pairing-notice"). At start
// one signal is set for the expiry of each request still waiting, so open
// screens drop it when it lapses.

#include <chrono>
#include <functional>

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}
namespace cv::pages {
struct Deps;
struct FleetServices;
}

namespace cv::pages::fleet {

void registerPendingPairingsUI(auth::Router& router, const Deps& deps, const FleetServices& links);

// While it answers true the stream may go on: the session it was opened
// with is still valid and still the same user's. A request without a session
// cookie (or a till without an authentication service) always may.
std::function<bool(const Context&)> pairingStreamSessionCheck(const Deps& deps, http::Request& r);

// The keep-alive period of the streams (20 s; tests shorten it).
std::chrono::milliseconds& pairingStreamPingEvery();

void schedulePendingPairingExpiryNudges(const Context& ctx, const Deps& deps, const FleetServices& links);

}  // namespace cv::pages::fleet
