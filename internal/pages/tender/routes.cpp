/*
 * Ties route-family names to the functions that register their routes, and passes a requested
 * family to registerFamily together with this table.
 */
#include "internal/pages/tender/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/tender/tap_attention.h"
#include "internal/pages/tender/tap_pay.h"
#include "internal/pages/tender/tender.h"

namespace cv::pages::tender {

namespace {

// registerRoutes answers false for a family without a row here.
constexpr FamilyRoutesWith<SaleServices> kFamilies[] = {
    {"registerPOSAPI", registerTender},
    {"registerTapPay", registerTapPay},
    {"registerTapAttention", registerTapAttention},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, sale);
}

}  // namespace cv::pages::tender
