#pragma once
// This till's own name and register: the two routes of the settings card, the
// one writer of the till's name (shared with the shop naming page) and the
// rule that a till's register follows the till's name.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::settings {
class Store;
}

namespace cv::pages {
struct Deps;
struct elevationCheck;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// This till's name: "till.name", else "sync.till_name" (both trimmed); on a
// till that follows a main till, "sync.till_name" only. "" when unnamed.
std::string DeviceName(const Context& ctx, const Deps& deps);
// The same from a settings store; "" on a read error.
std::string DeviceNameIn(const Context& ctx, const settings::Store& store);
// Stores a validated name ("sync.till_name" on an additional till, else
// "till.name"), audits it, and renames this till's register after it.
Status applyOwnTillName(http::Request& r, const Deps& deps, std::string_view name, const elevationCheck& check);
// Renames this till's register after the till, when it can tell which one.
void renameOwnRegisterAfterTill(const Context& ctx, const Deps& deps, std::string_view name);

// "POST /api/settings/till-name" and "POST /api/settings/till-register".
void registerTillSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
