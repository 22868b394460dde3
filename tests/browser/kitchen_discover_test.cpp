// The printer search of the kitchen station dialog and of the settings page's
// receipt printer card in a real browser, against the till's screens whose
// printer discovery sees a small shop
// network on loopback: a printer announced over mDNS and one found by the
// sweep of the raw print port, both answering the ESC/POS status request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/discovery/fake_browser_test.h"
#include "internal/discovery/hooks.h"
#include "internal/kitchen/station_repo.h"
#include "internal/pages/deps.h"
#include "internal/pages/kitchen/kitchen_screens.h"
#include "internal/pages/printing/print_routes.h"
#include "internal/pages/settingscreens/settings_page.h"
#include "internal/pages/recover.h"
#include "internal/render/boosted.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace kitchen_discover_flow {

// The shop's one announced printer; the first query waits until the page
// releases it, so the page can close its dialog while a search is out.
class heldFirstBrowser final : public discovery::MDNSBrowser {
 public:
  explicit heldFirstBrowser(discovery::MDNSAnswer announced) : announced_(std::move(announced)) {}
  Status Browse(const Context&, const discovery::MDNSQuery&,
                const std::function<void(discovery::MDNSAnswer)>& deliver) override {
    {
      std::unique_lock lock(mu_);
      if (queries_++ == 0) cv_.wait_for(lock, testsupport::kHangLimit, [&] { return released_; });
    }
    deliver(announced_);
    return Ok();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  discovery::MDNSAnswer announced_;
  std::mutex mu_;
  std::condition_variable cv_;
  int queries_ = 0;
  bool released_ = false;
};

TEST(Browser, KitchenPrinterSearch) {
  browsertest::TestPages test_pages({});
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  pages::Deps deps;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.Settings = std::make_shared<settings::Store>(fx->db());
  deps.AuthSvc = auth::NewService(fx->db());
  auto manager = deps.AuthSvc->Repo().CreateUser(ctx, deps.AuthSvc->Repo().handle(), "max", "Max", "manager");
  ASSERT_TRUE(manager);
  ASSERT_TRUE(deps.AuthSvc->Repo().SetUserPIN(ctx, deps.AuthSvc->Repo().handle(), *manager,
                                              auth::testing::QuickPINHash("2222")));
  auto login = deps.AuthSvc->Login(ctx, "2222");
  ASSERT_TRUE(login);

  // .2 answers the sweep alone; .3 is the kitchen printer that announces itself.
  discovery::FakeLan lan(3);
  lan.Serve(2, 0, discovery::StatusByte(0x12));
  lan.Serve(3, 0, discovery::StatusByte(0x16));
  auto browser = std::make_shared<heldFirstBrowser>(
      discovery::Announced("kitchen", "127.0.0.3", lan.port(0), {"ty=Kitchen TM"}));
  discovery::Hooks saved = discovery::SetHooksForTest(discovery::LanHooks(lan, browser));

  auth::Router router;
  router.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) { (void)browsertest::ServePublic(w, r); },
                auth::kPublicRoute);
  browsertest::RegisterLayoutFragments(router);
  pages::kitchen::registerKitchenStations(router, deps);
  pages::settingscreens::registerSettingsPage(router, deps);
  pages::printing::registerPrintAPI(router, deps);
  router.Handle("POST /test/release-browse", [&browser](http::ResponseWriter& w, http::Request&) {
    browser->Release();
    w.WriteHeader(204);
  }, auth::kSignedInRoute);
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  auto [status, output] = browsertest::RunScript(
      pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, render::BoostedNavigation(router.AsHandler()))),
      "kitchen_discover.js", {login->token, lan.addr(2, 0), lan.addr(3, 0)});
  browser->Release();
  discovery::SetHooksForTest(saved);
  EXPECT_EQ(status, 0) << output;

  auto stations = kitchen::StationRepo().ListKitchenStations(ctx, fx->db());
  ASSERT_TRUE(stations) << stations.error();
  ASSERT_EQ(stations->size(), 1u);
  EXPECT_EQ((*stations)[0].Name, "Pass");
  EXPECT_EQ((*stations)[0].PrinterAddress, lan.addr(3, 0)) << "the address the search offered";
  auto receipt = deps.Settings->Get(ctx, "printer.address");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ(**receipt, lan.addr(2, 0)) << "the receipt printer the card's search offered";
}

}  // namespace kitchen_discover_flow
}  // namespace cv
