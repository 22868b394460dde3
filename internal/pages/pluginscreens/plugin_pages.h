#pragma once
// A plug-in page entry without a view, drawn from the plug-in's own folder.

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::pluginreg {
struct PageEntryRow;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::pluginscreens {

void renderPluginPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const pluginreg::PageEntryRow& entry);

}  // namespace cv::pages::pluginscreens
