/*
 * Maps the route families served by this package to the functions that add their routes.
 * registerRoutes passes the requested family name and the table to registerFamily, together with
 * the dependencies and the three service groups. Table entries that need those services unpack
 * them in a lambda, and the others name a registration function directly.
 */
#include "internal/pages/settingscreens/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/device_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/settingscreens/country_settings_page.h"
#include "internal/pages/settingscreens/diagnostics_settings.h"
#include "internal/pages/settingscreens/menu_page.h"
#include "internal/pages/settingscreens/my_display.h"
#include "internal/pages/settingscreens/name_shop.h"
#include "internal/pages/settingscreens/registers_page.h"
#include "internal/pages/settingscreens/settings_cards.h"
#include "internal/pages/settingscreens/settings_demo.h"
#include "internal/pages/settingscreens/settings_display.h"
#include "internal/pages/settingscreens/settings_language.h"
#include "internal/pages/settingscreens/settings_page.h"
#include "internal/pages/settingscreens/settings_shop.h"
#include "internal/pages/settingscreens/settings_state.h"
#include "internal/pages/settingscreens/settings_tills.h"
#include "internal/pages/settingscreens/setup.h"
#include "internal/pages/settingscreens/tax_autoinstall.h"
#include "internal/pages/settingscreens/translations.h"

namespace cv::pages::settingscreens {

namespace {

// A screen outside this table is not reached through registerRoutes, so a new family needs an
// entry here. The "registerSetup" entry dereferences d.AuthSvc, so the auth service must exist by
// the time that family is registered.
constexpr FamilyRoutesWith<DeviceServices, PluginServices, SaleServices> kFamilies[] = {
    {"registerSettings",
     [](auth::Router& r, const Deps& d, const DeviceServices& devices, const PluginServices& plugins,
        const SaleServices& sale) {
       // One family covers the settings page and the cards on it; a card whose registration is
       // missing from this list would show but have no route to post to.
       registerSettingsPage(r, d, plugins, devices);
       registerDisplaySettings(r, d, plugins);
       registerShopSettings(r, d);
       registerTillSettings(r, d);
       registerStateSettings(r, d, devices, sale);
       registerPaymentOrderSettings(r, d);
       registerDeviceSettings(r, d);
       registerCatalogSettings(r, d);
       registerDemoSettings(r, d);
       registerSettingsLanguageInstall(r, d);
     }},
    {"registerShopNameNoticeUI", registerShopNameNoticeUI},
    {"registerNameShop", registerNameShop},
    {"registerTaxAutoInstallChip",
     [](auth::Router& r, const Deps& d, const DeviceServices&, const PluginServices& plugins, const SaleServices&) {
       registerTaxAutoInstallChip(r, d, plugins);
     }},
    {"registerMyDisplayPage", registerMyDisplayPage},
    {"registerDiagnosticsSettings", registerDiagnosticsSettings},
    {"registerMenu", registerMenu},
    {"registerMenuLayoutSettings", registerMenuLayoutSettings},
    {"registerRegisters", registerRegisters},
    {"registerCountrySettings", registerCountrySettings},
    {"registerTranslations", registerTranslations},
    {"registerSetup",
     [](auth::Router& r, const Deps& d, const DeviceServices&, const PluginServices& plugins,
        const SaleServices& sale) { registerSetup(r, d, plugins, sale, *d.AuthSvc); }},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, const DeviceServices& devices,
                    const PluginServices& plugins, const SaleServices& sale, std::string_view family) {
  // The services follow deps in the order of the template arguments of kFamilies: devices,
  // plugins, sale. Changing one order means changing the other, and the parameters of the lambdas
  // with it.
  return registerFamily(kFamilies, router, family, deps, devices, plugins, sale);
}

}  // namespace cv::pages::settingscreens
