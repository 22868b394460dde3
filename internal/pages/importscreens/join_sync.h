#pragma once
// Where a till that has just joined a shop stands with the shop's products:
// the first-run welcome waits on this while the first catalogue pull runs,
// and its card polls "GET /ui/join-sync". Safe from any thread.

#include <functional>

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::importscreens {

enum class JoinStep {
  kNone,     // nothing to wait for: the ordinary welcome
  kPending,  // the first catalogue pull after joining is still under way
  kArrived,  // the shop's products are here: off to the sale screen
};

// An active item other than the seeded gift-voucher item; false on a read error.
bool joinShopHasProducts(const Context& ctx, const Deps& deps);
// kArrived when the shop has products, else kPending while the join wait lasts.
JoinStep joinSyncStep(const Context& ctx, const Deps& deps);

using JoinStepFn = std::function<JoinStep(const Context&, const Deps&)>;

// "GET /ui/join-sync": 204 while pending, else "HX-Redirect" to the sale
// screen or the empty shop's welcome.
void registerJoinSyncPoll(auth::Router& router, const Deps& deps, JoinStepFn step = joinSyncStep);

}  // namespace cv::pages::importscreens
