#pragma once
// STAND-IN for the page layer's request handler, until the page layer is part
// of this build: what the page layer's start builds of the shared
// dependencies (the authentication service with its hooks and idle-lock
// limit, the message catalogues) and of the middleware chain (panic
// recovery, the LAN guard unless in demo mode, sign-in, boosted navigation)
// around a router that holds the health probe, the external-page proxy and
// the sign-in, first-run, staff and permission screens. The boot serves it at
// its HTTP server step; the page layer's handler replaces it there.

#include <memory>

#include "platform/http/response.h"

namespace cv::config {
struct Config;
}
namespace cv::db {
class DB;
}
namespace cv::settings {
class Store;
}

namespace cv::app {

// cfg, db and settings must outlive the handler.
http::Handler standInHandler(const config::Config& cfg, std::shared_ptr<db::DB> db,
                             std::shared_ptr<settings::Store> settings);

}  // namespace cv::app
