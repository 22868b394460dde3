#pragma once
// The categories screen ("/categories"): every category in its order, edited
// in one record dialog (name, colour, sale-screen tab, inherited modifier
// groups, kitchen stations, picture), retired and brought back, reordered by
// drag. A following till sends every write to its main till.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::auth {
class Router;
}
namespace cv::imaging {
struct Image;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// "<data>/public/assets/categories/<id>/thumb.png".
std::filesystem::path categoryThumbFile(std::string_view category_id);
// The photo as the category's picture; the icon it had stays.
Status storeCategoryPhoto(const Context& ctx, const Deps& deps, std::string_view category_id,
                          const imaging::Image& img);
// The photo removed; the category shows its icon again.
Status clearCategoryPicture(const Context& ctx, const Deps& deps, std::string_view category_id);

void registerCategories(auth::Router& router, const Deps& deps, const PluginServices& plugins);

}  // namespace cv::pages::catalogscreens
