#pragma once
// The routes of an item's picture: an uploaded photo of the item or of one of
// its variants, or a tile of the built-in icon library (see
// internal/pages/catalogedit/item_picture.h for what a picture is). The routes
// act on the till where they are called; the picture files reach the other
// tills with the asset pull. Every route needs "catalog_management".

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {

// "POST /api/catalog/item/image", "GET /api/catalog/item/icon-state",
// "POST /api/catalog/item/icon", "POST /api/catalog/variant/image". A new
// picture shows in the open baskets, sale's table sessions' among them.
void registerItemPhotos(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                        const SaleServices& sale);

}  // namespace cv::pages::catalogscreens
