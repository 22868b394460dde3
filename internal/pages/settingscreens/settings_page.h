#pragma once
// The shop's settings screen ("/settings"): the category tiles, the section
// list with its search and one card per area of configuration; and the
// window-mode note that refreshes itself.

#include <string_view>
#include <vector>

#include "internal/pages/plugin_slots.h"
#include "internal/settingsnav/settingsnav.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
struct DeviceServices;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// The rows the page lists: those a condition of their own drops are left out.
std::vector<settingsnav::Row> filterSettingsNavForRender(std::vector<settingsnav::Row> rows, bool manager,
                                                         bool can_report_issue, bool has_payment_methods,
                                                         bool has_data_to_manage, bool can_manage_staff);

// One row per plug-in settings section, after the core rows, in the
// category "plugins" labelled "nav.plugins".
std::vector<settingsnav::Row> pluginSettingsNavRows(std::string_view locale,
                                                    const std::vector<pluginSlotSection>& sections);

// Whether the full list of settings leaves the row out: the till's identity,
// its marketplace credentials and anything secret, by its key or because its
// value is sealed.
bool hiddenFromSettingsList(std::string_view key, std::string_view value);

// "GET /settings" and "GET /ui/settings/window-mode-status".
void registerSettingsPage(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                          const DeviceServices& devices);

}  // namespace cv::pages::settingscreens
