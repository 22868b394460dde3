#pragma once
// The gate of a public demonstration till behind its fronting proxy: every
// request must carry the proxy's token and reach a route on the demo allow
// list (and off its deny list); a body is at most 64 KiB and never carries a
// file. It stands in the chain in place of the LAN guard. The lists and the
// token are fixed at start; safe from any thread.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {

std::span<const std::string_view> demoAllowList();
std::span<const std::string_view> demoDenyList();

// Whether the route the router would pick for the request is open in demo mode.
bool demoRouteAllowed(const auth::Router& router, const http::Request& r);
// A multipart body with a file part, or one whose boundary cannot be read.
bool hasMultipartFile(std::string_view content_type, std::string_view body);
// 403, 413 or 400 with "demo.not_available": a fragment for htmx, the JSON
// envelope under "/api/", else plain text.
void writeDemoRefusal(http::ResponseWriter& w, const http::Request& r, int status);

http::Handler newDemoMiddleware(std::shared_ptr<const auth::Router> router, std::string token, http::Handler next);

}  // namespace cv::pages
