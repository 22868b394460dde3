#include "internal/pages/health.h"

#include "platform/http/http.h"
#include "platform/http/mux.h"

namespace cv::pages {

void registerHealth(http::ServeMux& mux) {
  (void)mux.Handle("/healthz", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
}

}  // namespace cv::pages
