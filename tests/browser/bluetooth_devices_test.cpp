// The Bluetooth devices screen in a real browser, against the real client on
// a private bus daemon with a fake Bluetooth service: the paired devices, a
// scan, a refused and a confirmed pairing, forgetting, and the page of a till
// without Bluetooth.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/bluetooth/bluetooth_internal.h"
#include "internal/bluetooth/fake_bluez_test.h"
#include "internal/pages/deps.h"
#include "internal/pages/devices/bluetooth_devices.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "tests/browser/signed_in_pages.h"

namespace cv {
namespace bluetooth_devices_flow {

class BluetoothDevicesBrowser : public browsertest::SignedInPages {};

TEST_F(BluetoothDevicesBrowser, BluetoothDevices) {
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


  auto saved = pages::devices::bluetoothClients();
  pages::devices::bluetoothClients() = [address = bus.address()] { return bluetooth::newDBusClientFor("linux", address); };
  pages::devices::registerBluetoothDevices(router_, deps_);
  // The till loses its Bluetooth service: the page's second half.
  router_.Handle("POST /test/no-bluetooth", [](http::ResponseWriter& w, http::Request&) {
    pages::devices::bluetoothClients() = [] { return bluetooth::newDBusClientFor("linux", "unix:path=/nonexistent/cv-bus"); };
    w.WriteHeader(204);
  }, auth::kSignedInRoute);
  auto [status, output] = RunPages("bluetooth_devices.js", {manager_token_});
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
