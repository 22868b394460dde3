/*
 * Maps each route-family name this package serves to the function that registers its routes, and
 * leaves the lookup to registerFamily, which gets the dependencies those functions draw on.
 */
#include "internal/pages/refunds/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/refunds/invoices.h"
#include "internal/pages/refunds/journal.h"
#include "internal/pages/refunds/refund.h"

namespace cv::pages::refunds {

namespace {

constexpr FamilyRoutesWith<DeviceServices, SaleServices> kFamilies[] = {
    {"registerInvoices", registerInvoices},
    {"registerJournal",
     [](auth::Router& r, const Deps& d, const DeviceServices&, const SaleServices& sale) {
       // registerJournal takes no devices, so the lambda drops them to fit the table's common
       // signature.
       registerJournal(r, d, sale);
     }},
    {"registerRefund", registerRefund},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const DeviceServices& devices, const SaleServices& sale,
                    std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, devices, sale);
}

}  // namespace cv::pages::refunds
