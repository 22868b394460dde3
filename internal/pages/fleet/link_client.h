#pragma once
// An additional till's end of the till link, tied to the till: where the
// main till is and which bearer to use, the ping that probes it, what this
// till says in its hello and its reports, and what each message of the main
// till sets off here (the pulls, the sales mirror, the cloud check-in, the
// LAN TLS pin handover, the contact record). The client idles while this
// till follows no main till, so a join needs no restart.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::netaccess {
class Client;
}
namespace cv::tasks {
class Group;
}
namespace cv::tilllink {
class Client;
struct Hello;
}  // namespace cv::tilllink
namespace cv::pages {
struct Deps;
struct FleetServices;
}

namespace cv::pages::fleet {

// What the link asks of this till's following of its main till's version
// (the update screens' rules, wired at start): the main till's "fleet"
// message is handed over, and the "update_state" of every report comes from
// it. Called from the link client's task.
class UpdateFollower {
 public:
  virtual ~UpdateFollower() = default;
  // The main till's "fleet" message: its target, its now flag, and the main
  // till's version as the link last heard it.
  virtual void FleetUpdate(std::string_view target, bool now, std::string_view main_version) = 0;
  // "idle", "downloading", "waiting-safe-moment" or "failed:<code>".
  virtual std::string ReportState(const Context& ctx) = 0;
};

// The page layer keeps it as Deps::LinkClient. Without a follower the main
// till's update requests are dropped and every report says "idle".
std::shared_ptr<tilllink::Client> newSyncLinkClient(const Deps& deps, const FleetServices& links,
                                                    std::shared_ptr<UpdateFollower> follower);
// The link client's task, the main-till watch's task and the 300 s timer of
// the join watch, until ctx ends.
void StartSyncLinkClient(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg);

struct probeAnswer {
  int link = 0;
  std::string version;  // only a release version
};
// "GET /api/sync/ping" with the bearer: 401 is tilllink::ErrBearerRefused,
// another status than 200 "sync link: ping answered <status line>".
// answered tells whether the main till answered at all.
Result<probeAnswer> probeLinkLevel(const Context& ctx, const netaccess::Client& client, std::string_view base,
                                   std::string_view bearer, bool* answered = nullptr);
// The next pin this till trusts beside the current one, told in every report
// (only while it talks to a pinned main till).
std::string heldNextPin(const Context& ctx, const Deps& deps);
// The handover of the main till's LAN TLS key: a next pin it announces is
// held (64 lower-case hex only); a link over the held next pin makes it current.
void applyMainHelloPins(const Context& ctx, const Deps& deps, std::string_view verified_pin,
                        const tilllink::Hello& hello);

}  // namespace cv::pages::fleet
