#pragma once
// The software-update screens' routes, by family, and what the start wires
// from this package into the shared dependencies.

#include <string_view>

#include "internal/pages/route_family.h"
#include "platform/template/value.h"

namespace cv::http {
class Request;
}

namespace cv::pages::updatescreens {

// Registers this package's part of the family; false when it serves none.
// The update API asks for the sale services: an install waits while a table
// session's basket has lines.
bool registerRoutes(auth::Router& router, const Deps& deps, const FleetServices& links, const SaleServices& sale,
                    std::string_view family);
void registerUpdateAPI(auth::Router& router, const Deps& deps, const SaleServices& sale);
void registerTillUpdateNow(auth::Router& router, const Deps& deps, const FleetServices& links);

// The settings page's software-updates card; empty for a user who may not
// manage updates and in a build that does not update in-app.
tmpl::Value updateCardValue(const Deps& deps, http::Request& r, std::string_view locale);

}  // namespace cv::pages::updatescreens
