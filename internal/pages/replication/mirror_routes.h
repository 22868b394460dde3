#pragma once
// The sales copy in the page layer: the main till's feed, transfer, switch and
// status routes, the card of the tills page, and the puller's service.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class ResponseWriter;
class Request;
}  // namespace cv::http
namespace cv::pages {
struct Deps;
struct FleetServices;
}

namespace cv::pages::replication {

// GET /api/sync/sales-mirror, GET …/state, POST …/enable and …/disable.
void registerSyncSalesMirror(auth::Router& router, const Deps& deps);
// POST /api/sync/closes: another till's archived day closes.
void registerSyncPeerCloses(auth::Router& router, const Deps& deps, const FleetServices& links);
// GET /api/sync/assets, /api/sync/assets/categories and their "/file?path=".
void registerSyncAssets(auth::Router& router, const Deps& deps);
// GET /api/sync/sales-mirror/status.
void registerSalesMirrorStatus(auth::Router& router, const Deps& deps);
// GET /ui/tills/sales-mirror.
void registerSalesMirrorUI(auth::Router& router, const Deps& deps);
// The card, with the message key of an error ("" for none).
void renderSalesMirrorCard(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view err_key);

nlohmann::json salesMirrorMainStatus(const Context& ctx, const Deps& deps);
// Null until the puller runs.
nlohmann::json salesMirrorCopyStatus(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::replication
