#pragma once
// The signing plug-in reached over the plug-in event bus, and the test that
// skips it while its back end is known to be down. The test answers from
// cached reachability only (the signer probe set and the general internet
// monitor), so it never probes on a sale's path; a stale or missing result
// counts as reachable and starts a probe in the background. Safe from any
// thread.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugins/manifest/grants.h"

namespace cv::db {
class DB;
}
namespace cv::eventbus {
class EventBus;
}
namespace cv::netreach {
class Monitor;
class Set;
}  // namespace cv::netreach

namespace cv::pages::signing {

class FiscalSigner;

// What one subscribed plug-in's grants need of the network; a failed read
// counts as needing it in a way that cannot be probed.
struct signerNeeds {
  std::string PluginID;
  Result<plugins::manifest::NetworkNeeds> Needs;
};

// The reason the signer is known to be offline, or none. With the cashier's
// offline switch: offline unless some plug-in needs no network at all.
// Without it: offline only when every plug-in needs the network, each names
// probeable hosts only, every one of them ("https://" + host, read fresh from
// reach, a full set answering nothing) is down, and general does not report
// the network up.
std::optional<std::string> fiscalKnownOffline(std::span<const signerNeeds> subscribed, bool declared_offline,
                                              netreach::Set* reach, netreach::Monitor* general);

// The signer over bus: subscriptions, asks, and fiscalKnownOffline of the
// subscribers' grants read from db. reach and general may be absent.
std::shared_ptr<const FiscalSigner> NewBusSigner(eventbus::EventBus& bus, std::shared_ptr<db::DB> db,
                                                 std::shared_ptr<netreach::Set> reach,
                                                 std::shared_ptr<netreach::Monitor> general);

}  // namespace cv::pages::signing
