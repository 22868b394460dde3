#pragma once
// Themes: the stylesheets built into the server (overridable by files in the
// data folder's "public/themes" and in "web/public/themes") and the theme
// entries of active plug-ins; whether a theme exists; its stylesheet under
// "/themes/"; and the poll by which every open page follows a change of theme.
// Nothing is cached: each listing reads the folders and the plug-in store anew.

#include <string>
#include <vector>

#include "internal/base/context.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {

struct Deps;

struct ThemeOption {
  std::string Key;
  std::string Label;   // shown through T, so a message key or a plain word
  std::string Source;  // "built-in", else the plug-in's id
};

// The built-in themes by key, then the plug-in themes in the store's order.
std::vector<ThemeOption> availableThemes(const Context& ctx, const Deps& deps);
bool themeAvailable(const Context& ctx, const Deps& deps, std::string_view key);
// {key, label in the shop's default language} for the till's device record.
struct CloudThemeOption {
  std::string key, label;
};
std::vector<CloudThemeOption> cloudThemeOptions(const Context& ctx, const Deps& deps);
// The stylesheet of the first plug-in theme with the key, when it lies inside
// the plug-ins folder (also after its links are resolved); else empty.
std::string resolvePluginThemeCSS(const Context& ctx, const Deps& deps, std::string_view key);

// "GET /themes/{file}" (no sign-in) under the asset cache rule.
void registerThemes(auth::Router& router, const Deps& deps);
// "GET /ui/theme-sync": the out-of-band poll element with the request's theme.
void registerThemeSync(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
