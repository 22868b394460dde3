#pragma once
// Whether a link leads to a page a route of the page layer's own serves, so
// the rail, the menu, the administration panel and the screens' own links
// leave out pages that are not built. The start implements it over the page
// layer's router (auth::Router::Serves), complete before the first request,
// and hands it to Deps::Routes. Safe from any thread.

#include <string_view>

namespace cv::pages {

class RouteIndex {
 public:
  virtual ~RouteIndex() = default;
  virtual bool Serves(std::string_view href) const = 0;
};

}  // namespace cv::pages
