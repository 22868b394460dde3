/*
 * Answers the Bluetooth devices page and its JSON API. The routes are registered as
 * kSignedInRoute, so the "settings" check sits in the handlers and comes first there. A JSON
 * request then passes fixed steps: content type and address where they apply, the adapter turn
 * unless it only lists, a client, and the call under a time limit; the first step that fails
 * writes the answer and ends the handler. Errors become a status and code through kFailureCodes,
 * while the page turns them into template flags. The client factory and adapter_turn are shared by
 * the whole process.
 */
#include "internal/pages/devices/bluetooth_devices.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/bluetooth/bluetooth.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shell_page.h"
#include "platform/http/http.h"
#include "platform/http/mime.h"
#include "platform/template/template.h"

namespace cv::pages::devices {

namespace {

namespace bt = ::cv::bluetooth;

constexpr std::string_view kPermission = "settings";
// A longer body makes the read in readAddress fail, which is answered as a bad address.
constexpr int64_t kBodyLimit = 4096;
constexpr auto kListLimit = std::chrono::seconds(5);
constexpr auto kScanFor = std::chrono::seconds(10);
// Must stay above kScanFor: 25 s less the 10 s of scanning leaves 15 s for the rest of the call.
constexpr auto kScanLimit = std::chrono::seconds(25);
constexpr auto kPairLimit = std::chrono::seconds(45);
constexpr auto kForgetLimit = std::chrono::seconds(15);
#if defined(__APPLE__) && defined(CV_TARGET_IOS)
constexpr bool kIOS = true;
#else
constexpr bool kIOS = false;
#endif

// Scans, pairings and removals of one till take turns: two discoveries at
// once fight over the adapter. Listing needs no turn.
std::mutex adapter_turn;

void answer(http::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The replace handler matters because dump otherwise throws on text that is not valid UTF-8, and
  // device names come from outside.
  w.Write(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n")
      .Ignore("the client hung up; there is no one left to answer");
}

// Failures and successes share one envelope, so a reader can branch on "error" being null. For
// example 409 with "bluetooth_busy" sends {"data":null,"error":{"code":"bluetooth_busy"}}.
void refuse(http::ResponseWriter& w, int status, std::string_view code) {
  answer(w, status, {{"data", nullptr}, {"error", {{"code", code}}}});
}

void succeed(http::ResponseWriter& w, nlohmann::ordered_json data) {
  answer(w, 200, {{"data", std::move(data)}, {"error", nullptr}});
}

struct failureCode {
  // A pointer and not a copy, so building the table does not read an error object that another
  // source file may not have constructed yet.
  const Error* err;
  int status;
  std::string_view code;
};
// Tested in this order, also when wrapped.
const failureCode kFailureCodes[] = {
    {&bt::ErrNotAvailable, 503, "bluetooth_unavailable"},
    {&bt::ErrAccessDenied, 503, "bluetooth_access_denied"},
    {&bt::ErrNotSupported, 503, "bluetooth_unsupported_platform"},
    {&bt::ErrAdapterOff, 503, "bluetooth_adapter_off"},
    {&bt::ErrPermissionRequired, 403, "bluetooth_permission_required"},
    {&bt::ErrForgetUnsupported, 409, "bluetooth_forget_unsupported"},
    {&bt::ErrDeviceNotFound, 404, "bluetooth_not_found"},
    {&bt::ErrPairingFailed, 409, "bluetooth_pairing_failed"},
};

// The message goes to the log and the client gets just the code. A wrapped ErrAccessDenied answers
// 503 "bluetooth_access_denied"; an error that matches no row falls through to 500.
void reportFailure(http::ResponseWriter& w, std::string_view op, const Error& err) {
  logging::Printf("[bluetooth] {} failed: {}", op, err.message());
  for (const auto& f : kFailureCodes) {
    if (Is(err, *f.err)) return refuse(w, f.status, f.code);
  }
  refuse(w, 500, "bluetooth_error");
}

// The client closes when the request's handler ends, whatever became of it.
struct openClient {
  std::unique_ptr<bt::Client> client;
  ~openClient() {
    if (client) client->Close().Ignore("a destructor has no one to tell; what it holds is let go with it");
  }
};

bool admitAPI(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (canPerform(deps, r, kPermission)) return true;
  LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  return false;
}

// A form post from another site cannot pair a stranger's keyboard: the
// actions take JSON only, which a cross-site form cannot send.
bool admitAction(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // Permission comes first, so a user without it gets 403 even when the content type is wrong too.
  if (!admitAPI(w, r, deps)) return false;
  auto type = http::ParseMediaType(r.header().Get("Content-Type"));
  // Compares the parsed type, so parameters do no harm: "application/json; charset=utf-8" passes.
  if (!type || type->type != "application/json") {
    refuse(w, 415, "bluetooth_bad_request");
    return false;
  }
  return true;
}

// Every way to fail, from an oversized body to a malformed address, leaves the optional empty and
// meets the single refusal at the end. A caller that gets nothing must return without writing.
std::optional<std::string> readAddress(http::ResponseWriter& w, http::Request& r) {
  r.LimitBody(kBodyLimit);
  auto body = http::ReadAll(r.body());
  std::optional<std::string> address;
  if (body) {
    // With exceptions off, bad JSON yields a discarded value, for which is_object() is false, so
    // the checks after it cover that case too.
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (doc.is_object() && doc.contains("address") && doc["address"].is_string()) {
      address = bt::NormalizeAddress(doc["address"].get<std::string>());
    }
  }
  if (!address) refuse(w, 400, "bluetooth_bad_address");
  return address;
}

void audit(http::Request& r, const Deps& deps, const std::string& address, std::string_view action) {
  // The device is paired or forgotten either way; a failed row is only logged.
  if (auto st = writeAudit(r.context(), *deps.Db, signedInID(r), "", "bluetooth_device", address, action, nullptr);
      !st) {
    logging::L().Errorf("[bluetooth] audit {} {}: {}", action, address, st.error());
  }
}

nlohmann::ordered_json devicesJSON(const std::vector<bt::Device>& list) {
  // Starts as an array so that no devices gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : list) out.push_back(d);
  return out;
}

void page(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, kPermission)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  // Begins as a successful empty list, which is what the page shows on iOS, where no client is
  // made.
  Result<std::vector<bt::Device>> listed = std::vector<bt::Device>{};
  if (!kIOS) {
    // Scoped to this block, so the client is closed before the page is rendered.
    openClient c;
    if (auto made = bluetoothClients()(); !made) {
      // A client that cannot be made takes the same path as a failed listing, so both end in the
      // flags below.
      listed = Fail(made.error());
    } else {
      c.client = std::move(*made);
      auto [ctx, cancel] = WithTimeout(r.context(), kListLimit);
      listed = c.client->ListDevices(ctx);
      cancel();
    }
  }
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.bluetooth_devices").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"ios", tmpl::Value(kIOS)}};
  // Every flag gets a value first; at most one is turned on below.
  for (const char* flag : {"unavailable", "accessDenied", "unsupported", "adapterOff", "permissionRequired"}) {
    data[flag] = tmpl::Value(false);
  }
  data["errKey"] = tmpl::Value(std::string());
  tmpl::List rows;
  if (listed) {
    for (const auto& d : *listed) {
      rows.push_back(tmpl::Map{{"Address", tmpl::Value(d.Address)}, {"Name", tmpl::Value(d.Name)},
                               {"Connected", tmpl::Value(d.Connected)}});
    }
  } else {
    const Error& err = listed.error();
    // A till without Bluetooth is a normal state, not a fault worth a log line.
    if (Is(err, bt::ErrNotAvailable)) {
      data["unavailable"] = tmpl::Value(true);
    } else if (Is(err, bt::ErrAccessDenied)) {
      logging::Printf("[bluetooth] list failed: {}", err.message());
      data["accessDenied"] = tmpl::Value(true);
    } else if (Is(err, bt::ErrNotSupported)) {
      data["unsupported"] = tmpl::Value(true);
    } else if (Is(err, bt::ErrAdapterOff)) {
      data["adapterOff"] = tmpl::Value(true);
    } else if (Is(err, bt::ErrPermissionRequired)) {
      data["permissionRequired"] = tmpl::Value(true);
    } else {
      logging::Printf("[bluetooth] list failed: {}", err.message());
      // An unknown error sets a message key instead of a flag.
      data["errKey"] = tmpl::Value(std::string("bluetoothdevices.list_error"));
    }
  }
  data["devices"] = tmpl::Value(std::move(rows));
  renderAdminDestination(w, r, deps, "ui/pages/bluetooth_devices.html", tmpl::Value(std::move(data)), "/bluetooth-devices");
}

// The client of the request, or the reported failure and nothing.
bool dial(http::ResponseWriter& w, std::string_view op, openClient& c) {
  auto made = bluetoothClients()();
  if (!made) {
    reportFailure(w, op, made.error());
    return false;
  }
  c.client = std::move(*made);
  return true;
}

void list(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitAPI(w, r, deps)) return;
  openClient c;
  if (!dial(w, "list", c)) return;
  auto [ctx, cancel] = WithTimeout(r.context(), kListLimit);
  auto devices = c.client->ListDevices(ctx);
  cancel();
  if (!devices) return reportFailure(w, "list", devices.error());
  succeed(w, {{"devices", devicesJSON(*devices)}});
}

void scan(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitAction(w, r, deps)) return;
  // Does not wait: a pairing may hold the turn for up to 45 s, so a second request is told at once
  // that the adapter is busy.
  std::unique_lock turn(adapter_turn, std::try_to_lock);
  if (!turn.owns_lock()) return refuse(w, 409, "bluetooth_busy");
  // Declared after the turn and so destroyed before it: the client is closed before another
  // request can take the adapter. The same order holds in act.
  openClient c;
  if (!dial(w, "scan", c)) return;
  auto [ctx, cancel] = WithTimeout(r.context(), kScanLimit);
  auto found = c.client->Scan(ctx, kScanFor);
  cancel();
  if (!found) return reportFailure(w, "scan", found.error());
  succeed(w, {{"devices", devicesJSON(*found)}});
}

