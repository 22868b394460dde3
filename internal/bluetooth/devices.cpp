/*
 * Turns what the platform reports about Bluetooth devices into forms the rest of the program can
 * compare, sort and show, and turns D-Bus failures into fixed errors. dbusError attaches the
 * reply's name to an Error as a detail, and classify and isBluezError read that detail back
 * instead of parsing the text. The pairing agent's answers are decided here too. newDBusClientFor
 * chooses the client by system name: the Android one is built on a bridge that must have been
 * registered first, kept in one process-wide slot behind a lock.
 */
#include <algorithm>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/bluetooth/bluetooth_internal.h"

namespace cv::bluetooth {

const Error ErrNotAvailable("bluetooth: not available on this till");
const Error ErrAccessDenied(
    "bluetooth: D-Bus access denied (is the D-Bus policy file /etc/dbus-1/system.d/corvane-bluetooth.conf installed?)");
const Error ErrDeviceNotFound("bluetooth: device not found");
const Error ErrPairingFailed("bluetooth: pairing failed");
const Error ErrNotSupported("bluetooth: not supported on this platform");
const Error ErrAdapterOff("bluetooth: the adapter is switched off");
const Error ErrPermissionRequired("bluetooth: permission to use Bluetooth has not been granted");
const Error ErrForgetUnsupported("bluetooth: unpairing is not supported on this platform");

namespace {

// Guards bridge_slot. Readers take a shared lock and copy the pointer out, so a bridge replaced
// later stays alive for whoever still holds it.
std::shared_mutex bridge_mu;
std::shared_ptr<AndroidBridge> bridge_slot;

bool isHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Controls (C0, DEL, C1) and the marks that reorder text around them.
bool dropped(char32_t r) {
  // Tab and newline are below 0x20 and go as well, so a cleaned name stays on one line.
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// "%w: %v": the fixed error, kept for cv::Is, and the cause's text.
Error wrapFixed(const Error& fixed, const Error& cause) {
  return Errorw(fixed.message() + ": " + cause.message(), {fixed, cause});
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Device& d) {
  j = nlohmann::ordered_json{{"address", d.Address}, {"name", d.Name},       {"icon", d.Icon},
                             {"paired", d.Paired},   {"trusted", d.Trusted}, {"connected", d.Connected}};
}

std::optional<std::string> NormalizeAddress(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Six pairs of hex digits and five colons make 17 characters. The colons sit where i % 3 is 2:
  // at 2, 5, 8, 11 and 14.
  if (s.size() != 17) return std::nullopt;
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % 3 == 2) {
      if (out[i] != ':') return std::nullopt;
    } else if (!isHex(out[i])) {
      return std::nullopt;
    } else if (out[i] >= 'a') {
      // Lower case becomes upper, so one device has one spelling: 'b' is 98 - 97 + 65 = 66, 'B'.
      // Digits and 'A' to 'F' come before 'a' and stay as they are.
      out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
  }
  return out;
}

void sortDevicesByName(std::vector<Device>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    // Nameless devices go last. Names compare without ASCII case first, then by their bytes, then
    // by address, so the order doesn't depend on how the devices arrived: "bar", "", "Bar" becomes
    // "Bar", "bar", "".
    if (a.Name.empty() != b.Name.empty()) return !a.Name.empty();
    if (a.Name != b.Name) {
      std::string la = ToLowerASCII(a.Name), lb = ToLowerASCII(b.Name);
      if (la != lb) return la < lb;
      return a.Name < b.Name;
    }
    return a.Address < b.Address;
  });
}

std::string cleanDeviceText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r != kInvalidRune && !dropped(r)) AppendRune(out, r);
  }
  // The cut comes after the filtering, so removed characters use up none of the kNameBytes.
  return std::string(CutUTF8(out, kNameBytes));
}

std::shared_ptr<AndroidBridge> RegisteredAndroidBridge() {
  std::shared_lock lock(bridge_mu);
  return bridge_slot;
}

void RegisterAndroidBridge(std::shared_ptr<AndroidBridge> bridge) {
  std::unique_lock lock(bridge_mu);
  // A null bridge empties the slot, and newDBusClientFor("android") then answers ErrNotSupported.
  bridge_slot = std::move(bridge);
}

Error dbusError(std::string name, std::string_view message) {
  // The name is copied into the text before the next statement moves it into the detail, so these
  // two can't be swapped.
  std::string text = message.empty() ? name : name + ": " + std::string(message);
  return Error(std::move(text)).WithDetail(DBusErrorReply{std::move(name)});
}

std::string agent::Answer(std::string_view method, std::string_view device) const {
  // An empty string means agreement, anything else is the error name sent back. These two only
  // notify, so they are accepted for any device, while the confirmations need the one device this
  // agent was made for; with device_ empty they are all refused.
  if (method == "Release" || method == "Cancel") return "";
  bool confirms = method == "RequestConfirmation" || method == "RequestAuthorization" || method == "AuthorizeService";
  // A PIN or passkey typed or shown is never answered: only devices that pair
  // without input, or ask only for a confirmation, pair from the till.
  if (confirms && !device_.empty() && device == device_) return "";
  return "org.bluez.Error.Rejected";
}

Error classify(const Error& err) {
  const auto* reply = As<DBusErrorReply>(err);
  // An error that didn't come from a D-Bus reply passes through unchanged.
  if (!reply) return err;
  const std::string& n = reply->name;
  for (std::string_view name : {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Disconnected",
                                "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.ServiceUnknown"}) {
    if (n == name) return wrapFixed(ErrNotAvailable, err);
  }
  if (n == "org.freedesktop.DBus.Error.AccessDenied") return wrapFixed(ErrAccessDenied, err);
  for (std::string_view name : {"org.bluez.Error.AuthenticationFailed", "org.bluez.Error.AuthenticationTimeout",
                                "org.bluez.Error.AuthenticationCanceled", "org.bluez.Error.AuthenticationRejected",
                                "org.bluez.Error.ConnectionAttemptFailed"}) {
    if (n == name) return wrapFixed(ErrPairingFailed, err);
  }
  // The name stays in front, for the log.
  return Errorw(n + ": " + err.message(), {err});
}

bool isBluezError(const Error& err, std::string_view suffix) {
  const auto* reply = As<DBusErrorReply>(err);
  // 16 is the length of "org.bluez.Error.", so "org.bluez.Error.Failed" matches the suffix
  // "Failed" and nothing shorter or longer. The prefix test runs first and keeps substr within the
  // name.
  return reply && reply->name.starts_with("org.bluez.Error.") && std::string_view(reply->name).substr(16) == suffix;
}

Result<std::unique_ptr<Client>> newDBusClientFor(std::string_view os, const std::string& address) {
  if (os == "ios") return Fail(ErrNotSupported);
  if (os == "android") {
    auto bridge = RegisteredAndroidBridge();
    if (!bridge) return Fail(ErrNotSupported);
    return newAndroidBridgeClient(std::move(bridge));
  }
  // dialBus connects on a thread of its own and returns at once, so getting a client doesn't mean
  // the bus can be reached; that failure shows in the client's first call.
  auto b = dialBus(address);
  if (!b) return Fail(b.error());
  return newClient(std::move(*b));
}

Result<std::unique_ptr<Client>> NewDBusClient() {
#if defined(__ANDROID__)
  return newDBusClientFor("android");
#elif defined(__APPLE__)
  return newDBusClientFor("darwin");
#elif defined(_WIN32)
  return newDBusClientFor("windows");
#else
  return newDBusClientFor("linux");
#endif
}

}  // namespace cv::bluetooth
