// The client of the system's Bluetooth service over its D-Bus object tree.
#include <algorithm>

#include "internal/bluetooth/bluetooth_internal.h"

namespace cv::bluetooth {

namespace {

// Turns the client's operations into calls on the Bluetooth service's D-Bus objects. Each
// operation first reads the whole object tree afresh and looks up its adapter or device there, so
// nothing found in one request is reused in the next. Scan and Pair change state in the service,
// discovery and a registered agent, and undo it under a context of their own, so that an ended
// request cannot prevent the cleanup. Errors from the bus are mapped to the fixed errors, but once
// the request's context has ended, that end is reported instead.
constexpr std::string_view kAdapter = "org.bluez.Adapter1";
constexpr std::string_view kDevice = "org.bluez.Device1";
// An object path, unlike the two interface names above; the agent manager's calls are sent to it.
constexpr std::string_view kAgentManager = "/org/bluez";

// Properties are read leniently: missing or of another type reads as empty.
std::string stringProp(const Properties& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return {};
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}
// Absent and false look the same to callers, so an adapter that does not report "Powered" is
// switched on like one that is off.
bool boolProp(const Properties& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return false;
  const auto* b = std::get_if<bool>(&it->second);
  return b && *b;
}
std::string objectPathProp(const Properties& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return {};
  const auto* o = std::get_if<ObjectPath>(&it->second);
  return o ? o->path : std::string();
}

// The result points into the given map and is valid only while that map lives; null means the
// object lacks the interface.
const Properties* iface(const std::map<std::string, Properties>& ifaces, std::string_view name) {
  auto it = ifaces.find(std::string(name));
  return it == ifaces.end() ? nullptr : &it->second;
}

Result<std::string> adapterPath(const Objects& objects) {
  // The map is ordered by path, so hci0 comes before hci1.
  for (const auto& [path, ifaces] : objects) {
    if (iface(ifaces, kAdapter)) return path;
  }
  return Fail(Errorw(ErrNotAvailable.message() + ": no Bluetooth adapter", {ErrNotAvailable}));
}

// Returns paired and unpaired devices alike, sorted; ListDevices and Scan each remove the half
// they do not want.
std::vector<Device> devices(const Objects& objects) {
  std::vector<Device> out;
  for (const auto& [path, ifaces] : objects) {
    const Properties* p = iface(ifaces, kDevice);
    if (!p) continue;
    auto address = NormalizeAddress(stringProp(*p, "Address"));
    // Without a valid address a device could not be named in a later Pair or Forget, so it is left
    // out.
    if (!address) continue;
    std::string name = stringProp(*p, "Alias");
    if (name.empty()) name = stringProp(*p, "Name");
    out.push_back({.Address = *address,
                   .Name = cleanDeviceText(name),
                   .Icon = cleanDeviceText(stringProp(*p, "Icon")),
                   .Paired = boolProp(*p, "Paired"),
                   .Trusted = boolProp(*p, "Trusted"),
                   .Connected = boolProp(*p, "Connected")});
  }
  sortDevicesByName(out);
  return out;
}

// props points into the Objects it was found in, so the caller must keep that tree alive for as
// long as it uses this; path is a copy.
struct foundDevice {
  std::string path;
  const Properties* props = nullptr;
};

// A malformed address gets the same error as an unknown one. Both sides are normalised, so case
// and outer blanks do not matter.
Result<foundDevice> findDevice(const Objects& objects, std::string_view address) {
  auto want = NormalizeAddress(address);
  if (!want) return Fail(ErrDeviceNotFound);
  for (const auto& [path, ifaces] : objects) {
    const Properties* p = iface(ifaces, kDevice);
    // want holds a value here, so a device whose own address is invalid normalises to nothing and
    // cannot match.
    if (p && NormalizeAddress(stringProp(*p, "Address")) == want) return foundDevice{path, p};
  }
  return Fail(ErrDeviceNotFound);
}

// A failure after the request ended is the request's end, not the bus's.
Error failure(const Context& ctx, const Error& err) {
  if (auto done = ctx.Err()) return *done;
  return classify(err);
}

class bluezClient final : public Client {
 public:
  explicit bluezClient(std::unique_ptr<bus> b) : bus_(std::move(b)) {}
  ~bluezClient() override { Close().Ignore("a destructor has no one to tell; what it holds is let go with it"); }

  Status Close() override {
    if (!bus_) return Ok();
    auto st = bus_->Close();
    // Dropped even when closing failed. From then on objects() refuses every operation, and a
    // second Close, such as the destructor's, does nothing.
    bus_.reset();
    return st;
  }

  Result<std::vector<Device>> ListDevices(const Context& ctx) override {
    auto objs = objects(ctx);
    if (!objs) return Fail(objs.error());
    // The path is not used; the check makes a machine without an adapter an error instead of an
    // empty list.
    if (auto adapter = adapterPath(*objs); !adapter) return Fail(adapter.error());
    auto all = devices(*objs);
    std::erase_if(all, [](const Device& d) { return !d.Paired; });
    return all;
  }

