#pragma once
// Kiosk devices: the screens the shop lets walk-in customers order on, which
// share the one kiosk basket. The till's own screen is one; any other device
// becomes one when a person who may change settings opens the self-order
// page on it while signed in there. Such a device keeps a random key in an
// HttpOnly cookie and the till keeps only the key's SHA-256 (at most
// kMaxKioskDevices, the oldest forgotten first), so a copied settings table
// names no device. Forgetting them all is one setting cleared.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}

namespace cv::pages {
struct Deps;
}

namespace cv::pages::selforder {

inline constexpr std::string_view kKioskDeviceCookie = "cv_kiosk_device";
// A JSON list of the keys' SHA-256 in lower-case hex, oldest first.
inline constexpr std::string_view kKioskDevicesSetting = "kiosk.devices";
inline constexpr size_t kMaxKioskDevices = 16;

// Whether the key is one the till remembers; false for one that is not 32
// lower-case hex digits. Errors: the settings read.
Result<bool> kioskDeviceKnown(const Context& ctx, const Deps& deps, std::string_view key);
// A new key, remembered (dropping the oldest beyond the limit). Errors: the
// random source, the settings write.
Result<std::string> rememberKioskDevice(const Context& ctx, const Deps& deps);
// Forgets every kiosk device; their keys no longer open the kiosk basket.
Status forgetKioskDevices(const Context& ctx, const Deps& deps);
// How many devices the till remembers; 0 when the list cannot be read.
size_t kioskDeviceCount(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::selforder
