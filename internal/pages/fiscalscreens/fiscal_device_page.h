#pragma once
// "GET /fiscal-device": the Turkish fiscal payment device from the till's
// side (its plug-in's connection settings, whether the device is confirmed,
// the last receipt it gave and today's count), read from what the till
// stored; the page never talks to the device. "POST /api/fiscal-device/
// confirm" and ".../unpair": an owner marks the device confirmed by hand or
// takes that back.

#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::fiscalscreens {

void registerFiscalDeviceTR(auth::Router& router, const Deps& deps);

// A setting of the Turkish tax plug-in, without surrounding white space and
// the quotes of its JSON encoding; "" when missing or unreadable.
std::string fiscalDeviceSetting(const Context& ctx, const Deps& deps, std::string_view key);

}  // namespace cv::pages::fiscalscreens
