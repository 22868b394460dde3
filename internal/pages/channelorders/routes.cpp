/*
 * Registers the channel orders routes by handing registerFamily a one-entry table of named
 * registrars, together with the family name the caller asked for.
 */
#include "internal/pages/channelorders/routes.h"

#include "internal/pages/channelorders/channel_order_screens.h"

namespace cv::pages::channelorders {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerChannelOrdersPage", registerChannelOrdersPage},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::channelorders
