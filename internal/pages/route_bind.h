#pragma once
// A screen's routes as member functions of one object that the router's
// handlers share, so it lives as long as the router does.

#include <memory>

#include "platform/http/response.h"

namespace cv::pages {

template <class Routes>
http::Handler bindRoute(std::shared_ptr<Routes> routes, void (Routes::*fn)(http::ResponseWriter&, http::Request&)) {
  return [routes = std::move(routes), fn](http::ResponseWriter& w, http::Request& r) { ((*routes).*fn)(w, r); };
}

}  // namespace cv::pages
