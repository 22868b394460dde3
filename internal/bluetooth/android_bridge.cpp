// The client over a mobile host's native Bluetooth bridge.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/bluetooth/bluetooth_internal.h"
#include "internal/logging/logger.h"

namespace cv::bluetooth {

namespace {

// Shared by the waiting caller and the detached task, so it lives until the later of the two lets
// go. st stays empty until the task has ended. The condition variable is the _any kind because its
// wait can also be ended by a stop token.
struct bridgeOutcome {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> st;
};

// A present field must have its type; absent ones stay empty.
template <class T>
void field(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  // A value of the wrong type, null included, throws here; decodeDevices catches that and reports
  // the whole answer as malformed.
  if (it != o.end()) out = it->get<T>();
}

// Each task takes its own reference to the bridge and its own copy of the address, because it may
// still be running after the call has returned or the client is gone.
class androidBridgeClient final : public Client {
 public:
  explicit androidBridgeClient(std::shared_ptr<AndroidBridge> b) : bridge_(std::move(b)) {}

  Status Close() override { return Ok(); }

  // A cap of 0 means no limit: listed devices are all kept, while a scan is cut to kScanCap.
  Result<std::vector<Device>> ListDevices(const Context& ctx) override { return list(ctx, "ListDevices", 0, [b = bridge_] { return b->ListDevices(); }); }

  Result<std::vector<Device>> Scan(const Context& ctx, std::chrono::milliseconds duration) override {
    return list(ctx, "Scan", kScanCap, [b = bridge_, ms = duration.count()] { return b->Scan(ms); });
  }

  Status Pair(const Context& ctx, std::string_view address) override {
    return act(ctx, "Pair", [b = bridge_, a = std::string(address)] { return b->Pair(a); });
  }
  Status Forget(const Context& ctx, std::string_view address) override {
    return act(ctx, "Forget", [b = bridge_, a = std::string(address)] { return b->Forget(a); });
  }

 private:
  static Error bridgeError(std::string_view op, const Error& err) {
    Error mapped = classifyBridgeErr(err);
    return Errorw(fmt::format("bluetooth: android bridge {}: {}", op, mapped.message()), {mapped});
  }

  Status act(const Context& ctx, std::string_view op, std::function<Status()> fn) {
    auto st = bridgeCall(ctx, std::move(fn));
    // Once the context is done its error goes back as it is, so that a cancelled request is not
    // blamed on the bridge.
    if (!st) return Fail(ctx.Done() ? st.error() : bridgeError(op, st.error()));
    return Ok();
  }

  Result<std::vector<Device>> list(const Context& ctx, std::string_view op, size_t cap,
                                   std::function<Result<std::string>()> fn) {
    // On the heap and shared with the task: if the caller gives up first, a late answer still has
    // a place to be written. It is read below only after the task has reported success.
    auto text = std::make_shared<std::string>();
    auto st = bridgeCall(ctx, [fn = std::move(fn), text]() -> Status {
      auto r = fn();
      if (!r) return Fail(r.error());
      *text = std::move(*r);
      return Ok();
    });
    if (!st) return Fail(ctx.Done() ? st.error() : bridgeError(op, st.error()));
    return decodeDevices(op, *text, cap);
  }

  std::shared_ptr<AndroidBridge> bridge_;
};

}  // namespace

std::unique_ptr<Client> newAndroidBridgeClient(std::shared_ptr<AndroidBridge> bridge) {
  return std::make_unique<androidBridgeClient>(std::move(bridge));
}

Status bridgeCall(const Context& ctx, std::function<Status()> fn) {
  // A request that is already over starts no thread and never reaches the host.
  if (auto done = ctx.Err()) return Fail(*done);
  auto out = std::make_shared<bridgeOutcome>();
  // The host's code may block past the request: the task is left to finish
  // on its own and its late outcome goes nowhere.
  std::thread([out, fn = std::move(fn)] {
    Status st = Ok();
    // An exception that left the thread's function would end the whole process, so it becomes a
    // failed Status instead.
    try {
      st = fn();
    } catch (const std::exception& e) {
      logging::L().Errorf("bluetooth.bridgeCall: crashed: {}", e.what());
      st = Fail(Errorf("bluetooth: android bridge crashed: {}", e.what()));
    } catch (...) {
      logging::L().Errorf("bluetooth.bridgeCall: crashed");
      st = Fail(Error("bluetooth: android bridge crashed"));
    }
    // Set under the lock, so that the waiter cannot miss the change between testing for an outcome
    // and going to sleep.
    std::lock_guard lock(out->mu);
    out->st = std::move(st);
    out->cv.notify_all();
  }).detach();
  std::unique_lock lock(out->mu);
  out->cv.wait(lock, ctx.Token(), [&] { return out->st.has_value(); });
  // The outcome is looked at before the context: if both arrive together, the finished result
  // wins.
  if (!out->st) return Fail(ctx.Err().value_or(ErrCanceled));
  return *out->st;
}

Error classifyBridgeErr(const Error& err) {
  static const std::pair<std::string_view, const Error*> kCodes[] = {
      {"ACCESS_DENIED", &ErrAccessDenied},   {"UNAVAILABLE", &ErrNotAvailable},
      {"NOT_FOUND", &ErrDeviceNotFound},     {"PAIRING_FAILED", &ErrPairingFailed},
      {"ADAPTER_OFF", &ErrAdapterOff},       {"PERMISSION_REQUIRED", &ErrPermissionRequired},
      {"FORGET_UNSUPPORTED", &ErrForgetUnsupported}};
  std::string_view text = err.message();
  for (const auto& [code, fixed] : kCodes) {
    // The code must be followed by ": ", so a longer word that merely begins with it does not
    // match. "ADAPTER_OFF: radio disabled" becomes the message of ErrAdapterOff followed by ":
    // radio disabled"; a bare code or an unknown one is returned unchanged.
    if (text.size() > code.size() + 1 && text.starts_with(code) && text.substr(code.size(), 2) == ": ") {
      return Errorw(fixed->message() + ": " + std::string(text.substr(code.size() + 2)), {*fixed});
    }
  }
  return err;
}

Result<std::vector<Device>> decodeDevices(std::string_view op, std::string_view json, size_t cap) {
  auto malformed = [op](std::string_view why) {
    return Fail(Errorf("bluetooth: android bridge {} returned malformed device JSON: {}", op, why));
  };
  // Tested before parsing, so that an oversized text costs no parse.
  if (json.size() > kBridgeJSONBytes) return malformed("more than 1 MiB");
  std::vector<Device> out;
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_array()) return malformed("not an array");
    for (const auto& o : doc) {
      if (!o.is_object()) return malformed("an entry is not an object");
      Device d;
      field(o, "address", d.Address);
      field(o, "name", d.Name);
      field(o, "icon", d.Icon);
      field(o, "paired", d.Paired);
      field(o, "trusted", d.Trusted);
      field(o, "connected", d.Connected);
      auto address = NormalizeAddress(d.Address);
      // An entry whose address is missing or unusable is left out alone, whereas one of the wrong
      // shape fails the whole list.
      if (!address) continue;
      d.Address = *address;
      d.Name = cleanDeviceText(d.Name);
      d.Icon = cleanDeviceText(d.Icon);
      out.push_back(std::move(d));
    }
  } catch (const nlohmann::json::exception& e) {
    return malformed(e.what());
  }
  // Sorted before the cut, so a capped list keeps the first devices by name and not the first ones
  // reported.
  sortDevicesByName(out);
  if (cap > 0 && out.size() > cap) out.resize(cap);
  return out;
}

}  // namespace cv::bluetooth
