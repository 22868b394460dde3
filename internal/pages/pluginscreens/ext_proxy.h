#pragma once
// "/ext/<key>": the external page of a plug-in's menu entry, fetched by the
// till and shown under the till's own address. Nothing of the incoming
// request is forwarded. The page is served sandboxed (scripts and forms run,
// but as an opaque origin), so it cannot act with the till's session; its
// status is passed on and its size is capped.

#include <cstddef>

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::pluginscreens {


// The largest external page served.
inline constexpr size_t kExternalPageMaxBytes = 8 << 20;

// Registers "/ext/" (every method). deps must outlive the router.
void registerExternalProxy(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginscreens
