#include "internal/pages/tender/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/tender/tap_attention.h"
#include "internal/pages/tender/tap_pay.h"
#include "internal/pages/tender/tender.h"

namespace cv::pages::tender {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerPOSAPI", [](auth::Router& r, const Deps& d) { registerTender(r, d); }},
    {"registerTapPay", registerTapPay},
    {"registerTapAttention", registerTapAttention},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::tender
