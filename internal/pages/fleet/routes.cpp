#include "internal/pages/fleet/routes.h"

#include "internal/base/context.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet/pairing_api.h"
#include "internal/pages/fleet/pairing_join.h"
#include "internal/pages/fleet/pending_pairings_ui.h"
#include "internal/pages/fleet/sync_api.h"
#include "internal/pages/fleet/sync_cloud_device.h"
#include "internal/pages/fleet/sync_link.h"
#include "internal/pages/fleet/till_roles.h"

namespace cv::pages::fleet {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerSyncAPI",
     [](auth::Router& r, const Deps& deps) {
       (void)registerSyncAPI(r, deps, deps.EnrolTokens);
       registerCodeJoin(r, deps);
       registerSyncCloudDevice(r, deps);
     }},
    {"registerPairingAPI", [](auth::Router& r, const Deps& deps) { registerPairingAPI(r, deps, deps.EnrolTokens); }},
    {"registerPairingJoinAPI",
     [](auth::Router& r, const Deps& deps) {
       registerPairingJoinAPI(r, deps);
       registerStagedJoinNotice(r, deps);
     }},
    {"registerPendingPairingsUI",
     [](auth::Router& r, const Deps& deps) {
       registerPendingPairingsUI(r, deps);
       schedulePendingPairingExpiryNudges(Context(), deps);
     }},
    {"registerSyncLink", [](auth::Router& r, const Deps& deps) { registerSyncLink(r, deps); }},
    {"registerTillRole", registerTillRole},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::fleet
