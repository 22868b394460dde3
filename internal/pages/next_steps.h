#pragma once
// What a till that joined a cloud shop in the setup wizard still owes: the
// home page's "Next steps" card ("cloudsync.next_steps": "pending:" or
// "deferred:" with the catalogue master, or "done") and the short wait for
// the shop's products right after joining ("cloudsync.join_since", at most
// 180 s). Stateless over the settings store; every writer logs at WARN and
// carries on, so no setup step fails for a card.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace cv {
class Context;
}
namespace cv::http {
class Request;
}

namespace cv::pages {

struct Deps;

void markNextSteps(const Context& ctx, const Deps& deps, std::string_view master);
void deferNextSteps(const Context& ctx, const Deps& deps, std::string_view master);
// A later pairing from the settings page turns a deferred card into a pending one.
void promoteDeferredNextSteps(const Context& ctx, const Deps& deps);

struct nextStepsCard {
  bool TillMaster = false;  // the catalogue is kept on the till: ask for products
};
// For a viewer with "settings" while the card is pending.
std::optional<nextStepsCard> nextStepsView(http::Request& r, const Deps& deps);

void markJoinedShop(const Context& ctx, const Deps& deps);
// The first catalogue pull after a join within 180 s of it is still awaited.
bool joinSyncPending(const Context& ctx, const Deps& deps, Time now);

}  // namespace cv::pages
