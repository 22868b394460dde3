#include "internal/pages/start/init.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/pin_index.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/pages/clouddirectives/handlers.h"
#include "internal/pages/clouddirectives/services.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/audit/audit_repo.h"
#include "internal/db/db.h"
#include "internal/render/boosted.h"
#include "internal/render/funcs.h"
#include "internal/render/page_rules.h"
#include "internal/render/rail.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/languard/languard.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/netaccess/netaccess.h"
#include "internal/netreach/netreach.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/diagnostics/session.h"
#include "internal/issuereport/bundle.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/catalogscreens/photo_cutout.h"
#include "internal/pages/plugin_slots.h"
#include "internal/pages/backups/backup_api.h"
#include "internal/pages/catalogscreens/catalog_kick.h"
#include "internal/pages/main_till_contact.h"
#include "internal/pages/items_page.h"
#include "internal/pages/cloud_link.h"
#include "internal/pages/csp_report.h"
#include "internal/pages/demo_gate.h"
#include "internal/pages/salescreen/buttons_api.h"
#include "internal/pages/salescreen/charge_policy.h"
#include "internal/pages/salescreen/index_page.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/device_services.h"
#include "internal/pages/refund_hold.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pages/backups/routes.h"
#include "internal/pages/cardreaderscreens/routes.h"
#include "internal/pages/catalogscreens/routes.h"
#include "internal/pages/channelorders/routes.h"
#include "internal/pages/cloudstatus/routes.h"
#include "internal/pages/dataapi/routes.h"
#include "internal/pages/devices/routes.h"
#include "internal/pages/fiscalscreens/routes.h"
#include "internal/pages/fleet/routes.h"
#include "internal/pages/fleet/link_client.h"
#include "internal/pages/fleet/sync_link.h"
#include "internal/fleet/join_watch.h"
#include "internal/fleet/primary_watch.h"
#include "internal/cloudid/cloudid.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/fleet/enrol_tokens.h"
#include "internal/lantls/cert.h"
#include "internal/readerlink/reader_hub.h"
#include "internal/pages/start/reader_wiring.h"
#include "internal/paybroker/paybroker.h"
#include "internal/tilllink/client.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/pending_hub.h"
#include "internal/pages/helpscreens/routes.h"
#include "internal/pages/importscreens/routes.h"
#include "internal/pages/kitchen/routes.h"
#include "internal/pages/tables/routes.h"
#include "internal/pages/orders/routes.h"
#include "internal/pages/pluginmgmt/market_install.h"
#include "internal/pages/pluginmgmt/routes.h"
#include "internal/pages/pluginmgmt/catalog_lookup.h"
#include "internal/pages/plugin_update_scheduler.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/pluginsettings/routes.h"
#include "internal/pages/pluginscreens/routes.h"
#include "internal/pages/pluginsettings/agent_proposals.h"
#include "internal/pages/printing/routes.h"
#include "internal/pages/refunds/routes.h"
#include "internal/pages/reportscreens/routes.h"
#include "internal/pages/salescreen/routes.h"
#include "internal/pages/settingscreens/routes.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/orderstatus/order_changes.h"
#include "internal/pages/orderstatus/stream_bridge.h"
#include "internal/pages/settingscreens/settings_support.h"
#include "internal/pages/settingscreens/tax_autoinstall.h"
#include "internal/pages/shifts/routes.h"
#include "internal/pages/staff/routes.h"
#include "internal/pages/stockscreens/routes.h"
#include "internal/pages/tender/routes.h"
#include "internal/pages/voucherscreens/routes.h"
#include "internal/pages/updatescreens/routes.h"
#include "internal/pages/replication/routes.h"
#include "internal/pages/updatescreens/update_logic.h"
#include "internal/pages/settingscreens/diagnostics_settings.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/signing/bus_signer.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/signing/fiscal_upkeep.h"
#include "internal/pages/signing/fiscal_reconcile.h"
#include "internal/pages/signing/tax_rate_asker.h"
#include "internal/pages/signing/tse_provisioning.h"
#include "internal/print/printer_config.h"
#include "internal/pages/selforder/session_sweep.h"
#include "internal/pages/selforderscreens/routes.h"
#include "internal/pages/effects_level.h"
#include "internal/pages/export_plugins.h"
#include "internal/pages/reportscreens/eod_routes.h"
#include "internal/pages/reportscreens/eod_scheduler.h"
#include "internal/pages/i18n_overlay.h"
#include "internal/pages/settingscreens/name_shop.h"
#include "internal/pages/notices.h"
#include "internal/pages/health.h"
#include "internal/pages/authz.h"
#include "internal/pages/page_helpers.h"
#include "internal/pages/printing/print_routes.h"
#include "internal/pages/printing/browser_print.h"
#include "internal/print/sysprobe.h"
#include "internal/pages/recover.h"
#include "internal/pages/checkout/basket_park.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/checkout/unrecorded_steps.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/tables/tables_repo.h"
#include "internal/pages/release_notes.h"
#include "internal/pages/settingscreens/settings_display.h"
#include "internal/pages/settings_kv.h"
#include "internal/pages/static_files.h"
#include "internal/pages/themes.h"
#include "internal/pages/translate_mode.h"
#include "internal/pages/shell_channel.h"
#include "internal/pages/window_controller.h"
#include "internal/pages/window_state.h"
#include "internal/plugins/manager.h"
#include "internal/paths/paths.h"
#include "internal/pairingpush/broadcaster.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/order_status.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/pos/start_sweep.h"
#include "internal/pos/unrecorded_steps.h"
#include "internal/releasenotes/releasenotes.h"
#include "internal/settings/store.h"
#include "internal/settings/translation_repo.h"
#include "internal/tasks/group.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"
#include "internal/pages/shop_texts.h"
#include "platform/http/http.h"

