#include "internal/pages/health.h"

#include "internal/auth/router.h"
#include "platform/http/http.h"

namespace cv::pages {

void registerHealth(auth::Router& router) {
  router.Handle("/healthz", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); }, auth::kPublicRoute);
}

}  // namespace cv::pages
