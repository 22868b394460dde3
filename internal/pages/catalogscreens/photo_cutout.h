#pragma once
// "Remove background" under the catalogue's photo pickers. With the shop's own
// background-removal service configured, the photo goes through the till to
// that service and comes back framed as a square tile; otherwise the page cuts
// the photo out itself and the till only frames it. Both routes answer the
// tile's PNG; nothing is stored until the page's own photo upload runs.

#include <chrono>
#include <memory>
#include <string>

#include "internal/bgremove/bgremove.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// The service of the configuration in force: the AI plug-in's image settings
// while it is active and sets them, else the environment. Made afresh on
// every call, so a changed setting applies to the next request.
bgremove::Service cutoutService(const Context& ctx, const PluginServices& plugins, bgremove::Options opts = {});

// "service", "builtin", or "" for a user who may not manage the catalogue.
std::string aiCutoutOffered(http::Request& r, const Deps& deps, const PluginServices& plugins);
// Logs once at start when the environment configures a service.
void noteCutoutOverride();

// "POST /api/catalog/image/cutout"; opts bound the call to the service.
void registerAICutout(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                      bgremove::Options opts = {});
// "POST /api/catalog/image/tile".
void registerCutoutTile(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::catalogscreens
