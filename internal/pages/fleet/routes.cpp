#include "internal/pages/fleet/routes.h"

#include "internal/base/context.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet/bearer_rotate.h"
#include "internal/pages/fleet/discovery_routes.h"
#include "internal/pages/fleet/pairing_api.h"
#include "internal/pages/fleet/pairing_join.h"
#include "internal/pages/fleet/pending_pairings_ui.h"
#include "internal/pages/fleet/primary_proof.h"
#include "internal/pages/fleet/sync_api.h"
#include "internal/pages/fleet/sync_cloud_device.h"
#include "internal/pages/fleet/sync_link.h"
#include "internal/pages/fleet/till_roles.h"
#include "internal/pages/fleet/tills_page.h"

namespace cv::pages::fleet {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerSyncAPI",
     [](auth::Router& r, const Deps& deps) {
       // The routes hold the tokens they need; the caller needs none back.
       (void)registerSyncAPI(r, deps, deps.EnrolTokens);
       registerCodeJoin(r, deps);
       registerTillsPage(r, deps);
     }},
    {"registerPairingAPI", [](auth::Router& r, const Deps& deps) { registerPairingAPI(r, deps, deps.EnrolTokens); }},
    {"registerDiscoveryAPI", [](auth::Router& r, const Deps& deps) { registerDiscoveryAPI(r, deps); }},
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
    {"registerJoinNoticeUI", registerJoinNoticeUI},
    {"registerSyncLink", [](auth::Router& r, const Deps& deps) { registerSyncLink(r, deps); }},
    {"registerSyncCloudDevice", [](auth::Router& r, const Deps& deps) { registerSyncCloudDevice(r, deps); }},
    {"registerPrimaryProof", [](auth::Router& r, const Deps& deps) { registerPrimaryProof(r, deps); }},
    {"registerSyncBearerRotate", registerSyncBearerRotate},
    {"registerMainTillStatus", registerMainTillStatus},
    {"registerTillsRoster", registerTillsRoster},
    {"registerTillRole", registerTillRole},
    {"registerTillRotateTLSKey", registerTillRotateTLSKey},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::fleet