namespace cv::pages::start {

namespace {

constexpr auto kSignerRefreshPeriod = std::chrono::seconds(10);
// The pool's connections a start makes ready for the sale screen: the first
// requests' and the start's own background readers' (the grid, the code
// index, the services' first turns).
constexpr size_t kWarmConnections = 4;
// The main till's open pairing streams at once (the pending list and the notice of each screen).
constexpr size_t kPairingStreams = 16;

void installAuthHooks(auth::Service& svc, std::shared_ptr<db::DB> db, std::shared_ptr<settings::Store> store) {
  svc.SetIdleLockAudit([db](const Context& ctx, std::string_view user_id) {
    if (auto st = audit::AuditRepo().InsertAudit(ctx, *db,
                                                 {.ActorID = user_id,
                                                  .EntityType = "user",
                                                  .EntityID = user_id,
                                                  .Action = "idle_lock",
                                                  .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                                 nlohmann::json());
        !st)
      logging::L().Warnf("audit idle_lock: {}", st.error());
  });
  svc.SetAnonymousRootRedirect([store](const Context& ctx) -> std::string {
    auto mode = store->Get(ctx, "display.mode");
    return mode && *mode && **mode == "self_order" ? "/self-order" : "";
  });
}

// Whatever this till does not serve under the peer API answers another till
// 404, never a sign-in refusal: a till reads a 401 as its bearer refused,
// while a 404 tells it that this till (an older version, say) has no such
// route. The peer routes themselves are more specific and declare their own.
void registerPeerAPIRoot(auth::Router& router) { router.Handle("/api/sync/", http::NotFound, auth::kPeerRoute); }

// The UI scale: a stored one wins; else "CV_UI_SCALE" when it is a number
// above 0; else 1.
double startScale(double stored) {
  if (stored > 0) return stored;
  const char* env = std::getenv("CV_UI_SCALE");
  std::string_view text = TrimSpace(env ? env : "");
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d) && d > 0) return d;
  return 1;
}

// --- Services --------------------------------------------------------------

void startSignerRefresh(const Context& ctx, const PageParts& parts, tasks::Group&) {
  // Ends with the service context; it never holds up the stop, so it is not in the wait group.
  std::thread([set = parts.devices.SignerReach, ctx] {
    try {
      if (set) set->RunRefresh(ctx, kSignerRefreshPeriod);
    } catch (const std::exception& e) {
      logging::L().Errorf("netreach.signer-refresh: {}", e.what());
    }
  }).detach();
}

// Closes the broadcasters when the services stop, so their subscribers' streams end.
void startBroadcasterCloser(const Context& ctx, const PageParts& parts, tasks::Group& wg) {
  wg.Go("pages.orderStatusClose", [ctx, order_status = parts.sale.OrderStatus, pairing = parts.links.PairingPush] {
    while (!ctx.Done()) ctx.SleepFor(std::chrono::hours(1));
    if (order_status) order_status->Close();
    if (pairing) pairing->Close();
  });
}

constexpr PageService kServices[] = {
    {"signer backend probe refresh", true, startSignerRefresh},  // 1
    {"LAN sync push", true, serviceWithDeps<replication::StartSyncPush>},          // 2
    {"StartSyncLink", false, serviceWithLinks<fleet::StartSyncLink>},               // 3
    {"LAN sync pull", true,
     [](const Context& ctx, const PageParts& parts, tasks::Group& wg) {
       replication::StartSyncPull(ctx, parts.deps, parts.plugins, parts.links, parts.sale, wg);
     }},          // 4
    {"sales mirror pull", true, serviceWithLinks<replication::StartSalesMirrorPull>},  // 5
    {"main-till link client", true, serviceWithLinks<fleet::StartSyncLinkClient>},  // 6
    {"held-order table-claim re-affirm", true, serviceWithDeps<checkout::StartTableClaimReaffirm>},  // 7
    {"StartSelfOrderSessionSweep", false,
     [](const Context& ctx, const PageParts& parts, tasks::Group& wg) {
       selforder::StartSelfOrderSessionSweep(ctx, parts.sale, wg);
     }},  // 8
    {"StartShopTypeLayoutReconcile", false,
     [](const Context& ctx, const PageParts& parts, tasks::Group& wg) {
       settingscreens::syncShopTypeLayoutAtStart(ctx, parts.deps, parts.plugins);
       settingscreens::StartShopTypeLayoutReconcile(ctx, parts.deps, parts.plugins, wg);
     }},  // 9
    {"cloud sync", true,
     [](const Context& ctx, const PageParts& parts, tasks::Group& wg) {
       clouddirectives::StartCloudSync(ctx, parts.deps, parts.plugins, parts.sale, nullptr, wg);
     }},  // 10
    {"cloud link", true, serviceWithDeps<StartCloudLink>},                         // 11
    {"stock upload", true},                                       // 12
    {"StartSalesMirrorMaintenance", false, serviceWithDeps<replication::StartSalesMirrorMaintenance>},  // 13
    {"StartSalesMirrorNudge", false, serviceWithLinks<replication::StartSalesMirrorNudge>},              // 14
    {"StartEODScheduler", false, serviceWithDeps<reportscreens::StartEODScheduler>},              // 15
    {"auto-update scheduler", true,
     [](const Context& ctx, const PageParts& parts, tasks::Group& wg) {
       updatescreens::StartAutoUpdateScheduler(ctx, parts.deps, parts.plugins, parts.sale, wg);
     }},  // 16
    {"plugin update scheduler", true, serviceWithPlugins<StartPluginUpdateScheduler>},  // 17
    {"StartFiscalSignReconcileSweep", false, serviceWithSale<signing::StartFiscalSignReconcileSweep>},  // 18
    {"base-plugin auto-install retry", true, serviceWithPlugins<settingscreens::StartBasePluginRetry>},  // 19
    {"TSE provisioning retry", true, serviceWithDeps<signing::StartTSEProvisionRetry>},  // 20
    {"order-status stream bridge", true, serviceWithSale<orderstatus::StartOrderStatusStreamBridge>},  // 21
    {"broadcaster closer", false, startBroadcasterCloser},        // 22
    {"voucher reservation release retry", true, serviceWithDeps<StartVoucherReleaseRetry>},  // 23
    {"refund hold release retry", true, serviceWithDeps<StartRefundHoldReleaseRetry>},  // 24
    {"unrecorded payment steps writer", false, serviceWithSale<checkout::StartUnrecordedStepsWriter>},  // 25
};

// --- Routes ----------------------------------------------------------------

constexpr FamilyRoutesWith<DeviceServices, SaleServices> kStartFamilies[] = {
    {"registerSyncAPI", [](auth::Router& r, const Deps&) { registerPeerAPIRoot(r); }},
    {"registerSyncOrders",
     [](auth::Router& r, const Deps& d, const DeviceServices&, const SaleServices& sale) {
       orderstatus::registerSyncOrders(r, d, sale);
     }},
    // The router itself outlives its routes: the replay looks its handlers up.
    {"registerSyncCatalog", catalogsync::registerSyncCatalog},
    // The deps and the records outlive the router: the hook holds them without owning them.
    {"registerSyncSettings",
     [](auth::Router& r, const Deps& d, const DeviceServices& devices, const SaleServices& sale) {
       settingscreens::registerSyncSettings(
           r, d,
           newRederiveSettings(std::shared_ptr<const Deps>(std::shared_ptr<void>(), &d),
                               std::shared_ptr<const SaleServices>(std::shared_ptr<void>(), &sale),
                               std::shared_ptr<const DeviceServices>(std::shared_ptr<void>(), &devices)));
     }},
};
// The start's own families ask for the devices (the settings re-derivation)
// and the sale services (the order-status sync; the settings re-derivation's
// table sessions).
bool registerStartRoutes(auth::Router& router, const PageParts& parts, std::string_view family) {
  return registerFamily(kStartFamilies, router, family, parts.deps, parts.devices, parts.sale);
}

// The settings screens ask for the devices, the plug-in services and the sale services.
bool settingsRoutes(auth::Router& router, const PageParts& parts, std::string_view family) {
  return settingscreens::registerRoutes(router, parts.deps, parts.devices, parts.plugins, parts.sale, family);
}

// The catalogue screens ask for the plug-in services and the sale services.
bool catalogRoutes(auth::Router& router, const PageParts& parts, std::string_view family) {
  return catalogscreens::registerRoutes(router, parts.deps, parts.plugins, parts.sale, family);
}

// The update screens ask for the fleet services and the sale services.
bool updateRoutes(auth::Router& router, const PageParts& parts, std::string_view family) {
  return updatescreens::registerRoutes(router, parts.deps, parts.links, parts.sale, family);
}

// The data API asks for the plug-in services and the sale services.
bool dataRoutes(auth::Router& router, const PageParts& parts, std::string_view family) {
  return dataapi::registerRoutes(router, parts.deps, parts.plugins, parts.sale, family);
}

// The refunds, the journal and the invoices ask for the devices and the sale services.
bool refundRoutes(auth::Router& router, const PageParts& parts, std::string_view family) {
  return refunds::registerRoutes(router, parts.deps, parts.devices, parts.sale, family);
}

// The card readers ask for the fleet services and the sale services.
bool cardReaderRoutes(auth::Router& router, const PageParts& parts, std::string_view family) {
  return cardreaderscreens::registerRoutes(router, parts.deps, parts.links, parts.sale, family);
}

constexpr RouteFamily kRouteFamilies[] = {
    {"registerStatic", {withDevices<registerShellRoutes>}},  // 1
    {"registerIndex", {withSale<salescreen::registerRoutes>}},  // 2
    {"registerDesigner", {withSale<salescreen::registerRoutes>}},  // 3
    {"registerSettings", {withDevices<registerShellRoutes>, settingsRoutes, withDevices<cloudstatus::registerRoutes>}},  // 4
    {"registerThemes", {withDevices<registerShellRoutes>}},  // 5
    {"registerThemeSync", {withDevices<registerShellRoutes>}},  // 6
    {"registerPluginIcons"},  // 7
    {"registerPluginFontRoutes"},  // 8
    {"registerPluginsPage", {withPlugins<pluginmgmt::registerRoutes>}},  // 9
    {"registerPluginAPI", {withPlugins<pluginmgmt::registerRoutes>}},  // 10
    {"registerPluginPages", {withDevices<registerShellRoutes>, withPlugins<pluginscreens::registerRoutes>}},  // 11
    {"registerButtonsAPI", {withSale<salescreen::registerRoutes>}},  // 12
    {"registerDesignerCategoriesAPI", {withSale<salescreen::registerRoutes>}},  // 13
    // The basket's routes, then Pay and the sale's status, which answer the basket.
    {"registerPOSAPI", {withSale<salescreen::registerRoutes>, withSale<tender::registerRoutes>}},  // 14
    {"registerNoSaleAPI", {withSale<shifts::registerRoutes>}},  // 15
    {"registerVoucherAPI", {withDeps<voucherscreens::registerRoutes>}},  // 16
    {"registerFiscalAPI", {withDeps<fiscalscreens::registerRoutes>}},  // 17
    {"registerPOSModifiersAPI"},  // 18
    {"registerAICutout", {catalogRoutes}},  // 19
    {"registerCutoutTile", {catalogRoutes}},  // 20
    {"registerPluginIdentify"},  // 21
    {"registerPrintAPI", {withDeps<printing::registerRoutes>}},  // 22
    {"registerKitchenPrintAPI", {withDeps<kitchen::registerRoutes>}},  // 23
    {"registerBackupAPI", {withDeps<backups::registerRoutes>}},  // 24
    {"registerOffsiteBackup", {withDeps<backups::registerRoutes>}},  // 25
    {"registerDataAPI", {dataRoutes}},  // 26
    {"registerEODAPI", {withDeps<reportscreens::registerRoutes>}},  // 27
    {"registerReportArchiveAPI", {withDeps<reportscreens::registerRoutes>}},  // 28
    {"registerImport", {withSale<importscreens::registerRoutes>}},  // 29
    {"registerVoucherImport", {withDeps<voucherscreens::registerRoutes>}},  // 30
    {"registerVouchers", {withDeps<voucherscreens::registerRoutes>}},  // 31
    {"registerReceiptDesigner", {withDeps<printing::registerRoutes>}},  // 32
    {"registerPluginSettings", {withDeps<pluginsettings::registerRoutes>}},  // 33
    {"registerTaxCodes", {catalogRoutes}},  // 34
    {"registerSyncAPI", {registerStartRoutes, withLinks<fleet::registerRoutes>}},  // 35
    {"registerPairingAPI", {withLinks<fleet::registerRoutes>}},  // 36
    {"registerDiscoveryAPI", {withLinks<fleet::registerRoutes>}},  // 37
    {"registerPairingJoinAPI", {withLinks<fleet::registerRoutes>}},  // 38
    {"registerPendingPairingsUI", {withLinks<fleet::registerRoutes>}},  // 39
    {"registerReaderManagement"},  // 40
    {"registerJoinNoticeUI", {withLinks<fleet::registerRoutes>}},  // 41
    {"registerShopNameNoticeUI", {settingsRoutes}},  // 42
    {"registerNameShop", {settingsRoutes}},  // 43
    {"registerReplacedBanner", {withDevices<registerShellRoutes>}},  // 44
    {"registerNextStepsUI", {withDevices<cloudstatus::registerRoutes>}},  // 45
    {"registerMoveApproval", {withDevices<cloudstatus::registerRoutes>}},  // 46
    {"registerSyncSales", {withLinks<replication::registerRoutes>}},  // 47
    {"registerSyncSalesMirror", {withLinks<replication::registerRoutes>}},  // 48
    {"registerSyncPeerCloses", {withLinks<replication::registerRoutes>}},  // 49
    {"registerSalesMirrorStatus", {withLinks<replication::registerRoutes>}},  // 50
    {"registerSalesMirrorUI", {withLinks<replication::registerRoutes>}},  // 51
    {"registerSyncNoSales", {withLinks<replication::registerRoutes>}},  // 52
    {"registerSyncClearedBaskets", {withLinks<replication::registerRoutes>}},  // 53
    {"registerSyncOrders", {registerStartRoutes}},  // 54
    {"registerSyncTables", {withLinks<replication::registerRoutes>}},  // 55
    {"registerSyncTablesClaim", {withLinks<replication::registerRoutes>}},  // 56
    {"registerSyncVouchers", {withLinks<replication::registerRoutes>}},  // 57
    {"registerSyncHeldSales", {withLinks<replication::registerRoutes>}},  // 58
    {"registerSyncUsers", {withSale<staff::registerRoutes>}},  // 59
    {"registerSyncSettings", {registerStartRoutes}},  // 60
    {"registerSyncCatalog", {registerStartRoutes}},  // 61
    {"registerSyncAdmin", {withLinks<replication::registerRoutes>}},  // 62
    {"registerSyncLink", {withLinks<fleet::registerRoutes>}},  // 63
    {"registerSyncCloudDevice", {withLinks<fleet::registerRoutes>}},  // 64
    {"registerSyncAssets", {withLinks<replication::registerRoutes>}},  // 65
    {"registerSyncQuarantinePage", {withLinks<replication::registerRoutes>}},  // 66
    {"registerPrimaryProof", {withLinks<fleet::registerRoutes>}},  // 67
    {"registerSyncBearerRotate", {withLinks<fleet::registerRoutes>}},  // 68
    {"registerMainTillStatus", {withLinks<fleet::registerRoutes>}},  // 69
    {"registerCloudAuthChip", {withDevices<cloudstatus::registerRoutes>}},  // 70
    {"registerTaxAutoInstallChip", {settingsRoutes}},  // 71
    {"registerDiskSpaceChip", {withDevices<registerShellRoutes>}},  // 72
    {"registerBackupCopyChip", {withDeps<backups::registerRoutes>}},  // 73
    {"registerShopCurrencyChip", {withDevices<cloudstatus::registerRoutes>}},  // 74
    {"registerReportArchiveChip", {withDeps<reportscreens::registerRoutes>}},  // 75
    {"registerTillsRoster", {withLinks<fleet::registerRoutes>}},  // 76
    {"registerTillRole", {withLinks<fleet::registerRoutes>}},  // 77
    {"registerTillUpdateNow", {updateRoutes}},  // 78
    {"registerTillRotateTLSKey", {withLinks<fleet::registerRoutes>}},  // 79
    {"registerNetStatus", {withDevices<registerShellRoutes>}},  // 80
    {"registerInvoices", {refundRoutes}},  // 81
    {"registerHoldAPI", {withSale<salescreen::registerRoutes>}},  // 82
    {"registerOpenOrders", {withSale<salescreen::registerRoutes>}},  // 83
    {"registerOpenOrdersBadge", {withSale<salescreen::registerRoutes>}},  // 84
    {"registerSuggestions", {withSale<salescreen::registerRoutes>}},  // 85
    {"registerTablePicker", {withDeps<tables::registerRoutes>}},  // 86
    {"registerInventoryAPI", {withSale<stockscreens::registerRoutes>}},  // 87
    {"registerInventoryPage", {withSale<stockscreens::registerRoutes>}},  // 88
    {"registerItemsPage", {withDevices<registerShellRoutes>}},  // 89
    {"registerShiftsAPI", {withSale<shifts::registerRoutes>}},  // 90
    {"registerShiftsPage", {withSale<shifts::registerRoutes>}},  // 91
    {"registerReportsPage", {withDeps<reportscreens::registerRoutes>}},  // 92
    {"registerBackofficePage", {withDeps<reportscreens::registerRoutes>}},  // 93
    {"registerSelfOrder", {withSale<selforderscreens::registerRoutes>}},  // 94
    {"registerSelfOrderShop", {withSale<selforderscreens::registerRoutes>}},  // 95
    {"registerAuditPage", {withDeps<reportscreens::registerRoutes>}},  // 96
    {"registerChannelOrdersPage", {withDeps<channelorders::registerRoutes>}},  // 97
    {"registerNoticesPages", {withDevices<registerShellRoutes>}},  // 98
    {"registerMyDisplayPage", {settingsRoutes}},  // 99
    {"registerIssueReportPage", {withDeps<helpscreens::registerRoutes>}},  // 100
    {"registerMyReportsPage", {withDeps<helpscreens::registerRoutes>}},  // 101
    {"registerDiagnosticsSettings", {settingsRoutes}},  // 102
    {"registerHelp", {withDeps<helpscreens::registerRoutes>}},  // 103
    {"registerAbout", {withDeps<helpscreens::registerRoutes>}},  // 104
    {"registerUpdateAPI", {updateRoutes}},  // 105
    {"registerMenu", {settingsRoutes}},  // 106
    {"registerMenuLayoutSettings", {settingsRoutes}},  // 107
    {"registerAdmin", {withDevices<registerShellRoutes>}},  // 108
    {"catalog.Register", {catalogRoutes}},  // 109
    {"registerBasket", {withSale<salescreen::registerRoutes>}},  // 110
    {"registerJournal", {refundRoutes}},  // 111
    {"registerAgentProposals", {withDeps<pluginsettings::registerRoutes>}},  // 112
    {"registerOrderStatus", {withSale<orders::registerRoutes>}},  // 113
    {"registerOrderTracking", {withSale<orders::registerRoutes>}},  // 114
    {"registerHealth", {withDevices<registerShellRoutes>}},  // 115
    {"registerWindowState", {withDevices<registerShellRoutes>}},  // 116
    {"registerReloadReason", {withDevices<registerShellRoutes>}},  // 117
    {"registerExternalProxy", {withPlugins<pluginscreens::registerRoutes>}},  // 118
    {"registerPluginStore"},  // 119
    {"registerMarketplaceV1Stub", {withPlugins<pluginmgmt::registerRoutes>}},  // 120
    {"registerAuth", {withSale<staff::registerRoutes>}},  // 121
    {"registerRefund", {refundRoutes}},  // 122
    {"registerUsers", {withSale<staff::registerRoutes>}},  // 123
    {"registerPermissionSettings", {withSale<staff::registerRoutes>}},  // 124
    {"registerCardReaders", {cardReaderRoutes}},  // 125
    {"registerTapPay", {withSale<tender::registerRoutes>}},  // 126
    {"registerTapAttention", {withSale<tender::registerRoutes>}},  // 127
    {"registerLocations", {catalogRoutes}},  // 128
    {"registerRegisters", {settingsRoutes}},  // 129
    {"registerFiscalRegisterDE", {withDeps<fiscalscreens::registerRoutes>}},  // 130
    {"registerFiscalDeviceTR", {withDeps<fiscalscreens::registerRoutes>}},  // 131
    {"registerPromotions", {catalogRoutes}},  // 132
    {"registerKitchenStations", {withDeps<kitchen::registerRoutes>}},  // 133
    {"registerKitchenDisplay", {withSale<orders::registerRoutes>}},  // 134
    {"registerBluetoothDevices", {withDeps<devices::registerRoutes>}},  // 135
    {"registerTables", {withDeps<tables::registerRoutes>}},  // 136
    {"registerCategories", {catalogRoutes}},  // 137
    {"registerCountrySettings", {settingsRoutes}},  // 138
    {"registerTranslations", {settingsRoutes}},  // 139
    {"registerSetup", {settingsRoutes}},  // 140
    {"registerCSPReport"},  // 141: registered by Init with its store, only in report-only mode
};
static_assert(std::size(kRouteFamilies) == 141);

// Rows 1 to 80 come before the services start, 81 to 140 after, 141 only in report-only mode.
constexpr size_t kRowsBeforeServices = 80;
constexpr size_t kLastRow = 140;
constexpr size_t kRowSyncSettings = 60;
constexpr size_t kRowDiagnosticsSettings = 102;

// --- Middleware chain ------------------------------------------------------

constexpr ChainLayer kLayers[] = {
    {"panic recovery", true},
    {"content-security-policy report-only headers", true},
    {"LAN guard", true},
    {"demo gate", true},
    {"authentication", true},
    {"shop-name gate", true},
    {"boosted navigation", true},
    {"catalogue kick", true},
    {"router", true},
};

}  // namespace

