// The page layer's route table registers cleanly, and a route that conflicts
// with one of it is refused with both patterns named, which stops the start.
#include "internal/pages/start/init.h"
#include "internal/render/fake_page_rules_test.h"

#include "internal/auth/router.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/netaccess/netaccess.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/importscreens/routes.h"
#include "internal/pages/staff/routes.h"
#include "internal/pages/staff/users.h"
#include "internal/pages/salescreen/routes.h"
#include "internal/pages/settingscreens/settings_display.h"
#include "internal/pages/tender/routes.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/pos/session_manager.h"
#include "internal/print/printer_config.h"
#include "internal/render/funcs.h"
#include "internal/l10n/translate.h"
#include "internal/pages/shell_channel.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/window_controller.h"
#include "internal/settings/store.h"
#include "internal/settings/translation_repo.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"

namespace cv::pages::start {
namespace {

// Runs the page layer's start, and the tables behind it, against the fixture's database and checks
// what comes out. Most tests of the fixture write rows or settings first, call Start and then look
// at the records, the process-wide catalogue or the plug-in answers; others register the route
// table on a bare router and never start anything. Stored values must be in place before Start,
// because the start reads them once, and a later change reaches the running state only through
// newRederiveSettings. The tests at the end pin the order of the route, service and middleware
// tables and what demo mode and an incomplete cloud configuration leave out.
class RouteTableTest : public testing::PagesTest {
 protected:
  // The page layer started as the program starts it, over the fixture's
  // database; null, with the failure reported, when the start failed. Its
  // services stop, and what it made goes, when the test ends.
  InitResult* Start() {
    // No plug-in manager is given, which Init allows, and no catalogue future, so the message
    // catalogues are decoded inside this call. The two contexts differ on purpose: ctx_ serves the
    // start's own reads and writes, while service_ctx_ is what TearDown cancels to end the
    // services.
    auto started = Init(ctx_, service_ctx_, cfg_, nullptr, deps_.Db, wg_);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return nullptr;
    // Kept in the fixture so that the handler, the Deps and the records live on after the test
    // body returns. The pointer handed out leads into this member, so it is good until TearDown
    // resets it, and a second Start in one test would replace what the first one made.
    started_ = std::move(*started);
    return &*started_;
  }
  // The process's plug-in bus over the fixture's database, for the scripted
  // plug-ins of a test; they leave it after the started till has stopped.
  eventbus::EventBus& PluginBus() {
    // Made on the first call, so a test without scripted plug-ins has no bus of its own. A test
    // that wants its plug-ins asked during the start has to call this before Start.
    if (!bus_) bus_.emplace(deps_.Db);
    return bus_->bus();
  }
  void TearDown() override {
    if (started_) {
      // The order matters: the services are told to end, then waited for, and only then is what
      // they hold by reference released. Resetting started_ first would leave running tasks with
      // dangling records.
      cancel_();
      // The wait is bounded, so a service that ignores its cancelled context shows up as a failed
      // test instead of a run that never ends.
      EXPECT_TRUE(wg_.WaitFor(testsupport::kHangLimit));
      started_.reset();
      // The page rules are a process-wide setting, so they are taken back here; otherwise the next
      // test would draw pages with rules left by a till that is gone.
      render::UsePageRules(nullptr);
    }
    // Last, because the services work on the fixture's database until the wait above has returned.
    testing::PagesTest::TearDown();
  }

