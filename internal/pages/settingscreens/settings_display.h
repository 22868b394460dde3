#pragma once
// How this till looks and what it is for: its UI scale, the sale screen's
// basket width, the on-screen keyboard and the device profile; and the kind
// of shop, with the built-in layouts kept in line with it.

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/coreviews/core_views.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::tasks {
class Group;
}

namespace cv::db {
class DB;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// The shop types, in the order the settings card offers them.
std::span<const std::string_view> shopTypes();

// Brings the built-in layouts in line with a newly chosen shop type and
// reloads the plug-ins when that changed anything (or failed); failures are
// logged with who's prefix.
void syncLayoutAfterShopType(const Context& ctx, const Deps& deps, const PluginServices& plugins, std::string_view type,
                             std::string_view who);

// "POST /api/settings/ui-scale", "/basket-panel-width", "/osk", "/display-mode" and "/shop-type".
void registerDisplaySettings(auth::Router& router, const Deps& deps, const PluginServices& plugins);

// Brings the built-in layouts in line with the stored shop type once, as the
// page layer starts, before the reconciler takes over.
void syncShopTypeLayoutAtStart(const Context& ctx, const Deps& deps, const PluginServices& plugins);
// Brings the built-in layouts in line with the stored shop type every 30 s
// until ctx ends; returns at once.
void StartShopTypeLayoutReconcile(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                  tasks::Group& wg);

// The shop's name, this till's name, the shop currency with its decimals and
// the shop locale, for the read-only shop context views; an error when the
// name or the currency cannot be read.
Result<coreviews::ShopContextRow> shopContextView(const Context& ctx, db::DB& db);

// The shop's facts the core views show: shopContextView's row, and the
// settings' labels in English (an assistant reads them so, whatever the
// operator's language) from the message catalogue in use, each key itself
// before one is loaded. The start hands one to the plug-in runtime.
class ViewShopFacts final : public coreviews::ShopFacts {
 public:
  Result<coreviews::ShopContextRow> ShopContext(const Context& ctx, db::DB& db) const override;
  std::string SettingText(std::string_view key) const override;
};

}  // namespace cv::pages::settingscreens
