#pragma once
// Two routes of the fiscal family. "POST /api/fiscal/signing-override": an
// owner lets the till go on selling for at most 8 hours while the market's
// signing device is reported failing; every sale so made is marked. "GET
// /ui/fiscal-chip": the navigation's fiscal status, whether this till's
// newest sale was signed and how many of today's sales carry an unresolved
// signing gap (nothing for a shop without a configured device).

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::fiscalscreens {

// The sentence an owner types to grant an override, byte for byte.
inline constexpr std::string_view kOverrideAcknowledgement = "S thbfhqipml jykv ezmz yfzu baz ca azrqzw";
// The longest override, in minutes.
inline constexpr int kMaxOverrideMinutes = 480;

void registerFiscalAPI(auth::Router& router, const Deps& deps);

// When today's business day began, in the shop's local time.
Time businessDayStart(const Context& ctx, const Deps& deps);

// The override route's answers: JSON in the {"data","error"} envelope for a
// client that accepts it, else an "error" or "success" division.
void respondFiscalError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message);
void respondFiscalSuccess(http::ResponseWriter& w, http::Request& r, bool granted, std::string_view until,
                          std::string_view actor);

}  // namespace cv::pages::fiscalscreens
