#pragma once
// A screen's page in the shared layout, or only its "content" block when an
// htmx swap asked for a fragment (a region of the page refreshing itself).

#include <string>

#include "platform/template/value.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// The current menu as page data: a list of {Href, Label, Icon, Slot}.
tmpl::Value menuItemsValue(const Deps& deps);

void renderShellPage(http::ResponseWriter& w, http::Request& r, std::string page_path, tmpl::Value data);

}  // namespace cv::pages
