#include "internal/pages/dataapi/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/dataapi/data_api.h"

namespace cv::pages::dataapi {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerDataAPI", registerDataAPI},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::dataapi
