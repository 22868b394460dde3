/*
 * Looks a family name up in a table and runs the registration stored beside it against the router.
 * registerShellRoutes hands the shell's table to the registerFamily template from the header,
 * which passes the device record only to entries built from a function that asks for it. The
 * non-template registerFamily does the same lookup for tables whose routes need Deps alone.
 */
#include "internal/pages/route_family.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/effects_level.h"
#include "internal/pages/health.h"
#include "internal/pages/items_page.h"
#include "internal/pages/notices.h"
#include "internal/pages/page_helpers.h"
#include "internal/pages/plugin_slots.h"
#include "internal/pages/release_notes.h"
#include "internal/pages/replaced_till.h"
#include "internal/pages/static_files.h"
#include "internal/pages/themes.h"
#include "internal/pages/window_state.h"

namespace cv::pages {

namespace {

// The parameter list of each function picks the constructor: (Router, Deps) fills reg, and a
// further DeviceServices fills with. A lambda here must stay without captures, or it no longer
// converts to a function pointer.
constexpr FamilyRoutesWith<DeviceServices> kShellFamilies[] = {
    {"registerStatic", [](auth::Router& r, const Deps&) { registerStatic(r); }},
    {"registerThemes", registerThemes},
    {"registerThemeSync", registerThemeSync},
    {"registerPluginPages", [](auth::Router& r, const Deps& d) { registerPluginSlots(r, d); }},
    {"registerDiskSpaceChip", registerDiskSpaceChip},
    {"registerNetStatus", [](auth::Router& r, const Deps&, const DeviceServices& d) { registerNetStatus(r, d); }},
    {"registerItemsPage", registerItemsPage},
    {"registerNoticesPages", registerNoticesPages},
    {"registerAdmin", registerAdmin},
    {"registerHealth", [](auth::Router& r, const Deps&) { registerHealth(r); }},
    {"registerWindowState", registerWindowState},
    {"registerReloadReason", [](auth::Router& r, const Deps&) { registerReloadReason(r); }},
    {"registerReplacedBanner", registerReplacedBanner},
    {"registerSettings",
     [](auth::Router& r, const Deps& d) {
       // One entry makes both registrations because the lookup stops at the first match; a second
       // "registerSettings" entry would never be reached.
       registerEffectsLevel(r, d);
       registerReleaseNotes(r, d);
     }},
};

}  // namespace

bool registerFamily(std::span<const FamilyRoutes> families, auth::Router& router, const Deps& deps,
                    std::string_view family) {
  for (const FamilyRoutes& f : families) {
    if (f.family != family) continue;
    f.reg(router, deps);
    return true;
  }
  return false;
}

bool registerShellRoutes(auth::Router& router, const Deps& deps, const DeviceServices& devices,
                         std::string_view family) {
  return registerFamily(kShellFamilies, router, family, deps, devices);
}

}  // namespace cv::pages
