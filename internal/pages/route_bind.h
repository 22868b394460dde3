#pragma once
// A screen's routes as member functions of one object that the router's
// handlers share, so it lives as long as the router does.

#include <memory>

#include "platform/http/response.h"

namespace cv::pages {

struct Deps;

// A free handler of the form h(w, r, deps) as a router handler; deps must
// outlive the router.
inline http::Handler bindDeps(const Deps& deps, void (*h)(http::ResponseWriter&, http::Request&, const Deps&)) {
  return [&deps, h](http::ResponseWriter& w, http::Request& r) { h(w, r, deps); };
}

// A free handler of the form h(w, r, deps, record) as a router handler, for
// the routes that ask for one of the start's records beside deps; both must
// outlive the router.
template <class R>
http::Handler bindDeps(const Deps& deps, const R& record,
                       void (*h)(http::ResponseWriter&, http::Request&, const Deps&, const R&)) {
  return [&deps, &record, h](http::ResponseWriter& w, http::Request& r) { h(w, r, deps, record); };
}

template <class Routes>
http::Handler bindRoute(std::shared_ptr<Routes> routes, void (Routes::*fn)(http::ResponseWriter&, http::Request&)) {
  return [routes = std::move(routes), fn](http::ResponseWriter& w, http::Request& r) { ((*routes).*fn)(w, r); };
}

}  // namespace cv::pages
