#pragma once
// The main till's end of the till link, wired to its stores: the hello it
// greets a linked till with, the last-seen stamp of each till, what it does
// with a till's report (follow its name, record that it holds the next LAN
// TLS key), and the one route "GET /api/sync/link" that serves enrolled
// tills and devices waiting for a pairing approval. A watch of the shop-wide
// admin generation nudges linked tills when it moves.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::tasks {
class Group;
}
namespace cv::tilllink {
class Hub;
struct Report;
struct Cursors;
}  // namespace cv::tilllink
namespace cv::pages {
struct Deps;
struct FleetServices;
class pairRateLimiter;
}  // namespace cv::pages

namespace cv::pages::fleet {

// The versions of the shop data, the plug-in set and the stock that the main
// till's pulls answer now, as its hello carries them: a linked till pulls at
// once when its own differ. Blank where one cannot be read.
tilllink::Cursors mainCursors(const Context& ctx, const Deps& deps);

// The hub with the main till's hooks; the page layer keeps it as Deps::Link.
std::shared_ptr<tilllink::Hub> newSyncLinkHub(const Deps& deps);

// "GET /api/sync/link". limiter counts the pending-link attempts per source
// (5 a minute when absent).
void registerSyncLink(auth::Router& router, const Deps& deps, const FleetServices& links,
                      std::shared_ptr<pairRateLimiter> limiter = nullptr);

// The tasks that close both hubs at the end of ctx and nudge linked tills
// when the admin data changes (checked every period).
void StartSyncLink(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg);
void runLinkAdminWatch(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg,
                       std::chrono::nanoseconds period);

// A reported name: checked, stored when usable, the till's register renamed
// after it; an unusable one is logged once per till until it changes.
void applyReportedTillName(const Deps& deps, std::string_view till_id, std::string_view name);

}  // namespace cv::pages::fleet
