/*
 * Lists this directory's route families by name and passes the table to registerFamily, whose
 * result registerRoutes returns to its caller.
 */
#include "internal/pages/devices/routes.h"

#include "internal/pages/devices/bluetooth_devices.h"

namespace cv::pages::devices {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerBluetoothDevices", registerBluetoothDevices},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::devices
