/*
 * Pairs family names with the functions that register the groups of fleet routes, and hands that
 * table to registerFamily with the name the caller asks for. Entries that need the fleet services
 * take links as a third argument; the others get only the router and deps. The enrolment token
 * store in links goes to both the sync API and the pairing API.
 */
#include "internal/pages/fleet/routes.h"

#include "internal/pages/fleet_services.h"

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

constexpr FamilyRoutesWith<FleetServices> kFamilies[] = {
    {"registerSyncAPI",
     [](auth::Router& r, const Deps& deps, const FleetServices& links) {
       // The routes hold the tokens they need; the caller needs none back.
       (void)registerSyncAPI(r, deps, links, links.EnrolTokens);
       // These two have no family name of their own: they come with "registerSyncAPI".
       registerCodeJoin(r, deps);
       registerTillsPage(r, deps, links);
     }},
    {"registerPairingAPI",
     [](auth::Router& r, const Deps& deps, const FleetServices& links) {
       // The store must already be set in links: given null, registerSyncAPI makes its own, which
       // this family would not share.
       registerPairingAPI(r, deps, links, links.EnrolTokens);
     }},
    {"registerDiscoveryAPI", [](auth::Router& r, const Deps& deps) { registerDiscoveryAPI(r, deps); }},
    {"registerPairingJoinAPI",
     [](auth::Router& r, const Deps& deps) {
       registerPairingJoinAPI(r, deps);
       registerStagedJoinNotice(r, deps);
     }},
    {"registerPendingPairingsUI",
     [](auth::Router& r, const Deps& deps, const FleetServices& links) {
       registerPendingPairingsUI(r, deps, links);
       // Runs once at registration, outside any request, hence the fresh Context.
       schedulePendingPairingExpiryNudges(Context(), deps, links);
     }},
    {"registerJoinNoticeUI", registerJoinNoticeUI},
    {"registerSyncLink",
     [](auth::Router& r, const Deps& deps, const FleetServices& links) { registerSyncLink(r, deps, links); }},
    {"registerSyncCloudDevice", [](auth::Router& r, const Deps& deps) { registerSyncCloudDevice(r, deps); }},
    {"registerPrimaryProof", [](auth::Router& r, const Deps& deps) { registerPrimaryProof(r, deps); }},
    {"registerSyncBearerRotate", registerSyncBearerRotate},
    {"registerMainTillStatus", registerMainTillStatus},
    {"registerTillsRoster", registerTillsRoster},
    {"registerTillRole", registerTillRole},
    {"registerTillRotateTLSKey", registerTillRotateTLSKey},
};

}  // namespace

// deps and links must outlive the router, because the sync handlers keep references to them.
bool registerRoutes(auth::Router& router, const Deps& deps, const FleetServices& links, std::string_view family) {
  return registerFamily(kFamilies, router, family, deps, links);
}

}  // namespace cv::pages::fleet
