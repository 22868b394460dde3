/*
 * Ties each voucher route family's name to the function that registers its routes. registerRoutes
 * hands that table to the shared registerFamily along with the name it was asked for, and returns
 * its answer.
 */
#include "internal/pages/voucherscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/voucherscreens/voucher_api.h"
#include "internal/pages/voucherscreens/voucher_import.h"
#include "internal/pages/voucherscreens/vouchers_page.h"

namespace cv::pages::voucherscreens {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerVoucherAPI", registerVoucherAPI},
    {"registerVoucherImport", registerVoucherImport},
    {"registerVouchers", registerVouchers},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::voucherscreens
