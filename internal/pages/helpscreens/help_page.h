#pragma once
// The help pages: the manual's landing view and topic tree, one topic at a
// time (an htmx click swaps only the reading panel and sends the tree out of
// band with the new current topic), live search results and the topics'
// screenshots. Every signed-in role may read the manual.

#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::help {
class Library;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::helpscreens {


// The pages' own manual, built on first use from the embedded "help" folder;
// nothing when it failed (logged once).
const help::Library* Library();

// "/help", "GET /help/{topic}", "GET /help/search", "GET /help/img/{locale}/{file}".
void registerHelp(auth::Router& router, const Deps& deps);
// The landing view (empty id) or a topic.
void renderHelpPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view topic_id);

}  // namespace cv::pages::helpscreens
