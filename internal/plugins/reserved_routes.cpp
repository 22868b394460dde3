/*
 * Finds which of the till's own route prefixes, if any, a page route falls under.
 */
#include "internal/plugins/reserved_routes.h"

namespace cv::plugins {

namespace {

constexpr std::string_view kReserved[] = {
    "/api",      "/ui",       "/v1",          "/public",   "/ext",      "/plugin-icons", "/plugin-fonts", "/self-order",
    "/o",        "/themes",   "/help",        "/orders",   "/journal",  "/plugins",      "/refund",       "/invoice",
    "/kitchen-display", "/vouchers", "/settings", "/catalog", "/users", "/open-orders", "/recovery", "/channel-orders",
    "/notices",  "/shifts",   "/reports",     "/backups",  "/about",    "/pay",          "/manager",
};

}  // namespace

std::optional<std::string_view> ReservedPageRoutePrefix(std::string_view route) {
  for (std::string_view prefix : kReserved) {
    // A match must end at a path segment: "/orders/12" gives "/orders", although it also begins
    // with "/o", while "/ordersheet" gives nothing.
    if (route == prefix || (route.starts_with(prefix) && route.size() > prefix.size() && route[prefix.size()] == '/')) {
      return prefix;
    }
  }
  return std::nullopt;
}

}  // namespace cv::plugins
