#pragma once
// STAND-IN for the page layer's request handler (the middleware chain around
// the router), until the page layer is part of this build: a router with the
// health probe only. The boot serves it at its HTTP server step; the page
// layer's handler replaces it there.

#include "platform/http/response.h"

namespace cv::app {

// GET and HEAD "/healthz" answer 200 "ok"; everything else 404.
http::Handler standInHandler();

}  // namespace cv::app
