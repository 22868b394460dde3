#pragma once
// The inner parts of the Bluetooth client, shared with its tests: the small
// D-Bus transport the service client talks through, the pairing agent's
// answers, the error classifications and the bridge's list decoding.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/bluetooth/bluetooth.h"

namespace cv::bluetooth {

inline constexpr std::string_view kAgentPath = "/com/corvane/bluetooth/agent";
inline constexpr size_t kScanCap = 64;
inline constexpr size_t kNameBytes = 248;
inline constexpr size_t kBridgeJSONBytes = 1 << 20;
// What cleaning up after a request may take, whether or not the request is still live.
inline constexpr std::chrono::seconds kCleanupLimit{3};

struct ObjectPath {
  std::string path;
  bool operator==(const ObjectPath&) const = default;
};
// A property or argument: the types this client reads and writes; any other
// type reads as empty.
using Value = std::variant<std::monostate, std::string, bool, ObjectPath>;
using Properties = std::map<std::string, Value>;
using Objects = std::map<std::string, std::map<std::string, Properties>>;  // path -> interface -> properties

// An error reply from the bus (or from the bus daemon), kept as the detail of its cv::Error.
struct DBusErrorReply {
  std::string name;
};
// "name: message" (or the name alone), with the name as its detail.
Error dbusError(std::string name, std::string_view message);

// The pairing agent: accepts only the device it was made for.
class agent {
 public:
  explicit agent(std::string device_path) : device_(std::move(device_path)) {}
  // The answer to one call from the Bluetooth service: "" for success, else
  // the error name ("org.bluez.Error.Rejected"). device is "" for calls without one.
  std::string Answer(std::string_view method, std::string_view device) const;

 private:
  std::string device_;
};

// The transport, every call addressed to "org.bluez" and bound to ctx.
class bus {
 public:
  virtual ~bus() = default;
  virtual Result<Objects> ManagedObjects(const Context& ctx) = 0;
  // method is "interface.Member" ("org.bluez.Adapter1.StartDiscovery").
  virtual Status Call(const Context& ctx, std::string_view path, std::string_view method, std::vector<Value> args) = 0;
  virtual Status SetProperty(const Context& ctx, std::string_view path, std::string_view iface,
                             std::string_view property, Value value) = 0;
  // Serves the agent's methods under "org.bluez.Agent1" on this connection.
  virtual Status ExportAgent(std::shared_ptr<const agent> a, std::string_view path) = 0;
  virtual Status Close() = 0;
};

// The system bus (address "") or the bus at address, connected to in a task
// of its own: each call waits for the connection within its own context, and
// fails with ErrNotAvailable, wrapped, when the bus cannot be reached.
Result<std::unique_ptr<bus>> dialBus(const std::string& address);

// The service client over a transport.
std::unique_ptr<Client> newClient(std::unique_ptr<bus> b);
// The client for an operating system ("linux", "windows", "android", "ios"),
// the service's bus at address ("" for the system bus).
Result<std::unique_ptr<Client>> newDBusClientFor(std::string_view os, const std::string& address = "");
std::unique_ptr<Client> newAndroidBridgeClient(std::shared_ptr<AndroidBridge> bridge);

// A bus error mapped to the fixed errors by its name; other errors unchanged.
Error classify(const Error& err);
bool isBluezError(const Error& err, std::string_view suffix);
// A bridge error mapped by its code prefix; unchanged without a known one.
Error classifyBridgeErr(const Error& err);
// The bridge's JSON list: addresses normalised (the others dropped), texts
// cleaned, sorted and cut to cap (0: no cap).
Result<std::vector<Device>> decodeDevices(std::string_view op, std::string_view json, size_t cap);
// A device's name or icon fit to show: no control or direction characters, at most 248 bytes.
std::string cleanDeviceText(std::string_view s);
// Runs fn in a task of its own and waits for it or for the end of ctx,
// whichever comes first; a late outcome is dropped, a crash is an error.
Status bridgeCall(const Context& ctx, std::function<Status()> fn);

}  // namespace cv::bluetooth
