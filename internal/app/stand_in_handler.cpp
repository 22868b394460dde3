#include "internal/app/stand_in_handler.h"

#include <memory>

#include "platform/http/http.h"
#include "platform/http/mux.h"

namespace cv::app {

http::Handler standInHandler() {
  auto mux = std::make_shared<http::ServeMux>();
  (void)mux->Handle("/healthz", [](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("ok");
  });
  // The handler owns its router, so it lives as long as the server does.
  return [mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace cv::app
