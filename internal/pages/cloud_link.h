#pragma once
// The till's side of the realtime cloud link: the client built over the
// shared dependencies, the gate that decides whether it may dial, the fleet
// status and sale detail it answers the cloud with, the sale notices every
// finished sale hands it, and the "Cloud link" row of the tills roster.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/cloud/link/cloudlink.h"

namespace cv::config {
struct Config;
}
namespace cv::enroll {
class Settings;
}
namespace cv::sales {
struct SaleDetail;
struct SaleProvenance;
}  // namespace cv::sales
namespace cv::tasks {
class Group;
}
namespace cv::tilllink {
struct PeerInfo;
}

namespace cv::pages {

struct Deps;
struct FleetServices;

std::shared_ptr<cloudlink::Client> newCloudLinkClient(const Deps& deps, const FleetServices& links);
// Runs the client of deps until ctx ends; nothing without one.
void StartCloudLink(const Context& ctx, const Deps& deps, tasks::Group& wg);

// (target, reason): reason "unenrolled", "not_main_till" or "tier_periodic",
// or empty with the target to dial.
std::pair<cloudlink::Target, std::string> cloudLinkGate(const Context& ctx, const config::Config& cfg,
                                                        enroll::Settings& settings);
// At most 32 peers: the connected ones first, then the tills on record as "down".
cloudlink::Status cloudLinkStatusOf(const Context& ctx, const Deps& deps, std::string_view version,
                                    const std::vector<tilllink::PeerInfo>& peers);
cloudlink::SaleNotice cloudLinkSaleOf(Time now, const sales::SaleDetail& s);
cloudlink::SaleDetail cloudLinkSaleDetailOf(const sales::SaleProvenance& p, const sales::SaleDetail& s);
cloudlink::SaleDetailFunc cloudLinkSaleDetailLookup(const Deps& deps);
// Hands a finished sale to the link; an empty till id is this till's.
void publishCloudLinkSale(const Deps& deps, std::string_view till_id, const sales::SaleDetail& s);
// Whether a sale told to the link now would leave: the cloud watches live
// sales. A sale stored while it does not is not read back for the link.
bool cloudLinkWatchesSales(const Deps& deps);
// A journaled sale of another till is published only while it is fresh:
// made at most 10 minutes ago and at most 2 minutes ahead.
bool cloudLinkSaleFresh(std::string_view created_at, Time now);

struct cloudLinkRowView {
  bool Show = false;
  std::string Code, LabelKey, HintKey, NextAttempt;
};
cloudLinkRowView cloudLinkRowViewOf(std::string_view gate, int32_t state, int32_t reason, int64_t next_attempt,
                                    std::string_view locale);
cloudLinkRowView cloudLinkRowFor(const Context& ctx, const Deps& deps, std::string_view locale);

}  // namespace cv::pages
