#pragma once
// The shop's name and the languages staff may switch to: the two cards of
// the settings screen and the helpers the shop naming page shares.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
struct elevationCheck;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// The field's value: empty while the name is a placeholder, else trimmed.
std::string storeNameForCard(std::string_view name);
// The message key of a shop-name refusal of config::CheckStoreName.
std::string_view storeNameErrorKey(const Error& err);
// Stores a checked, trimmed name through the shop-wide save and audits it. An
// unchanged name on a main or single till writes and audits nothing.
Status applyStoreName(http::Request& r, const Deps& deps, std::string_view name, const elevationCheck& check);

// "POST /api/settings/store-name" and "POST /api/settings/staff-languages".
void registerShopSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
