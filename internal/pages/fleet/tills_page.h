#pragma once
// The tills page and what it manages. On a main till: the roster of the
// shop's tills with the live state of each link ("GET /ui/tills/roster",
// refreshed every 10 s), the network key with its change
// ("POST /api/tills/rotate-tls-key"), the revocation of a till
// ("POST /api/sync/tills/{id}/revoke") and the pairing screens. On an
// additional till: its link to the main till and its promotion to a
// stand-alone main till when the main till is gone for good
// ("POST /api/sync/promote").

#include <chrono>
#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::tilllink {
struct PeerInfo;
}
namespace cv::pages {
struct Deps;
struct FleetServices;
}

namespace cv::pages::fleet {

// "GET /tills", the revocation and the promotion.
void registerTillsPage(auth::Router& router, const Deps& deps, const FleetServices& links);
void registerTillsRoster(auth::Router& router, const Deps& deps, const FleetServices& links);
void registerTillRotateTLSKey(auth::Router& router, const Deps& deps, const FleetServices& links);

// A linked till as the roster shows it, from the hub's last hello and report.
struct tillPeerView {
  bool Linked = false;
  std::string Role, Version, VersionCmp, UpdateState, UpdateCode;
  bool CanUpdateNow = false, HasReport = false;
  int64_t QueueDepth = 0;
  bool TLSPinned = false;
  bool operator==(const tillPeerView&) const = default;
};
tillPeerView tillPeerViewOf(std::string_view own_version, std::chrono::system_clock::time_point now,
                            const tilllink::PeerInfo& peer);
// Lower case, only "a"-"z", "0"-"9", "-" and "_", at most max bytes.
std::string safeToken(std::string_view text, size_t max);

}  // namespace cv::pages::fleet
