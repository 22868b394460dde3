#pragma once
// The Bluetooth devices screen: the paired devices, a scan for candidates,
// pairing and forgetting, each request on a Bluetooth client of its own.
// Every state in which Bluetooth cannot be used is a notice on the page, never
// an error page.

#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace cv::auth {
class Router;
}
namespace cv::bluetooth {
class Client;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::devices {

// Makes each request's Bluetooth client: bluetooth::NewDBusClient unless a
// test replaced it. Set before the routes serve.
using bluetoothClientFactory = std::function<Result<std::unique_ptr<bluetooth::Client>>()>;
bluetoothClientFactory& bluetoothClients();

// "GET /bluetooth-devices", "GET /api/bluetooth-devices" and the POSTs
// "/api/bluetooth-devices/scan", "/pair" and "/forget".
void registerBluetoothDevices(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::devices
