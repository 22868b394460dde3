// The Bluetooth devices screen in a real browser, against the real client on
// a private bus daemon with a fake Bluetooth service: the paired devices, a
// scan, a refused and a confirmed pairing, forgetting, and the page of a till
// without Bluetooth.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/bluetooth/bluetooth_internal.h"
#include "internal/bluetooth/fake_bluez_test.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/deps.h"
#include "internal/pages/devices/bluetooth_devices.h"
#include "internal/pages/recover.h"
#include "internal/render/boosted.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace bluetooth_devices_flow {

TEST(Browser, BluetoothDevices) {
  bluetooth::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  auto path = [](int n) { return "/org/bluez/hci0/dev_0" + std::to_string(n); };
  bluetooth::testing::FakeBluez fake(
      bus.address(), {{"/org/bluez/hci0", true}},
      {{.path = path(1), .address = "00:1A:7D:DA:71:01", .alias = "Till scanner", .icon = "input-keyboard", .paired = true,
        .trusted = true, .connected = true, .adapter = "/org/bluez/hci0"},
       {.path = path(2), .address = "00:1A:7D:DA:71:02", .paired = true, .adapter = "/org/bluez/hci0"},
       {.path = path(3), .address = "00:1A:7D:DA:71:03", .name = "Handheld scanner", .icon = "input-keyboard",
        .adapter = "/org/bluez/hci0", .pair = "confirm"},
       {.path = path(4), .address = "00:1A:7D:DA:71:04", .name = "Label scale", .adapter = "/org/bluez/hci0",
        .pair = "error:org.bluez.Error.AuthenticationFailed"}});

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

  auto saved = pages::devices::bluetoothClients();
  pages::devices::bluetoothClients() = [address = bus.address()] { return bluetooth::newDBusClientFor("linux", address); };
  auth::Router router;
  router.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) { (void)browsertest::ServePublic(w, r); },
                auth::kPublicRoute);
  browsertest::RegisterLayoutFragments(router);
  pages::devices::registerBluetoothDevices(router, deps);
  // The till loses its Bluetooth service: the page's second half.
  router.Handle("POST /test/no-bluetooth", [](http::ResponseWriter& w, http::Request&) {
    pages::devices::bluetoothClients() = [] { return bluetooth::newDBusClientFor("linux", "unix:path=/nonexistent/cv-bus"); };
    w.WriteHeader(204);
  }, auth::kSignedInRoute);
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  auto [status, output] = browsertest::RunScript(
      pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, render::BoostedNavigation(router.AsHandler()))),
      "bluetooth_devices.js", {login->token});
  pages::devices::bluetoothClients() = saved;
  EXPECT_EQ(status, 0) << output;

  auto calls = fake.Calls();
  auto called = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) != calls.end(); };
  EXPECT_TRUE(called("agent RequestConfirmation " + path(3) + ": ok"));
  EXPECT_TRUE(called("RemoveDevice /org/bluez/hci0 " + path(1)));
  EXPECT_TRUE(fake.Trusted(path(3)));
}

}  // namespace bluetooth_devices_flow
}  // namespace cv
