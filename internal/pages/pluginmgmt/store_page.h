#pragma once
// The plug-in store: "/plugins/store", a grid of the cached catalogue's
// listings with search and type chips, and "/plugins/store/{listing_id}",
// a listing with its publisher's tier, the permissions it asks for and its
// install state, driving the store's download and install actions.

#include <string>
#include <string_view>

#include "internal/auth/router.h"
#include "internal/pages/deps.h"

namespace cv::pages::pluginmgmt {

// "official", "verified" or "unverified".
std::string trustTierOf(std::string_view plugin_id, std::string_view catalogue_tier);
// The lettermark of a listing without an icon.
std::string storeInitial(std::string_view name);
std::string storeReportHref(std::string_view web_base, std::string_view listing_id);
// The marketplace endpoint without a trailing "/" and then "/api".
std::string marketplaceWebBase(std::string_view endpoint);

void registerPluginStore(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginmgmt
