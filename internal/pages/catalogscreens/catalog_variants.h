#pragma once
// The item editor's Variants tab: one server-rendered panel per item (its
// picture and barcodes, cost, lead time and reorder level, option sets, the
// variant grid and its kitchen routing) and the routes that change it. Every
// change answers the panel afresh; those that change the item's card add the
// card's fragment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/template/value.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct PluginServices;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// The panel for the item (the pick hint when it does not exist); with_row adds
// the item's card fragment; extra keys override the panel's own.
void renderVariantsPanel(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
                         const std::string& item_id, bool with_row, const tmpl::Map& extra = {});

void registerCatalogVariants(auth::Router& router, const Deps& deps, const PluginServices& plugins);

}  // namespace cv::pages::catalogscreens
