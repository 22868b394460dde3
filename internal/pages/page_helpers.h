#pragma once
// Status-bar routes every page loads: the low-disk chip and the cloud
// reachability light. The signed-in user's display values are operations of
// Deps (deps.h); the localised error answers are in errors.h.

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/diskspace/diskspace.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {

struct Deps;
struct DeviceServices;

// The folder of the configured database, else the data folder ("./data" when none is set).
std::string diskSpaceDataDir(const Deps& deps);
// The volume probe behind the chip; the real one unless replaced (tests).
void SetDiskProbeForTest(std::function<Result<diskspace::Usage>(std::string_view)> probe);

// "GET /ui/disk-space-chip": the chip for users who manage settings while the disk is low.
void registerDiskSpaceChip(auth::Router& router, const Deps& deps);
// "GET /ui/net-status": {"data":{"cloud_reachable":true|false|null},"error":null}.
void registerNetStatus(auth::Router& router, const DeviceServices& devices);

}  // namespace cv::pages
