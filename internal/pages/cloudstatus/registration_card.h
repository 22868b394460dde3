#pragma once
// The settings page's cloud registration card, loaded as a fragment: the
// cloud's refusal to register the till again (until when, or its refused
// key), the facts support asks for (device id, key fingerprint), the card's
// state and last check-in with the stop switch, the staff breakdown switch,
// and the merchant terms line with the gate that asks for acceptance before a
// lazy registration. Reads only, except the notice-shown record on the first
// render and the terms acceptance the gate records.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::cloudstatus {

// The merchant terms page of the vendor's site for the locale.
std::string termsLinkURL(std::string_view locale);
bool termsAlreadyAccepted(const Context& ctx, const Deps& deps);
// (acceptance needed, error): a till without credential and without the
// current terms records them when accept is set, else needs them.
Result<bool> termsGateLazyRegistration(const Context& ctx, const Deps& deps, bool accept, std::string_view locale);

// "GET /ui/registration-card": the card's body for a viewer with "settings".
void registerRegistrationCard(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::cloudstatus
