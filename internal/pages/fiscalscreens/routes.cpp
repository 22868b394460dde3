/*
 * Lists this directory's route groups by name; registerRoutes passes the table and the wanted name
 * to registerFamily and returns its answer.
 */
#include "internal/pages/fiscalscreens/routes.h"

#include "internal/pages/fiscalscreens/fiscal_api.h"
#include "internal/pages/fiscalscreens/fiscal_device_page.h"
#include "internal/pages/fiscalscreens/fiscal_register.h"

namespace cv::pages::fiscalscreens {

namespace {

// A group can be asked for through registerRoutes only if it has an entry here.
constexpr FamilyRoutes kFamilies[] = {
    {"registerFiscalAPI", registerFiscalAPI},
    {"registerFiscalDeviceTR", registerFiscalDeviceTR},
    {"registerFiscalRegisterDE", registerFiscalRegisterDE},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::fiscalscreens
