#pragma once
// The country settings screen: the shipped table of countries with their
// currency, tax and minimum archive retention, which a manager may change,
// extend with countries of their own, and restore. These are starting values
// for new shops; a running shop keeps its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// 2000 gives "20", 750 "7.50", 1234 "12.34", 0 "0".
std::string formatBPAsPercent(int64_t bp);
// "" gives 0; else digits with one "." or "," and at most two decimals, at most 100.
Result<int64_t> parsePercentAsBP(std::string_view text);
// Whether the shop may be preset to the locale: never the empty text, and a
// right-to-left language only when its catalogue is installed.
bool localeSafeToPreset(std::string_view locale);

// "GET /country-settings", "POST /api/country-settings", "POST /api/country-settings/{code}/delete".
void registerCountrySettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
