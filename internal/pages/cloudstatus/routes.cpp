/*
 * Groups the page registrars of this directory into named route families and hands them to a
 * shared dispatcher. registerRoutes is the entry point: it passes the requested family name with
 * the table to registerFamily and returns that call's answer.
 */
#include "internal/pages/cloudstatus/routes.h"

#include "internal/pages/device_services.h"

#include "internal/pages/cloudstatus/cloud_auth_chip.h"
#include "internal/pages/cloudstatus/cloud_settings.h"
#include "internal/pages/cloudstatus/enrol_actions.h"
#include "internal/pages/cloudstatus/move_approval.h"
#include "internal/pages/cloudstatus/registration_card.h"
#include "internal/pages/cloudstatus/shop_currency.h"

namespace cv::pages::cloudstatus {

namespace {

// Bundles four registrars under one family name, so they are requested together through a single
// table row.
void registerSettings(auth::Router& router, const Deps& deps) {
  registerRegistrationStop(router, deps);
  registerCloudStaffBreakdownSetting(router, deps);
  registerRegistrationCard(router, deps);
  registerEnrolActions(router, deps);
}

// Each row pairs the name a caller passes as the family with its registrar.
constexpr FamilyRoutesWith<DeviceServices> kFamilies[] = {
    {"registerSettings", registerSettings},
    {"registerNextStepsUI", registerNextStepsUI},
    {"registerMoveApproval", registerMoveApproval},
    {"registerCloudAuthChip", registerCloudAuthChip},
    {"registerShopCurrencyChip", registerShopCurrencyChip},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const DeviceServices& devices, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, devices);
}

}  // namespace cv::pages::cloudstatus
