#pragma once
// How this till looks and what it is for: its UI scale, the sale screen's
// basket width, the on-screen keyboard and the device profile; and the kind
// of shop, with the built-in layouts kept in line with it.

#include <span>
#include <string_view>

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::tasks {
class Group;
}

namespace cv::pages {

struct Deps;

// The shop types, in the order the settings card offers them.
std::span<const std::string_view> shopTypes();

// "POST /api/settings/ui-scale", "/basket-panel-width", "/osk", "/display-mode" and "/shop-type".
void registerDisplaySettings(auth::Router& router, const Deps& deps);

// Brings the built-in layouts in line with the stored shop type every 30 s
// until ctx ends; returns at once.
void StartShopTypeLayoutReconcile(const Context& ctx, const Deps& deps, tasks::Group& wg);

}  // namespace cv::pages