 private:
  // Declared before started_, and members are destroyed in reverse order, so the configuration
  // outlives the handler as Init requires.
  config::Config cfg_;
  // Owns the context and its cancel function; the two references below point into this pair, so it
  // has to be declared before them.
  std::pair<Context, CancelFunc> stop_ = WithCancel(Context{});
  const Context& service_ctx_ = stop_.first;
  const CancelFunc& cancel_ = stop_.second;
  tasks::Group wg_;
  // Stands before started_ so that it is destroyed after it, also when TearDown has not reset the
  // started till.
  std::optional<testing::SharedBusScope> bus_;
  std::optional<InitResult> started_;
};

TEST_F(RouteTableTest, AConflictingRouteStopsTheStartWithBothPatternsNamed) {
  {
    // The table alone first: if it already conflicted with itself, the refusals expected below
    // would prove nothing about the added routes.
    auth::Router router;
    registerRoutes(router, {deps_, devices_, plugins_, links_, sale_services_});
    ASSERT_TRUE(router.Err()) << router.Err().error().message();
  }
  // Does nothing because no request is ever served here; the refusal comes at registration.
  const http::Handler any = [](http::ResponseWriter&, http::Request&) {};
  // The second case overlaps without either pattern winning: POST /api/users/import/pin fits both,
  // with {step} as "pin" in one and {id} as "import" in the other. Yet /api/users/import/x fits
  // only the first and /api/users/7/pin only the second, so there is no more specific one to
  // prefer.
  struct Case {
    const char* what;
    std::function<void(auth::Router&)> add;
    std::string refusal;
  } cases[] = {
      {"a family registered twice", [this](auth::Router& r) { staff::registerUsers(r, deps_, *deps_.AuthSvc); },
       R"(pattern "GET /users" conflicts with pattern "GET /users": both match the same requests)"},
      {"a route neither more nor less specific than the staff routes",
       [&](auth::Router& r) { r.Handle("POST /api/users/import/{step}", any, auth::kSignedInRoute); },
       R"(pattern "POST /api/users/import/{step}" conflicts with pattern "POST /api/users/{id}/pin": both match )"
       "some requests and neither is more specific"},
      {"a path that would be public under one method and not another",
       [&](auth::Router& r) { r.Handle("POST /login", any, auth::kSignedInRoute); },
       R"(pattern "POST /login" declares another access than pattern "GET /login" for the same path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A router for each case, since a refusal stays in Err() and would be carried into the next
    // case.
    auth::Router router;
    registerRoutes(router, {deps_, devices_, plugins_, links_, sale_services_});
    c.add(router);
    auto err = router.Err();
    // Err() is a result that is true while nothing has been refused, so false here means that the
    // added route was turned down.
    ASSERT_FALSE(err);
    // Only the beginning is compared, so the message may go on after the two patterns and the
    // reason.
    EXPECT_TRUE(err.error().message().starts_with(c.refusal)) << err.error().message();
    // The route table still serves what it registered first.
    EXPECT_EQ(router.PolicyFor("GET", "/login").access, auth::Access::kPublic);
  }
}

// Each package registers the families the table names it for, and nothing
// when asked for one it does not serve: a row naming the wrong package would
// leave its routes out, so the start stops instead.
TEST_F(RouteTableTest, APackageServesOnlyItsOwnFamilies) {
  struct Case {
    const char* what;
    // The with... adapters give packages with different parameter lists this one function type, so
    // they can stand in one array just as they do in the route table.
    RegisterRow reg;
    std::string_view family;
    bool served;
    std::string pattern;  // a route the family brings
  } cases[] = {
      {"the staff's sign-in", withSale<staff::registerRoutes>, "registerAuth", true, "GET /login"},
      {"the tender's part of the basket's family", withSale<tender::registerRoutes>, "registerPOSAPI", true,
       "POST /api/pos/tender"},
      {"the shell's health", withDevices<registerShellRoutes>, "registerHealth", true, "GET /healthz"},
      {"the import screens' family", withSale<importscreens::registerRoutes>, "registerImport", true, "GET /import"},
      {"the sale screen asked for the refunds", withSale<salescreen::registerRoutes>, "registerRefund", false, ""},
      {"the shell asked for a family of no package", withDevices<registerShellRoutes>, "registerNothing", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auth::Router router;
    // The return value says whether the package knows the family. It is apart from Err(), which
    // stays clean below even when a family is not served: the caller has to look at both.
    EXPECT_EQ(c.reg(router, {deps_, devices_, plugins_, links_, sale_services_}, c.family), c.served);
    ASSERT_TRUE(router.Err()) << router.Err().error().message();
    if (c.served) {
      // The pattern is split at its first space: for "GET /login" find gives 3, so the method is
      // the three characters before it and the path starts at 4.
      EXPECT_EQ(router.Lookup(c.pattern.substr(0, c.pattern.find(' ')), c.pattern.substr(c.pattern.find(' ') + 1)).status,
                200);
    } else {
      EXPECT_EQ(router.Lookup("GET", "/").status, 404) << "nothing was registered";
    }
  }
}

TEST_F(RouteTableTest, TheWindowLinkStartsFromTheStoredModeAndFollowsSettingsChanges) {
  ::unsetenv("CV_KIOSK");
  ::unsetenv("CV_DESKTOP_CONTROL_ADDR");
  settings::Store store(fx_->db());
  // Stored before the start, which reads the mode once to set up the window link. The value is
  // deliberately none of the known modes.
  ASSERT_TRUE(store.Set(ctx_, "display.window_mode", "sideways"));
  auto* started = Start();
  ASSERT_NE(started, nullptr);
  auto deps = started->deps;
  // Shares ownership of the whole PageRecords while pointing at one member, so whoever holds this
  // pointer keeps all the records alive, not just the devices. The function from
  // newRederiveSettings can therefore be kept without a reference to the records beside it.
  std::shared_ptr<const DeviceServices> devices(started->records, &started->records->Devices);
  std::shared_ptr<const SaleServices> sale(started->records, &started->records->Sale);
  ASSERT_NE(devices->Shell, nullptr);
  EXPECT_EQ(devices->Shell->Snapshot().mode, "normal") << "a stored mode outside the four starts normal";
  EXPECT_EQ(devices->Shell->Snapshot().rev, 1u);
  EXPECT_TRUE(devices->Shell->IsExitPath()) << "a desktop PC: the shell can hand the screen back";
  // The snapshot only shows the channel; this checks that the controller in Deps is the kind whose
  // shell polls for its mode, since a different controller could leave the channel unread.
  EXPECT_NE(dynamic_cast<ShellPollWindowController*>(deps->WindowCtl.get()), nullptr);

  // Another till changed the setting behind the page layer's back.
  ASSERT_TRUE(store.Set(ctx_, "display.window_mode", "maximized"));
  // The write above went straight to the table, so nothing in the running page layer has heard of
  // it. newRederiveSettings only builds the function; the second pair of brackets runs it, and the
  // stored mode is read then.
  newRederiveSettings(deps, sale, devices)(ctx_);
  EXPECT_EQ(devices->Shell->Snapshot().mode, "maximized");
  // The revision counts changes of mode, not runs: 1 after the start, 2 after "normal" became
  // "maximized", and still 2 after the repeated run below.
  EXPECT_EQ(devices->Shell->Snapshot().rev, 2u);
  newRederiveSettings(deps, sale, devices)(ctx_);
  EXPECT_EQ(devices->Shell->Snapshot().rev, 2u) << "the same mode again changes nothing";
}

// The start puts the shop's fiscal rules in force: the market gate, the
// signer on the plug-in bus, the country's rule on customer documents, and
// the old re-sign queue gone.
TEST_F(RouteTableTest, TheStartPutsTheFiscalRulesInForce) {
  settings::Store store(fx_->db());
  // Country and queue are stored before the start, because it takes the country into the runtime
  // state and clears the queue while it runs.
  ASSERT_TRUE(store.Set(ctx_, "store.country", "PT"));
  ASSERT_TRUE(store.Set(ctx_, "fiscal.pending_sign_retries", R"([{"sale_id":"s-1"}])"));
  auto* started = Start();
  ASSERT_NE(started, nullptr);
  auto deps = started->deps;
  EXPECT_NE(started->records->Sale.Fiscal, nullptr);
  // The signer is there even without a plug-in to sign: being present and having a subscriber are
  // separate questions, and the next line asks the second.
  ASSERT_NE(started->records->Sale.Signer, nullptr);
  EXPECT_FALSE(started->records->Sale.Signer->Subscribed("fiscal.sign.ask")) << "no signing plug-in installed";
  EXPECT_TRUE(signing::customerDocumentsForbidden(ctx_, *deps)) << "Portugal withholds customer documents";
  // Changes the runtime state alone; the stored country is still PT. That the answer turns shows
  // that the rule is read from the runtime state at each call and not fixed at the start.
  deps->UpdateState([](RuntimeState& s) { s.Country = "GB"; });
  EXPECT_FALSE(signing::customerDocumentsForbidden(ctx_, *deps));
  EXPECT_EQ(store.Get(ctx_, "fiscal.pending_sign_retries").value(), "");
}

TEST_F(RouteTableTest, TheShopsOwnTextsLieOverTheCatalogueAndFollowChanges) {
  settings::TranslationRepo texts;
  // Laid down before Start, so the first check sees what the start itself read and not a later
  // refresh.
  ASSERT_TRUE(texts.SetOverride(ctx_, fx_->db(), "tr", "common.back", "Geri dön", "u1", "2026-01-01T10:00:00Z"));
  auto* started = Start();
  ASSERT_NE(started, nullptr);
  std::shared_ptr<const SaleServices> sale(started->records, &started->records->Sale);
  EXPECT_EQ(l10n::Catalogue()->T("tr", "common.back").view(), "Geri dön");
  // The assistant's settings list is labelled in English through the catalogue the start loaded.
  settingscreens::ViewShopFacts facts;
  EXPECT_EQ(facts.SettingText("common.back"), l10n::Catalogue()->T("en", "common.back").view());
  // Guards the comparison above: were the text missing and the key handed back in its place, both
  // sides could still be equal.
  EXPECT_NE(facts.SettingText("common.back"), "common.back");

  // Another till changed the text behind the page layer's back.
  ASSERT_TRUE(texts.SetOverride(ctx_, fx_->db(), "tr", "common.back", "Dön", "u2", "2026-01-02T10:00:00Z"));
  // Without devices the window mode is left alone; the texts are refreshed all the same.
  newRederiveSettings(started->deps, sale)(ctx_);
  EXPECT_EQ(l10n::Catalogue()->T("tr", "common.back").view(), "Dön");
  // Unreadable, the texts in use stay.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE translation_overrides"));
  newRederiveSettings(started->deps, sale)(ctx_);
  EXPECT_EQ(l10n::Catalogue()->T("tr", "common.back").view(), "Dön");
}

// The started till asks the shop's plug-ins on the process's plug-in bus:
// the charge policy of the register, the kiosk and a table session's
// baskets, and the receipt policy every printed receipt is narrowed to.
TEST_F(RouteTableTest, TheStartedTillAsksThePlugInsForItsChargeAndReceiptPolicies) {
  // The row names the same plug-in id, the same two hooks and the permission to receive events as
  // the subscription that follows; the two belong together and are changed together.
  testing::InsertHookedPlugin(fx_->db(), "com.example.fiscal", "Fiscal", "1.0.0", "installed",
                              {"charge.policy.ask", "receipt.policy.ask"}, {"events:receive"});
  // Subscribed before the start, so the answers are ready the first time the till asks.
  ASSERT_TRUE(PluginBus().SubscribeWithHandler(
      ctx_, "com.example.fiscal", {"charge.policy.ask", "receipt.policy.ask"},
      [](const Context&, const eventbus::Event& e) -> Result<std::string> {
        // The type decides the answer. Whatever is not the receipt question gets the charge
        // policy, which is enough because only these two types are subscribed.
        if (e.Type == "receipt.policy.ask") return std::string(R"({"allowed_policies":["never"]})");
        return std::string(R"({"service_charge_permitted":false,"fiscal_business_case":"Umsatz"})");
      }));
  settings::Store store(fx_->db());
  ASSERT_TRUE(store.Set(ctx_, "printer.receipt_policy", "always"));
  auto* started = Start();
  ASSERT_NE(started, nullptr);
  auto deps = started->deps;

  // Binding a table makes a basket of its own, apart from the register's and the kiosk's. It comes
  // from the start's own session store, so it shows whether baskets made after the start are wired
  // to the plug-ins too.
  auto session = started->records->Sale.SelfOrderSessions->BindTable("t1", "One", "", nullptr, std::chrono::minutes(1),
                                                                     std::chrono::minutes(1), clock::Now());
  ASSERT_NE(session.Basket, nullptr);
  // Plain pointers, good for the loop because deps and session keep the three baskets alive to the
  // end of the test.
  const std::pair<const char*, pos::Service*> baskets[] = {
      {"the register", deps->Engine.get()}, {"the kiosk", deps->KioskEngine.get()}, {"a table session", session.Basket.get()}};
  // The JSON answer in parsed form; fields the plug-in did not send are expected at their
  // defaults, since the whole record is compared.
  const pos::ChargePolicy answered{.ServiceChargePermitted = false, .FiscalBusinessCase = "Umsatz"};
  for (const auto& [which, basket] : baskets) {
    EXPECT_EQ(basket->ChargePolicy(), answered) << which << " asks the plug-in for its charge policy";
  }
  // The shop's "always" is not in the plug-in's allowed list, which holds "never" alone, so
  // "never" is what remains.
  EXPECT_EQ(print::printerConfig(ctx_, papers::printerConfigDeps(*deps)).ReceiptPolicy, "never")
      << "the shop's \"always\" narrowed to what the plug-in permits";
}

}  // namespace
}  // namespace cv::pages::start

namespace cv::pages::start {
namespace {

// A held order's table whose claim lapsed (or another till's claim that gave
// way) is this till's again at the next re-affirmation; an order without a
// table claims nothing, and a table a live till holds stays with it.
TEST_F(RouteTableTest, HeldOrdersClaimTheirTablesAgain) {
  // A failed assertion in here leaves only the lambda, not the test: the statement is reported and
  // the following ones still run.
  auto run = [&](std::string_view sql) {
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  };
  run("INSERT INTO tables (id, label, created_at, updated_at) VALUES ('t1', 'One', 'x', 'x'), ('t2', 'Two', 'x', 'x'), "
      "('t3', 'Three', 'x', 'x')");
  // Seen just now, so this till counts as live and its claim has to be respected. A fixed past
  // time would make the claim look abandoned.
  run("INSERT INTO tills (id, name, role, last_seen_at) VALUES ('live', 'Live', 'additional', "
      "strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))");
  run("INSERT INTO table_claims (table_id, claimed_at, till_id) VALUES ('t3', strftime('%Y-%m-%dT%H:%M:%SZ', "
      "'now'), 'live')");
  // One order for each case: h1 has a table nobody claims, h2 has no table, and h3 has a table
  // claimed by the live till.
  run("INSERT INTO held_sales (id, payload, table_id) VALUES ('h1', '{\"lines\":[]}', 't1'), "
      "('h2', '{\"lines\":[]}', NULL), ('h3', '{\"lines\":[]}', 't3')");
  // Called directly for one round, on the fixture's Deps and without starting the page layer, so
  // no timer is involved.
  checkout::tableClaimReaffirmTick(ctx_, deps_);
  // The rows are sorted before they are joined, so the result is one string that can be compared
  // whole.
  auto claims = fx_->db()
                    .QueryRow(ctx_, "SELECT group_concat(table_id || '=' || till_id, ',') FROM (SELECT * FROM "
                                    "table_claims ORDER BY table_id)")
                    .Get<std::string>();
  ASSERT_TRUE(claims) << claims.error();
  // Nothing follows "t1=" because this till's own claim carries an empty till id. t3 still names
  // the live till, t2 has no held order and so no claim, and h2 left no row.
  EXPECT_EQ(*claims, "t1=,t3=live");
}

TEST(PageLayerTables, RouteAndServiceTablesInOrder) {
  auto routes = routeTable();
  // The size is fixed along with a few positions, so a row added, dropped or moved has to be
  // changed here too. Indexes count from 0 while registerRouteRows counts from 1: routes[79] is
  // row 80 and routes[140] is row 141, the last.
  ASSERT_EQ(routes.size(), 141u);
  EXPECT_EQ(routes[0].name, "registerStatic");
  EXPECT_EQ(routes[79].name, "registerNetStatus");
  EXPECT_EQ(routes[108].name, "catalog.Register");
  EXPECT_EQ(routes[140].name, "registerCSPReport");
  std::vector<std::string_view> built;
  for (const RouteFamily& f : routes) {
    // The packages of a row fill the array from the front, so an empty first place means that none
    // serves the family. Such a row keeps its name and position: registerCSPReport is the last row
    // and yet is absent from the list below.
    if (f.by[0]) built.push_back(f.name);
  }
  // The names are compared in table order, so swapping two families fails just as losing one does.
  EXPECT_EQ(built, (std::vector<std::string_view>{
                       "registerStatic", "registerIndex", "registerDesigner", "registerSettings", "registerThemes", "registerThemeSync", "registerPluginsPage", "registerPluginAPI", "registerPluginPages",
                       "registerButtonsAPI", "registerDesignerCategoriesAPI", "registerPOSAPI", "registerNoSaleAPI", "registerVoucherAPI", "registerFiscalAPI", "registerAICutout", "registerCutoutTile", "registerPrintAPI", "registerKitchenPrintAPI", "registerBackupAPI", "registerOffsiteBackup", "registerDataAPI", "registerEODAPI",
                       "registerReportArchiveAPI", "registerImport", "registerVoucherImport", "registerVouchers", "registerReceiptDesigner", "registerPluginSettings", "registerTaxCodes", "registerSyncAPI",
                       "registerPairingAPI", "registerDiscoveryAPI", "registerPairingJoinAPI", "registerPendingPairingsUI",
                       "registerJoinNoticeUI", "registerShopNameNoticeUI", "registerNameShop", "registerReplacedBanner", "registerNextStepsUI", "registerMoveApproval", "registerSyncSales", "registerSyncSalesMirror", "registerSyncPeerCloses", "registerSalesMirrorStatus", "registerSalesMirrorUI", "registerSyncNoSales",
                       "registerSyncClearedBaskets", "registerSyncOrders", "registerSyncTables", "registerSyncTablesClaim", "registerSyncVouchers", "registerSyncHeldSales", "registerSyncUsers", "registerSyncSettings", "registerSyncCatalog", "registerSyncAdmin", "registerSyncLink", "registerSyncCloudDevice", "registerSyncAssets",
                       "registerSyncQuarantinePage", "registerPrimaryProof", "registerSyncBearerRotate", "registerMainTillStatus", "registerCloudAuthChip",
                       "registerTaxAutoInstallChip", "registerDiskSpaceChip", "registerBackupCopyChip", "registerShopCurrencyChip", "registerReportArchiveChip", "registerTillsRoster",
                       "registerTillRole", "registerTillUpdateNow", "registerTillRotateTLSKey", "registerNetStatus", "registerInvoices", "registerHoldAPI", "registerOpenOrders", "registerOpenOrdersBadge", "registerSuggestions", "registerTablePicker", "registerInventoryAPI", "registerInventoryPage", "registerItemsPage", "registerShiftsAPI", "registerShiftsPage", "registerReportsPage", "registerBackofficePage", "registerSelfOrder", "registerSelfOrderShop", "registerAuditPage", "registerChannelOrdersPage", "registerNoticesPages", "registerMyDisplayPage", "registerIssueReportPage", "registerMyReportsPage",
                       "registerDiagnosticsSettings", "registerHelp", "registerAbout", "registerUpdateAPI", "registerMenu", "registerMenuLayoutSettings", "registerAdmin", "catalog.Register", "registerBasket", "registerJournal", "registerAgentProposals", "registerOrderStatus", "registerOrderTracking", "registerHealth",
                       "registerWindowState",
                       "registerReloadReason", "registerExternalProxy", "registerMarketplaceV1Stub", "registerAuth", "registerRefund", "registerUsers",
                       "registerPermissionSettings", "registerCardReaders", "registerTapPay", "registerTapAttention", "registerLocations", "registerRegisters", "registerFiscalRegisterDE", "registerFiscalDeviceTR", "registerPromotions", "registerKitchenStations", "registerKitchenDisplay", "registerBluetoothDevices", "registerTables", "registerCategories", "registerCountrySettings", "registerTranslations", "registerSetup"}));
  auto services = serviceTable();
  ASSERT_EQ(services.size(), 25u);
  std::vector<size_t> network;
  for (size_t i = 0; i < services.size(); ++i) {
    // Stored as row numbers counted from 1, so services[0] is noted as 1. The list below has 16 of
    // the 25 rows, the number that demo mode skips in the next test.
    if (services[i].network) network.push_back(i + 1);
  }
  EXPECT_EQ(network, (std::vector<size_t>{1, 2, 4, 5, 6, 7, 10, 11, 12, 16, 17, 19, 20, 21, 23, 24}));
  auto layers = middlewareLayers();
  ASSERT_EQ(layers.size(), 9u);
  // Outermost first: the LAN guard is the third layer a request meets, and the router, at index 8
  // of 9, is the innermost.
  EXPECT_EQ(layers[2].name, "LAN guard");
  EXPECT_EQ(layers[8].name, "router");
}

TEST(PageLayerTables, DemoModeStartsNoNetworkService) {
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo);
    // The flag holds for the whole process, so it is set before the services start and put back at
    // the end of each round. The checks after the wait are EXPECTs, which do not return early and
    // so cannot skip that.
    netaccess::SetDemo(demo);
    auto [ctx, cancel] = WithCancel(Context{});
    // Empty records: every service has to start and stop without engines, channels or a database
    // behind it.
    Deps deps;
    DeviceServices devices;
    PluginServices plugins;
    FleetServices links;
    SaleServices sale;
    tasks::Group wg;
    std::vector<std::string> started, skipped;
    startServices(ctx, {deps, devices, plugins, links, sale}, wg,
                  [&](std::string_view name, bool ran) { (ran ? started : skipped).emplace_back(name); });
    cancel();
    // The tasks hold the records of this round by reference, so they must have ended before the
    // loop body does.
    EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));
    netaccess::SetDemo(false);
    EXPECT_EQ(started.size() + skipped.size(), 25u);
    if (demo) {
      // Of 25 rows the 16 network ones are skipped, leaving 9. Row 1 is a network service and so
      // the first one skipped; row 25 is not, and so the last one started.
      EXPECT_EQ(skipped.size(), 16u);
      EXPECT_EQ(started.back(), "unrecorded payment steps writer");
      EXPECT_EQ(skipped.front(), "signer backend probe refresh");
    } else {
      EXPECT_TRUE(skipped.empty());
    }
  }
}

// The payment broker calls only with a complete cloud configuration.
TEST(PayBrokerTarget, NeedsEndpointStoreAndMerchantToken) {
  EXPECT_FALSE(payBrokerTarget(nullptr));
  config::Config cfg;
  cfg.Marketplace = {.EndpointURL = "https://cloud.example", .StoreID = "st_1", .MerchantToken = "mt_1"};
  auto t = payBrokerTarget(&cfg);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Endpoint, "https://cloud.example");
  EXPECT_EQ(t->Token, "mt_1");
  // Endpoint and token are still set, so this shows that the store id is required even though the
  // checks above find only the other two in the target.
  cfg.Marketplace.StoreID.clear();
  EXPECT_FALSE(payBrokerTarget(&cfg));
}

}  // namespace
}  // namespace cv::pages::start
