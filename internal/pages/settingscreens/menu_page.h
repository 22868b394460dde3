#pragma once
// The back-office menu ("/menu"): a tile per destination the operator may
// open, from the navigation's destinations, the plug-ins' pages and the
// menu-only ones, grouped and ordered as layout plug-ins amend them; the
// administration destinations stay behind the one "/admin" tile. The hidden
// tiles page ("/settings/menu") lists what layout plug-ins hid or changed and
// lets the shop bring hidden tiles back without removing the plug-in.

#include <string>
#include <string_view>

#include "internal/uislot/slot.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// The text to translate for the tile: the label, or the core label an
// amendment replaced when the new one has no translation.
std::string menuLabel(std::string_view locale, const uislot::Entry& e);
// The tile's icon markup: the entry's, else the core one, else "puzzle".
std::string menuIcon(const uislot::Entry& e);

// "/menu".
void registerMenu(auth::Router& router, const Deps& deps);
// "GET /settings/menu", "POST /api/settings/menu/restore", "POST /api/settings/menu/rehide".
void registerMenuLayoutSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
