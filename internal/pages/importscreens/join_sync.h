#pragma once
// Where a till that has just joined a shop stands with the shop's products:
// the first-run welcome waits on this while the first catalogue pull runs.
// Safe from any thread.

#include <functional>

namespace cv {
class Context;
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

// This till has no cloud join of its own yet, so it never waits: kNone.
JoinStep joinSyncStep(const Context& ctx, const Deps& deps);

using JoinStepFn = std::function<JoinStep(const Context&, const Deps&)>;

}  // namespace cv::pages::importscreens
