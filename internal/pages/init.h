#pragma once
// The page layer's start: the shared dependencies (the authentication service
// with its hooks and idle-lock limit, the message catalogues), every route
// family on one router, and the middleware chain around it (panic recovery,
// the LAN guard unless in demo mode, sign-in, boosted navigation). The boot
// serves the handler it answers at its HTTP server step.

#include <memory>

#include "internal/base/error.h"
#include "platform/http/response.h"

namespace cv::auth {
class Router;
}
namespace cv::config {
struct Config;
}
namespace cv::db {
class DB;
}
namespace cv::settings {
class Store;
}

namespace cv::pages {

struct Deps;

// The request handler. A route refused at registration (a conflict between two
// patterns above all) stops the start with an error naming the patterns. cfg
// must outlive the handler.
Result<http::Handler> Init(const config::Config& cfg, std::shared_ptr<db::DB> db,
                           std::shared_ptr<settings::Store> settings);

// Registers every route family on router in the order of the page layer's
// route table; refusals stay in router.Err(). deps (with its authentication
// service) outlives the router.
void registerRoutes(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
