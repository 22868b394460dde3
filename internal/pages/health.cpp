/*
 * Answers the probe with a constant text from a handler that captures no state, so a reply proves
 * only that requests are being served.
 */
#include "internal/pages/health.h"

#include "internal/auth/router.h"
#include "platform/http/http.h"

namespace cv::pages {

void registerHealth(auth::Router& router) {
  router.Handle(
      "/healthz",
      [](http::ResponseWriter& w, http::Request&) {
        w.Write("ok").Ignore("the client hung up; there is no one left to answer");
      },
      auth::kPublicRoute);
}

}  // namespace cv::pages