  Result<std::vector<Device>> Scan(const Context& ctx, std::chrono::milliseconds duration) override {
    auto objs = objects(ctx);
    if (!objs) return Fail(objs.error());
    auto adapter = adapterPath(*objs);
    if (!adapter) return Fail(adapter.error());
    // Neither the lookup nor the pointer can fail, because adapterPath took this path from the
    // same tree after finding the interface there.
    if (!boolProp(*iface(objs->at(*adapter), kAdapter), "Powered")) {
      if (auto st = bus_->SetProperty(ctx, *adapter, kAdapter, "Powered", true); !st) return Fail(failure(ctx, st.error()));
    }
    // A refused start returns before the stop below, since this request then has no discovery to
    // end.
    if (auto st = bus_->Call(ctx, *adapter, "org.bluez.Adapter1.StartDiscovery", {}); !st) {
      return Fail(failure(ctx, st.error()));
    }
    (void)ctx.SleepFor(duration);  // the end of the request ends the wait early
    // Discovery is stopped whatever became of the request.
    auto [stop_ctx, cancel] = WithTimeout(Context{}, kCleanupLimit);
    // Uses a fresh context with a three-second limit. Under the request's own context a cancelled
    // scan could not send the stop, and discovery would go on.
    auto stopped = bus_->Call(stop_ctx, *adapter, "org.bluez.Adapter1.StopDiscovery", {});
    cancel();
    // The request's end outranks a failed stop. Past this line it is known not to have ended, so
    // classifying the stop error directly is enough.
    if (auto done = ctx.Err()) return Fail(*done);
    if (!stopped) return Fail(classify(stopped.error()));
    // The tree read at the start predates discovery, so newly found devices appear only in a
    // second reading.
    auto after = objects(ctx);
    if (!after) return Fail(after.error());
    auto found = devices(*after);
    std::erase_if(found, [](const Device& d) { return d.Paired; });
    // The list is already sorted with unnamed devices last, so those are the first to be cut.
    if (found.size() > kScanCap) found.resize(kScanCap);
    return found;
  }

  Status Pair(const Context& ctx, std::string_view address) override {
    auto objs = objects(ctx);
    if (!objs) return Fail(objs.error());
    auto dev = findDevice(*objs, address);
    if (!dev) return Fail(dev.error());
    // Exported before it is registered, because the service may call the agent as soon as it knows
    // its path. The device is looked up even earlier, so an unknown address leaves no agent
    // behind.
    if (auto st = bus_->ExportAgent(std::make_shared<const agent>(dev->path), kAgentPath); !st) {
      return Fail(Wrap(st.error(), "export pairing agent"));
    }
    const Value agent_path = ObjectPath{std::string(kAgentPath)};
    // A failure here returns without unregistering, as nothing was registered.
    if (auto st = bus_->Call(ctx, kAgentManager, "org.bluez.AgentManager1.RegisterAgent",
                             {agent_path, std::string("NoInputNoOutput")});
        !st) {
      return Fail(failure(ctx, st.error()));
    }
    auto st = pairRegistered(ctx, *dev, agent_path);
    // The agent leaves the service in every case, also after an ended request.
    auto [done_ctx, cancel] = WithTimeout(Context{}, kCleanupLimit);
    bus_->Call(done_ctx, kAgentManager, "org.bluez.AgentManager1.UnregisterAgent", {agent_path})
        .Ignore("the pairing's own outcome is the answer; the service drops an agent whose bus connection closes");
    cancel();
    return st;
  }

  Status Forget(const Context& ctx, std::string_view address) override {
    auto objs = objects(ctx);
    if (!objs) return Fail(objs.error());
    auto dev = findDevice(*objs, address);
    if (!dev) return Fail(dev.error());
    std::string adapter = objectPathProp(*dev->props, "Adapter");
    // Falls back to the parent in the object path: "/org/bluez/hci1/dev_02" gives
    // "/org/bluez/hci1".
    if (adapter.empty()) adapter = dev->path.substr(0, dev->path.rfind('/'));
    if (auto st = bus_->Call(ctx, adapter, "org.bluez.Adapter1.RemoveDevice", {ObjectPath{dev->path}}); !st) {
      return Fail(failure(ctx, st.error()));
    }
    return Ok();
  }

 private:
  Result<Objects> objects(const Context& ctx) {
    if (!bus_) return Fail(Error("bluetooth: client closed"));
    auto objs = bus_->ManagedObjects(ctx);
    if (!objs) return Fail(failure(ctx, objs.error()));
    return objs;
  }

  // The steps that need a registered agent. They are kept apart from Pair so that each early
  // return here still passes through its unregistering.
  Status pairRegistered(const Context& ctx, const foundDevice& dev, const Value& agent_path) {
    if (auto st = bus_->Call(ctx, kAgentManager, "org.bluez.AgentManager1.RequestDefaultAgent", {agent_path}); !st) {
      return Fail(failure(ctx, st.error()));
    }
    if (!boolProp(*dev.props, "Paired")) {
      // "AlreadyExists" means the pairing is there already, which is what was asked for, so the
      // steps go on to trusting the device.
      if (auto st = bus_->Call(ctx, dev.path, "org.bluez.Device1.Pair", {}); !st && !isBluezError(st.error(), "AlreadyExists")) {
        return Fail(failure(ctx, st.error()));
      }
    }
    if (auto st = bus_->SetProperty(ctx, dev.path, kDevice, "Trusted", true); !st) return Fail(failure(ctx, st.error()));
    // A device out of reach now reconnects on its own later.
    bus_->Call(ctx, dev.path, "org.bluez.Device1.Connect", {})
        .Ignore("a device out of reach reconnects on its own later");
    return Ok();
  }

  std::unique_ptr<bus> bus_;
};

}  // namespace

std::unique_ptr<Client> newClient(std::unique_ptr<bus> b) { return std::make_unique<bluezClient>(std::move(b)); }

}  // namespace cv::bluetooth