// Pair or forget one device.
void act(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool pair) {
  if (!admitAction(w, r, deps)) return;
  // Read before the turn is taken, so a bad address gets 400 even while the adapter is busy, and a
  // slow body does not hold up others.
  auto address = readAddress(w, r);
  if (!address) return;
  std::unique_lock turn(adapter_turn, std::try_to_lock);
  if (!turn.owns_lock()) return refuse(w, 409, "bluetooth_busy");
  // Carries the address into the log line, as in "[bluetooth] pair AA:BB:CC:00:00:05 failed: ...".
  std::string op = std::string(pair ? "pair " : "forget ") + *address;
  openClient c;
  if (!dial(w, op, c)) return;
  auto [ctx, cancel] = WithTimeout(r.context(), pair ? kPairLimit : kForgetLimit);
  auto st = pair ? c.client->Pair(ctx, *address) : c.client->Forget(ctx, *address);
  cancel();
  if (!st) return reportFailure(w, op, st.error());
  // Reached on success alone, so a refused pairing leaves no audit row. The row holds the
  // normalised address.
  audit(r, deps, *address, pair ? "bluetooth_device_pair" : "bluetooth_device_forget");
  succeed(w, {{"address", *address}});
}

}  // namespace

bluetoothClientFactory& bluetoothClients() {
  // Built on the first call and returned by reference, so assigning to the result replaces the
  // factory for later requests. Callers write bluetoothClients()() to fetch it and then make a
  // client.
  static bluetoothClientFactory factory = bt::NewDBusClient;
  return factory;
}

void registerBluetoothDevices(auth::Router& router, const Deps& deps) {
  router.Handle("GET /bluetooth-devices", bindDeps(deps, page), auth::kSignedInRoute);
  router.Handle("GET /api/bluetooth-devices", bindDeps(deps, list), auth::kSignedInRoute);
  router.Handle("POST /api/bluetooth-devices/scan", bindDeps(deps, scan), auth::kSignedInRoute);
  // The lambda keeps a reference to deps, which must therefore outlive the router's use of it.
  router.Handle("POST /api/bluetooth-devices/pair",
                [&deps](http::ResponseWriter& w, http::Request& r) { act(w, r, deps, true); }, auth::kSignedInRoute);
  router.Handle("POST /api/bluetooth-devices/forget",
                [&deps](http::ResponseWriter& w, http::Request& r) { act(w, r, deps, false); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::devices
