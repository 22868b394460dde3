// The printer search of the kitchen station dialog and of the settings page's
// receipt printer card in a real browser, against the till's screens whose
// printer discovery sees a small shop network on loopback: a printer announced over mDNS and one found by the
// sweep of the raw print port, both answering the ESC/POS status request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/discovery/fake_browser_test.h"
#include "internal/discovery/hooks.h"
#include "internal/kitchen/station_repo.h"
#include "internal/pages/deps.h"
#include "internal/pages/kitchen/kitchen_screens.h"
#include "internal/pages/printing/print_routes.h"
#include "internal/pages/settingscreens/settings_page.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "tests/browser/signed_in_pages.h"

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

class KitchenDiscoverBrowser : public browsertest::SignedInPages {};

TEST_F(KitchenDiscoverBrowser, KitchenPrinterSearch) {

  // .2 answers the sweep alone; .3 is the kitchen printer that announces itself.
  discovery::FakeLan lan(3);
  lan.Serve(2, 0, discovery::StatusByte(0x12));
  lan.Serve(3, 0, discovery::StatusByte(0x16));
  auto browser = std::make_shared<heldFirstBrowser>(
      discovery::Announced("kitchen", "127.0.0.3", lan.port(0), {"ty=Kitchen TM"}));
  discovery::Hooks saved = discovery::SetHooksForTest(discovery::LanHooks(lan, browser));

  pages::kitchen::registerKitchenStations(router_, deps_);
  pages::settingscreens::registerSettingsPage(router_, deps_, plugins_, devices_);
  pages::printing::registerPrintAPI(router_, deps_);
  router_.Handle("POST /test/release-browse", [&browser](http::ResponseWriter& w, http::Request&) {
    browser->Release();
    w.WriteHeader(204);
  }, auth::kSignedInRoute);
  auto [status, output] = RunPages("kitchen_discover.js", {manager_token_, lan.addr(2, 0), lan.addr(3, 0)});
  browser->Release();
  discovery::SetHooksForTest(saved);
  EXPECT_EQ(status, 0) << output;

  auto stations = kitchen::StationRepo().ListKitchenStations(ctx_, fx_->db());
  ASSERT_TRUE(stations) << stations.error();
  ASSERT_EQ(stations->size(), 1u);
  EXPECT_EQ((*stations)[0].Name, "Pass");
  EXPECT_EQ((*stations)[0].PrinterAddress, lan.addr(3, 0)) << "the address the search offered";
  auto receipt = deps_.Settings->Get(ctx_, "printer.address");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ(**receipt, lan.addr(2, 0)) << "the receipt printer the card's search offered";
}

}  // namespace kitchen_discover_flow
}  // namespace cv