std::span<const RouteFamily> routeTable() { return kRouteFamilies; }

void registerRouteRows(auth::Router& router, const PageParts& parts, size_t first, size_t last) {
  for (size_t row = first; row <= last && row <= std::size(kRouteFamilies); ++row) {
    const RouteFamily& f = kRouteFamilies[row - 1];
    for (RegisterRow reg : f.by) {
      if (reg && !reg(router, parts, f.name)) {
        router.Refuse(Errorf("route family {} is not served by a package the route table names", Quote(f.name)));
      }
    }
  }
}

void registerRoutes(auth::Router& router, const PageParts& parts) { registerRouteRows(router, parts, 1, kLastRow); }

std::span<const PageService> serviceTable() { return kServices; }

void startServices(const Context& service_ctx, const PageParts& parts, tasks::Group& wg,
                   const std::function<void(std::string_view, bool)>& observe) {
  for (const PageService& s : kServices) {
    auto run = [&] {
      if (s.start) s.start(service_ctx, parts, wg);
    };
    bool started = true;
    if (s.network) {
      started = netaccess::StartService(s.name, run);
    } else {
      run();
    }
    if (observe) observe(s.name, started);
  }
}

std::span<const ChainLayer> middlewareLayers() { return kLayers; }

http::Handler composeChain(const config::Config& cfg, std::shared_ptr<Deps> deps,
                           std::shared_ptr<auth::Router> router) {
  // Innermost first. The handler owns the router and the dependencies, so
  // both live as long as the server does.
  http::Handler h = [router, deps](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
  h = catalogscreens::catalogKickWrap(*deps, std::move(h));
  h = render::BoostedNavigation(std::move(h));
  h = settingscreens::nameShopGate(std::move(h), *deps);
  h = auth::Middleware(deps->AuthSvc, *router, std::move(h));
  // A demonstration till sits behind its own proxy, whose token and route
  // list stand in for the LAN guard.
  if (cfg.Demo) {
    h = newDemoMiddleware(router, cfg.DemoToken, std::move(h));
  } else {
    h = languard::New(languard::NetworksFromConfig(cfg.UIAllowCIDRs))(std::move(h));
  }
  // Outside the gates, so their refusals carry the policy too.
  if (cfg.CSPReportOnly) h = cspReportOnlyMiddleware(std::move(h));
  return recoverMiddleware(std::move(h));
}

std::function<void(const Context&)> newRederiveSettings(std::shared_ptr<const Deps> deps,
                                                        std::shared_ptr<const SaleServices> sale,
                                                        std::shared_ptr<const DeviceServices> devices) {
  return [deps, sale, devices](const Context& ctx) {
    if (!deps->Settings || !deps->Cfg) return;
    RuntimeState loaded = LoadState(ctx, *deps->Settings, *deps->Cfg);
    RuntimeState now = deps->UpdateState([&](RuntimeState& s) {
      double scale = s.UIScale;
      s = loaded;
      if (s.UIScale <= 0) s.UIScale = scale;
    });
    publishCachedSettings(ctx, *deps->Settings, now);
    applyEngineConfig(ctx, *deps, *sale);
    // Texts another till or the cloud changed; unreadable, the old ones stay.
    if (deps->Db) reloadShopOverrides(ctx, *deps->Db);
    if (deps->AuthSvc) deps->AuthSvc->SetIdleLockMinutes(std::max<int64_t>(now.IdleLockMinutes, 0));
    // Another till or the cloud chose a window mode: a polling shell follows it.
    std::string_view mode = ClampWindowMode(now.WindowMode);
    if (devices && devices->Shell && devices->Shell->Snapshot().mode != mode) devices->Shell->SetMode(mode);
    deps->ReloadMenuAmendments(ctx);
  };
}

namespace {

// The message catalogues, a test run's extra texts and the shop's own wording.
Result<std::shared_ptr<config::I18n>> decodeTexts() { return config::NewI18nFS(*config::EmbeddedFS("locales"), "en"); }

Status initTexts(const Context& ctx, db::DB& db, const RuntimeState& state, plugins::Manager* pm,
                 const TextsAhead& ahead) {
  // Without its catalogues the till would show message keys: the start stops.
  auto catalogue = ahead.valid() ? ahead.get() : decodeTexts();
  if (!catalogue) return Fail(Errorw(fmt::format("failed to load locales: {}", catalogue.error()), {catalogue.error()}));
  l10n::InitI18n(*catalogue, state.Locale.empty() ? std::string_view("en") : std::string_view(state.Locale));
  // Extra texts a test run shows; the plug-in manager's texts pass through
  // them once it hands any over.
  if (const char* overlay_dir = std::getenv("CV_TEST_I18N_OVERLAY_DIR"); overlay_dir && *overlay_dir) {
    auto overlay = newTestI18nOverlayLocalizer(*catalogue, overlay_dir);
    if (!overlay) return Fail(Error(fmt::format("CV_TEST_I18N_OVERLAY_DIR: {}", overlay.error())));
    (*overlay)->SetPluginLocales({});
    if (pm) pm->SetLocalizer([o = *overlay](const config::PluginLocales& l) { o->SetPluginLocales(l); });
  } else if (pm) {
    pm->SetLocalizer([cat = *catalogue](const config::PluginLocales& l) { cat->SetPluginLocales(l); });
  }
  // The shop's own wording lies over the built-in texts; unreadable, the
  // built-in texts show.
  reloadShopOverrides(ctx, db);
  return Ok();
}

// The settings page's cards of other families, and the kiosk's probe of its
// print queue.
void wireSettingsCardsAndPrinters(const std::shared_ptr<Deps>& deps, DeviceServices& devices, PluginServices& plugins) {
  plugins.Cards = {.Backups = SettingsCardOf(*deps, backups::backupCardValue),
                 .Updates = SettingsCardOf(*deps, updatescreens::updateCardValue)};
  if (dynamic_cast<const KioskSystemdWindowController*>(deps->WindowCtl.get())) {
    devices.SystemPrinters = print::NewCachedProber(std::make_shared<print::LpstatProber>(), std::chrono::seconds(60));
    std::thread([probe = devices.SystemPrinters] {
      // Warms the cache; the state is read when a screen asks.
      logging::RecoverAndLog("pages.init.printProbe", [&] { (void)probe->Refresh(Context::Background()); });
    }).detach();
  }
}

// The link client hands the main till's "fleet" messages to the update
// screens' following of the main till, and reports how it goes.
class linkUpdateFollower final : public fleet::UpdateFollower {
 public:
  linkUpdateFollower(std::weak_ptr<Deps> deps, std::weak_ptr<const PluginServices> plugins,
                     std::weak_ptr<const SaleServices> sale)
      : deps_(std::move(deps)), plugins_(std::move(plugins)), sale_(std::move(sale)) {}
  void FleetUpdate(std::string_view target, bool now, std::string_view main_version) override {
    if (auto p = plugins_.lock()) updatescreens::onFleetUpdate(*p, target, now, main_version);
  }
  std::string ReportState(const Context& ctx) override {
    auto d = deps_.lock();
    auto sale = sale_.lock();
    return d && sale ? updatescreens::followReportState(updatescreens::followInputsOf(ctx, *d, *sale))
                     : std::string("idle");
  }

 private:
  std::weak_ptr<Deps> deps_;
  std::weak_ptr<const PluginServices> plugins_;
  std::weak_ptr<const SaleServices> sale_;
};

// The till links as the page layer asks them: the hub's announcements, the
// link client's view of the main till, and the main-till contact record.
class tillLinks final : public TillLinks {
 public:
  tillLinks(const std::shared_ptr<Deps>& deps, const FleetServices& links) : deps_(deps), hub_(links.Link) {}
  void Announce(std::span<const std::string> tables) const override {
    if (auto h = hub_.lock()) h->Nudge(std::vector<std::string>(tables.begin(), tables.end()));
  }
  std::string LinkedMainVersion() const override {
    auto d = deps_.lock();
    if (!d || !d->LinkClient) return {};
    tilllink::ClientStatus s = d->LinkClient->Status();
    return s.Linked ? s.MainVersion : std::string();
  }
  bool MainTillUnreachable(const Context& ctx) const override {
    auto d = deps_.lock();
    return d && mainTillUnreachable(ctx, *d);
  }

 private:
  std::weak_ptr<Deps> deps_;
  std::weak_ptr<tilllink::Hub> hub_;
};

// Links on screens lead only to pages that are built.
class routeIndex final : public RouteIndex {
 public:
  explicit routeIndex(const std::shared_ptr<const auth::Router>& router) : router_(router) {}
  bool Serves(std::string_view href) const override {
    auto r = router_.lock();
    return r && r->Serves(href);
  }

 private:
  std::weak_ptr<const auth::Router> router_;
};

// What the shared layout asks of the page layer while it renders a page:
// the signed-in user's own permissions ("allowed": the rail, the status
// bar's notices, the issue-report panel's links), the route table, translate
// mode, the window toggle, a kiosk's rule against the print dialog, and the
// plug-ins' amendments of the rail.
class pageRules final : public render::PageRules {
 public:
  pageRules(const std::shared_ptr<Deps>& deps, const std::shared_ptr<PageRecords>& records)
      : deps_(deps), records_(records) {}
  // The rules are asked during the request's own render, which holds it mutably.
  bool Allowed(const http::Request& r, std::string_view key) const override {
    auto d = deps_.lock();
    return d && canPerform(*d, const_cast<http::Request&>(r), key);
  }
  bool Serves(std::string_view href) const override {
    auto d = deps_.lock();
    return d && d->Routes && d->Routes->Serves(href);
  }
  bool TranslateMode(const http::Request& r) const override {
    // Asked on every render: the cookie first, the dependencies only for it.
    if (!translateModeAsked(r)) return false;
    auto d = deps_.lock();
    return d && translateModeActive(*d, const_cast<http::Request&>(r));
  }
  bool BrowserPrintOff(const http::Request& r) const override {
    auto d = deps_.lock();
    auto p = records_.lock();
    return printing::browserPrintOff(d.get(), p ? &p->Devices : nullptr, &r);
  }
  bool WindowToggle(const http::Request& r) const override {
    auto d = deps_.lock();
    auto p = records_.lock();
    return d && p && windowToggleOffered(*d, p->Devices, &r);
  }
  std::shared_ptr<const std::vector<uislot::Amendment>> RailAmendments() const override {
    auto d = deps_.lock();
    return d ? d->RailAmendmentsSnapshot() : nullptr;
  }

 private:
  std::weak_ptr<Deps> deps_;
  std::weak_ptr<PageRecords> records_;
};

// A main till proven at a new address: the links and pulls follow it.
class mainTillMoves final : public cv::fleet::MainTillMoves {
 public:
  explicit mainTillMoves(const std::shared_ptr<Deps>& deps) : deps_(deps) {}
  void Moved(const Context& ctx, const std::string& from, const std::string& to) override {
    if (auto d = deps_.lock()) primaryRelinked(ctx, *d, from, to);
  }

 private:
  std::weak_ptr<Deps> deps_;
};

// An additional till's link and watch of its main till, and the join offer
// of a stand-alone till; which of them works follows the till's settings.
void wireMainTillWatch(const std::shared_ptr<Deps>& deps, const std::shared_ptr<const PluginServices>& plugins,
                       const std::shared_ptr<const SaleServices>& sale, FleetServices& links) {
  deps->PrimaryWatch = std::make_shared<cv::fleet::PrimaryWatch>(deps->Settings);
  deps->PrimaryWatch->cloud_lookup = cv::fleet::newCloudLookup([] {
    cloudid::Identity id = cloudid::Current();
    return cv::fleet::CloudCredentials{id.EndpointURL, id.StoreID, id.MerchantToken};
  });
  deps->PrimaryWatch->moves = std::make_shared<mainTillMoves>(deps);
  links.JoinWatch = std::make_shared<cv::fleet::JoinWatch>(deps->Settings);
  links.SyncPullNow = std::make_shared<WakeChannel>();
  deps->LinkClient =
      fleet::newSyncLinkClient(*deps, links, std::make_shared<linkUpdateFollower>(deps, plugins, sale));
}

// The shop's fiscal rules: the gate every sale, refund and payout asks.
void wireFiscalRules(SaleServices& sale) {
  sale.Fiscal = signing::NewMarketFiscalGate();
}

}  // namespace

std::optional<paybroker::Target> payBrokerTarget(const config::Config* cfg) {
  if (!cfg) return std::nullopt;
  const config::MarketplaceConfig m = enroll::Effective(*cfg).Marketplace;
  if (!enroll::CredentialsComplete(m)) return std::nullopt;
  return paybroker::Target{m.EndpointURL, m.MerchantToken};
}

namespace {

// The payment broker reads the cloud configuration on every call, so an
// enrolment or a rotated credential applies without a restart.
class payBrokerTargets final : public paybroker::TargetSource {
 public:
  explicit payBrokerTargets(const config::Config& cfg) : cfg_(cfg) {}
  std::optional<paybroker::Target> Resolve(const Context&) const override { return payBrokerTarget(&cfg_); }

 private:
  const config::Config& cfg_;  // the process's, which outlives the page layer
};

void wirePayBroker(const config::Config& cfg) { paybroker::UseTargetSource(std::make_shared<payBrokerTargets>(cfg)); }

// Held orders keep their tables: this till's claims are wiped (no basket
// holds a table yet) and re-made from them.
void reclaimHeldTables(const Context& ctx, Deps& deps) {
  if (auto st = ::cv::tables::TablesRepo().ClearLocalTableClaims(ctx, *deps.Db); !st) {
    logging::L().Errorf("boot: {}", st.error());
  }
  if (auto held = heldsales::HeldSalesRepo().List(ctx, *deps.Db); !held) {
    logging::L().Errorf("boot release-all/re-claim: list held sales: {}", held.error());
  } else {
    // The main till forgets what this till held before a restart but the
    // tables of its held orders.
    std::vector<std::string> keep;
    for (const auto& h : *held) {
      if (!h.TableID.empty()) keep.push_back(h.TableID);
    }
    // False when no main till answered (logged there); the held orders are re-claimed below either way.
    (void)checkout::releaseAllTableClaimsOnPrimary(ctx, deps, keep);
    checkout::reaffirmHeldOrderTableClaims(ctx, deps, *held, "boot re-claim", true);
  }
}

// Report-only content-security-policy: the browser's reports are collected
// for the settings page.
void collectCSPReports(auth::Router& router, const std::shared_ptr<Deps>& deps) {
  auto reports = std::make_shared<cspReportStore>(1000);
  registerCSPReport(router, reports, [weak = std::weak_ptr<Deps>(deps)](http::Request& r) {
    auto d = weak.lock();
    return d && canPerform(*d, r, "settings");
  });
  deps->AuthSvc->EnableCSPReportSink();
  logging::L().Infof(
      "CV_CSP_REPORT_ONLY on — sending Content-Security-Policy-Report-Only, collecting reports at /csp-report");
}

}  // namespace

TextsAhead DecodeTextsAhead() { return std::async(std::launch::async, decodeTexts).share(); }

Result<InitResult> Init(const Context& run_ctx, const Context& service_ctx, const config::Config& cfg,
                        std::shared_ptr<plugins::Manager> pm, std::shared_ptr<db::DB> db, tasks::Group& wg,
                        TextsAhead texts) {
  // The connections the sale screen's statements go on open beside the rest
  // of the start, each a read of the whole schema.
  std::shared_future<Status> opened =
      std::async(std::launch::async, [db] { return db->OpenAhead(kWarmConnections); }).share();
  auto router = std::make_shared<auth::Router>();
  auto store = std::make_shared<settings::Store>(*db);

  // The runtime state, with every default stored from the first start on. A
  // key that cannot be read has its default in the state.
  RuntimeState state = LoadStateChecked(run_ctx, *store, cfg).first;
  if (auto st = SaveState(run_ctx, *store, state); !st) {
    logging::L().Errorf("persist default settings: {}", st.error());
  }

  if (auto st = initTexts(run_ctx, *db, state, pm.get(), texts); !st) return Fail(st.error());

  const char* kiosk = std::getenv("CV_KIOSK");
  render::InitKiosk(kiosk && std::string_view(kiosk) == "1");
  state.UIScale = startScale(state.UIScale);
  publishCachedSettings(run_ctx, *store, state);

  // One button store for the grid and both sale engines; its fallbacks are
  // warnings in the log.
  auto buttons = std::make_shared<const tilegrid::ButtonStore>(
      *db, tilegrid::ButtonStore::Options{.Warn = [](std::string_view text) { logging::L().Warnf("{}", text); }});
  auto engine = std::shared_ptr<pos::Service>(
      pos::NewServiceWithResolver(engineConfigFor(state), std::make_shared<tilegrid::PriceResolverAdapter>(*buttons)));
  auto kiosk_engine = std::shared_ptr<pos::Service>(
      pos::NewServiceWithResolver(engineConfigFor(state), std::make_shared<tilegrid::PriceResolverAdapter>(*buttons)));
  // The register basket is kept on disk as it changes; its changes are
  // numbered on from the copy the last run left, which is parked below.
  auto kept = heldsales::KeptBasketRepo().Get(run_ctx, *db);
  if (!kept) logging::L().Errorf("start: read the sale open when the till last stopped: {}", kept.error());
  const std::optional<heldsales::KeptBasket> last_kept = kept ? *kept : std::nullopt;
  auto keeper = std::make_shared<pos::BasketKeeper>(db);
  engine->KeepWith(keeper, last_kept ? static_cast<uint64_t>(last_kept->Seq) : 0);

  auto auth_svc = auth::NewService(*db);
  auth_svc->UsePINIndexKeyFile(paths::Data({"secrets", auth::kPINIndexKeyFile}));
  installAuthHooks(*auth_svc, db, store);
  int64_t idle_minutes = std::max<int64_t>(state.IdleLockMinutes, 0);
  auth_svc->SetIdleLockMinutes(idle_minutes);

  // The notes are parsed before the first request; the running version and
  // its notice are settled before any page renders.
  recordRunningVersion(run_ctx, storeKV(*store), releasenotes::Builtin(), buildinfo::Version(), clock::Now());
  // Diagnostics and issue reports keep their files in the data folder; the
  // session restored here is live before any route is served.
  diagnostics::SetPendingDir(paths::Data({"diagnostics", "pending"}));
  issuereport::SetPendingDir(paths::Data({"issue-reports", "pending"}));
  if (auto st = diagnostics::LoadSession(run_ctx, storeKV(*store)); !st) {
    logging::L().Errorf("diagnostics: restore session: {}", st.error());
  }

  // The window link: the wanted mode starts as stored, and the window's
  // owner decides the controller.
  auto shell = std::make_shared<ShellChannel>(state.WindowMode);
  std::error_code unit_ec;
  auto window_ctl = newWindowController(shell, std::filesystem::exists(kKioskUnitFile, unit_ec), logging::BuildOS());

  // Deps and the records are made together and live as long as each other:
  // a route or task holding either keeps both.
  struct pageLayer {
    Deps deps;
    PageRecords records;
  };
  auto layer = std::make_shared<pageLayer>();
  auto deps = std::shared_ptr<Deps>(layer, &layer->deps);
  auto records = std::shared_ptr<PageRecords>(layer, &layer->records);
  DeviceServices& devices = records->Devices;
  PluginServices& plugins = records->Plugins;
  FleetServices& links = records->Links;
  const PageParts parts{*deps, devices, plugins, links, records->Sale};
  deps->Cfg = &cfg;
  deps->Service = service_ctx;
  deps->Pm = std::move(pm);
  deps->Db = db;
  deps->Settings = store;
  deps->State = state;
  deps->BaseMenuItems = BaseMenu();
  deps->buildMenus(run_ctx);
  deps->PublishTenderNames(run_ctx);
  deps->Engine = std::move(engine);
  deps->KioskEngine = std::move(kiosk_engine);
  records->Sale.OrderStatus = std::make_shared<pos::OrderStatusBroadcaster>();
  links.PairingPush = std::make_shared<pairingpush::Broadcaster>(kPairingStreams);
  links.EnrolTokens = std::make_shared<cv::fleet::enrolTokens>();
  links.PendingLinks = std::make_shared<tilllink::PendingHub>();
  links.Link = fleet::newSyncLinkHub(*deps);
  links.ReaderLinks = std::make_shared<readerlink::ReaderHub>(
      links.Link, readerlink::ReaderHubOptions{.NextPin = [] {
        auto cert = lantls::Serving();
        return cert ? cert->NextPin() : std::string();
      }});
  wireReaderLink(*deps, links, records->Sale);
  wireMainTillWatch(deps, std::shared_ptr<const PluginServices>(records, &plugins),
                    std::shared_ptr<const SaleServices>(records, &records->Sale), links);
  deps->Links = std::make_shared<tillLinks>(deps, links);
  plugins.Plugins = pluginmgmt::NewPluginInstalls(*deps, plugins);
  plugins.TaxDecline = settingscreens::NewTaxAutoInstallDecline(*deps);
  plugins.Confirms = pluginsettings::NewAgentConfirms(*deps);
  plugins.Exports = NewInstalledExportPlugins(db);
  plugins.PluginSettings = NewInstalledPluginSettings(db);
  deps->PluginThemes = NewInstalledPluginThemes(db);
  auto charge_asker = salescreen::installChargePolicyAsker(*deps);
  auto tax_asker = signing::installTaxRateAsker(*deps);
  // Every table session's basket starts as the kiosk basket stands now, with
  // the same price look-up and the same askers.
  records->Sale.SelfOrderSessions = std::make_shared<pos::SessionBasketManager>(
      [kiosk = deps->KioskEngine, buttons, resolver = std::make_shared<tilegrid::PriceResolverAdapter>(*buttons),
       charge_asker, tax_asker]() -> std::shared_ptr<pos::Service> {
        auto svc = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(kiosk->Config(), resolver));
        svc->SetChargePolicyAsker(charge_asker);
        svc->SetTaxRateAsker(tax_asker);
        return svc;
      });
  deps->AuthSvc = std::move(auth_svc);
  records->Sale.Buttons = std::move(buttons);
  cardreaderscreens::installCardReaders(*deps, records->Sale);
  deps->WindowCtl = std::move(window_ctl);
  devices.Shell = std::move(shell);
  catalogscreens::noteCutoutOverride();
  wireSettingsCardsAndPrinters(deps, devices, plugins);
  wireFiscalRules(records->Sale);
  wirePayBroker(cfg);
  orderstatus::useMainTillForOrders();

  reclaimHeldTables(run_ctx, *deps);
  // Before any refund or void of this run: a hold of the last run's that is
  // being worked on looks no different from one it left.
  settleOwnHoldsAtStart(run_ctx, *deps);

  // Links on screens lead only to pages that are built: the rail, the menu
  // and the administration panel ask the route table, complete before the
  // first request.
  deps->Routes = std::make_shared<routeIndex>(router);
  registerRouteRows(*router, parts, 1, kRowSyncSettings);
  registerRouteRows(*router, parts, kRowSyncSettings + 1, kRowsBeforeServices - 1);

  // Reachability: the marketplace endpoint, and the fiscal signing back-ends
  // (a failed probe is down only when the network itself failed).
  devices.NetReach = netreach::New(cfg.Marketplace.EndpointURL, {.Ctx = service_ctx});
  devices.SignerReach = std::make_shared<netreach::Set>(netreach::SetOptions{
      .Ctx = service_ctx,
      .Timeout = std::chrono::seconds(3),
      .TTL = std::chrono::seconds(30),
      .Path = "/",
      .Max = 16,
      .DownOnly = true,
  });
  // Sales are signed by the shop's signing plug-in over the bus; the old
  // re-sign queue of earlier versions goes, once.
  records->Sale.Signer = signing::NewBusSigner(eventbus::SharedBus(db), db, devices.SignerReach, devices.NetReach);
  // Payment steps and business events reach the plug-ins over the same bus;
  // set before the services start, which read it from their own threads.
  records->Sale.PaymentBus = eventbus::PaymentBusOver(eventbus::SharedBus(db));
  // What a full disk kept from the payment attempts, this run's and the last's.
  records->Sale.UnrecordedSteps = pos::UnrecordedSteps::Open(
      cfg.DataDir.empty() ? std::string() : paths::Join({cfg.DataDir, "payment-steps.unrecorded"}));
  // What this start owes the payments the last run left open; armed once the
  // sale it kept is taken up below. This run is numbered first, before the
  // services write any payment attempt: the number tells its attempts from
  // the last run's.
  records->Sale.StartSweep = std::make_shared<pos::StartSweep>();
  records->Sale.StartSweep->BeginRun(run_ctx, *db);
  records->Sale.Stopped = std::make_shared<StoppedSale>();
  signing::dropStaleFiscalSignRetryQueue(run_ctx, *deps);
  registerRouteRows(*router, parts, kRowsBeforeServices, kRowsBeforeServices);
  deps->CloudSyncNow = std::make_shared<WakeChannel>();
  deps->CloudLink = newCloudLinkClient(*deps, links);
  links.SalesMirrorPullNow = std::make_shared<WakeChannel>();
  links.SalesMirrorNudgeNow = std::make_shared<WakeChannel>();

  startServices(service_ctx, parts, wg);
  // Before the first request: the sale the till stopped with waits among the
  // parked orders, under its cashier. The stop path writes the basket's last
  // change once no request runs (app's Run).
  checkout::parkKeptBasket(run_ctx, *deps, records->Sale, last_kept);
  // Then what the last run left open: pending attempts unknown, charges
  // without a sale owed back (the basket's own legs left to it). Refused by
  // the storage, it is tried again as soon as it takes writes.
  records->Sale.StartSweep->Arm();
  {
    auto [limited, cancel] = WithTimeout(run_ctx, std::chrono::seconds(5));
    checkout::sweepLastRun(limited, *deps, records->Sale);
    cancel();
  }
  wg.Go("pos.basketKeeper", [ctx = service_ctx, engine = deps->Engine, keeper] { keeper->Run(ctx, *engine); });
  // The sale screen's grid, templates and statements are made while the till
  // starts, not on its first screen: the screen on connections enough for
  // the first requests and the start's own background reads, and beside it
  // the grid, which reads the whole catalogue; a screen asked for before the
  // grid is there fetches it when it is. Screens drawn meanwhile (the one
  // drawn ahead too) do not wait for the grid: the flag is up until both end.
  auto warmed = std::make_shared<std::promise<void>>();
  std::shared_future<void> screen_ready = warmed->get_future().share();
  auto grid_made = std::make_shared<std::promise<void>>();
  std::shared_future<void> grid_ready = grid_made->get_future().share();
  auto warming = std::make_shared<salescreen::GridWarming>();
  wg.Go("pages.saleScreenGridWarm", [ctx = service_ctx, deps, records, grid_made, warming]() mutable {
    salescreen::WarmSaleScreenGrid(ctx, *deps, records->Sale);
    warming.reset();
    grid_made->set_value();
  });
  wg.Go("pages.saleScreenWarm", [ctx = service_ctx, deps, records, warmed, opened, warming = std::move(warming)]() mutable {
    {
      db::StatementRecording statements;
      salescreen::WarmSaleScreen(ctx, *deps, records->Sale);
      // What did not open ahead opens here.
      (void)opened.get();
      if (auto st = deps->Db->PrepareAhead(ctx, kWarmConnections, statements.Texts()); !st && !ctx.Done()) {
        logging::L().Warnf("sale screen: statements not prepared ahead: {}", st.error());
      }
    }
    warming.reset();
    warmed->set_value();
  });

  registerRouteRows(*router, parts, kRowsBeforeServices + 1, kRowDiagnosticsSettings);
  settingscreens::emitDiagnosticsInventory(run_ctx, *deps);
  registerRouteRows(*router, parts, kRowDiagnosticsSettings + 1, kLastRow);
  if (cfg.CSPReportOnly) collectCSPReports(*router, deps);
  if (auto st = router->Err(); !st) return Fail(Wrap(st.error(), "page layer: register routes"));
  // Installed once every route is registered: the kept rail is judged by the whole route table.
  render::UsePageRules(std::make_shared<pageRules>(deps, records));
  auto drawing = std::make_shared<std::counting_semaphore<static_cast<std::ptrdiff_t>(kWarmConnections)>>(
      static_cast<std::ptrdiff_t>(kWarmConnections));
  auto warm_thread = [ctx = service_ctx, deps, records, drawing] {
    drawing->acquire();
    struct turn {
      const decltype(drawing)& d;
      ~turn() { d->release(); }
    } held{drawing};
    salescreen::WarmSaleScreen(ctx, *deps, records->Sale);
  };
  return InitResult{composeChain(cfg, deps, router), deps, records, std::move(screen_ready), std::move(grid_ready),
                    std::move(warm_thread), kWarmConnections};
}

}  // namespace cv::pages::start
