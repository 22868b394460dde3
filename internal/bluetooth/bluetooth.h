#pragma once
// The till's Bluetooth peripherals (scanners, keyboards, scales, printers):
// list the paired ones, scan for candidates, pair one, forget one. Behind one
// Client sit the system's Bluetooth service over the D-Bus system bus, or the
// native bridge a mobile host registers. A client lives for one request and
// keeps nothing between calls; the Bluetooth service is the source of truth.
// A Client is used by one thread at a time; the bridge slot is thread-safe.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::bluetooth {

// One device as the server reports it. Name and Icon are cleaned of control
// and direction characters and cut to 248 bytes: they come from the device.
struct Device {
  std::string Address;  // six pairs of hex digits joined by ":", upper case
  std::string Name;     // the alias, else the name; may be empty
  std::string Icon;     // "input-keyboard", "printer", ...; may be empty
  bool Paired = false;
  bool Trusted = false;
  bool Connected = false;
  bool operator==(const Device&) const = default;
};
// {"address","name","icon","paired","trusted","connected"}, in that order.
void to_json(nlohmann::ordered_json& j, const Device& d);

// The fixed errors; callers test them with cv::Is, also when wrapped.
extern const Error ErrNotAvailable;        // no system bus, no Bluetooth service or no adapter
extern const Error ErrAccessDenied;        // the system bus refused this program's user
extern const Error ErrDeviceNotFound;
extern const Error ErrPairingFailed;
extern const Error ErrNotSupported;        // the platform has no transport
extern const Error ErrAdapterOff;          // the native bridge only
extern const Error ErrPermissionRequired;  // the native bridge only
extern const Error ErrForgetUnsupported;   // the native bridge only

class Client {
 public:
  virtual ~Client() = default;
  // Releases the transport; the client is not used afterwards.
  virtual Status Close() = 0;
  virtual Status Forget(const Context& ctx, std::string_view address) = 0;
  // The paired devices, by name.
  virtual Result<std::vector<Device>> ListDevices(const Context& ctx) = 0;
  // Pairs, trusts and connects one device.
  virtual Status Pair(const Context& ctx, std::string_view address) = 0;
  // Discovers for the duration; the unpaired devices known then, at most 64.
  virtual Result<std::vector<Device>> Scan(const Context& ctx, std::chrono::milliseconds duration) = 0;
};

// The client of the platform this server is built for: the system bus on
// Linux (its calls fail with ErrNotAvailable, wrapped, when it cannot be
// reached; the connection is waited for within each call's context).
Result<std::unique_ptr<Client>> NewDBusClient();

// The address trimmed and upper-cased when it is six ":"-joined hex pairs.
std::optional<std::string> NormalizeAddress(std::string_view text);

// Named devices first, names compared lower-cased, equal names by address.
void sortDevicesByName(std::vector<Device>& devices);

// The native Bluetooth bridge of a mobile host. Lists are JSON arrays of
// Device objects. An error whose text begins with "ACCESS_DENIED: ",
// "UNAVAILABLE: ", "NOT_FOUND: ", "PAIRING_FAILED: ", "ADAPTER_OFF: ",
// "PERMISSION_REQUIRED: " or "FORGET_UNSUPPORTED: " stands for the fixed error.
class AndroidBridge {
 public:
  virtual ~AndroidBridge() = default;
  virtual Status Forget(const std::string& address) = 0;
  virtual Result<std::string> ListDevices() = 0;
  virtual Status Pair(const std::string& address) = 0;
  virtual Result<std::string> Scan(int64_t duration_ms) = 0;
};

// The bridge slot: empty unless a mobile host fills it (this server never does).
std::shared_ptr<AndroidBridge> RegisteredAndroidBridge();
void RegisterAndroidBridge(std::shared_ptr<AndroidBridge> bridge);

}  // namespace cv::bluetooth
