// The D-Bus transport over sdbus-c++: one connection with its own event loop
// thread, so the pairing agent answers the service while a call waits. Every
// call is asynchronous and waited for here, so the end of the request ends
// the wait at once. The connection itself is made in a task of its own: the
// library's handshake waits for the bus daemon's answer for as long as its own
// limit (a minute and a half), and knows nothing of the request.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "internal/bluetooth/bluetooth_internal.h"

namespace cv::bluetooth {

namespace {

constexpr char kService[] = "org.bluez";
constexpr char kAgentIface[] = "org.bluez.Agent1";

Error fromSdbus(const sdbus::Error& e) { return dbusError(e.getName(), e.getMessage()); }

Value fromVariant(const sdbus::Variant& v) {
  try {
    if (v.containsValueOfType<std::string>()) return v.get<std::string>();
    if (v.containsValueOfType<bool>()) return v.get<bool>();
    if (v.containsValueOfType<sdbus::ObjectPath>()) return ObjectPath{v.get<sdbus::ObjectPath>()};
  } catch (const std::exception&) {
  }
  return std::monostate{};
}

void append(sdbus::Message& m, const Value& v) {
  std::visit([&m](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, ObjectPath>) m << sdbus::ObjectPath(x.path);
    else if constexpr (!std::is_same_v<T, std::monostate>) m << x;
  }, v);
}

sdbus::Variant toVariant(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return sdbus::Variant(*s);
  if (const auto* b = std::get_if<bool>(&v)) return sdbus::Variant(*b);
  if (const auto* o = std::get_if<ObjectPath>(&v)) return sdbus::Variant(sdbus::ObjectPath(o->path));
  return sdbus::Variant();
}

// One call's outcome, written by the event loop thread.
struct outcome {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::optional<sdbus::MethodReply> reply;
  std::optional<Error> err;
};

// The connection being made; a dial given up on leaves it to its task, which
// drops what it made.
struct dialing {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false, abandoned = false;
  std::unique_ptr<sdbus::IConnection> conn;
  std::optional<Error> err;
};

class dbusBus final : public bus {
 public:
  explicit dbusBus(std::shared_ptr<dialing> dial) : dial_(std::move(dial)) {}
  ~dbusBus() override { Close().Ignore("a destructor has no one to tell; what it holds is let go with it"); }

  Result<Objects> ManagedObjects(const Context& ctx) override {
    auto reply = call(ctx, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {});
    if (!reply) return Fail(reply.error());
    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> raw;
    try {
      *reply >> raw;
    } catch (const std::exception& e) {
      return Fail(Errorf("read managed objects: {}", e.what()));
    }
    Objects out;
    for (const auto& [path, ifaces] : raw) {
      auto& o = out[path];
      for (const auto& [name, props] : ifaces) {
        auto& p = o[name];
        for (const auto& [prop, v] : props) p[prop] = fromVariant(v);
      }
    }
    return out;
  }

  Status Call(const Context& ctx, std::string_view path, std::string_view method, std::vector<Value> args) override {
    auto dot = method.rfind('.');
    if (dot == std::string_view::npos) return Fail(Errorf("bad method name {}", method));
    auto reply = call(ctx, path, method.substr(0, dot), method.substr(dot + 1), args);
    if (!reply) return Fail(reply.error());
    return Ok();
  }

  Status SetProperty(const Context& ctx, std::string_view path, std::string_view iface, std::string_view property,
                     Value value) override {
    auto reply = call(ctx, path, "org.freedesktop.DBus.Properties", "Set",
                      {std::string(iface), std::string(property)}, toVariant(value));
    if (!reply) return Fail(reply.error());
    return Ok();
  }

  Status ExportAgent(std::shared_ptr<const agent> a, std::string_view path) override {
    if (!conn_) return Fail(Error("bus not connected"));
    try {
      auto obj = sdbus::createObject(*conn_, std::string(path));
      // Every method answers from the agent's rule; a device, where there is
      // one, is the call's first argument.
      struct method {
        const char* name;
        const char* in;
      };
      for (auto [name, in] : {method{"Release", ""}, method{"RequestPinCode", "o"}, method{"DisplayPinCode", "os"},
                              method{"RequestPasskey", "o"}, method{"DisplayPasskey", "ouq"},
                              method{"RequestConfirmation", "ou"}, method{"RequestAuthorization", "o"},
                              method{"AuthorizeService", "os"}, method{"Cancel", ""}}) {
        std::string out = std::string_view(name) == "RequestPinCode" ? "s" : std::string_view(name) == "RequestPasskey" ? "u" : "";
        obj->registerMethod(kAgentIface, name, in, out, [a, name = std::string(name), has_device = *in == 'o'](sdbus::MethodCall msg) {
          sdbus::ObjectPath device;
          if (has_device) msg >> device;
          std::string refusal = a->Answer(name, device);
          if (refusal.empty()) {
            msg.createReply().send();
          } else {
            msg.createErrorReply(sdbus::Error(refusal)).send();
          }
        });
      }
      obj->finishRegistration();
      agent_ = std::move(obj);
    } catch (const sdbus::Error& e) {
      return Fail(fromSdbus(e));
    }
    return Ok();
  }

  Status Close() override {
    if (dial_) {
      std::lock_guard lock(dial_->mu);
      dial_->abandoned = true;
    }
    dial_.reset();
    if (!conn_) return Ok();
    try {
      conn_->leaveEventLoop();
    } catch (const std::exception&) {
    }
    agent_.reset();
    proxies_.clear();
    conn_.reset();
    return Ok();
  }

 private:
  // Waits for the connection as long as ctx allows; a dial still under way
  // when ctx ends may be waited for again by the next call.
  Status connected(const Context& ctx) {
    if (conn_) return Ok();
    if (!dial_) return Fail(Error("bus closed"));
    std::unique_lock lock(dial_->mu);
    dial_->cv.wait(lock, ctx.Token(), [&] { return dial_->done; });
    if (!dial_->done) return Fail(ctx.Err().value_or(ErrCanceled));
    if (dial_->err) return Fail(*dial_->err);
    conn_ = std::move(dial_->conn);
    lock.unlock();
    dial_.reset();
    conn_->enterEventLoopAsync();
    return Ok();
  }

  sdbus::IProxy& proxy(const std::string& path) {
    auto& p = proxies_[path];
    if (!p) p = sdbus::createProxy(*conn_, kService, path);
    return *p;
  }

  Result<sdbus::MethodReply> call(const Context& ctx, std::string_view path, std::string_view iface,
                                  std::string_view member, const std::vector<Value>& args,
                                  std::optional<sdbus::Variant> variant = std::nullopt) {
    if (auto done = ctx.Err()) return Fail(*done);
    if (auto st = connected(ctx); !st) return Fail(st.error());
    auto state = std::make_shared<outcome>();
    sdbus::PendingAsyncCall pending;
    try {
      auto& p = proxy(std::string(path));
      auto msg = p.createMethodCall(std::string(iface), std::string(member));
      for (const auto& v : args) append(msg, v);
      if (variant) msg << *variant;
      uint64_t timeout_us = 0;  // the bus's own default
      if (auto left = ctx.Remaining()) {
        timeout_us = std::max<uint64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(*left).count());
      }
      pending = p.callMethod(msg, [state](sdbus::MethodReply& reply, const sdbus::Error* e) {
        std::lock_guard lock(state->mu);
        if (e) {
          state->err = fromSdbus(*e);
        } else {
          state->reply = reply;
        }
        state->done = true;
        state->cv.notify_all();
      }, timeout_us);
    } catch (const sdbus::Error& e) {
      return Fail(fromSdbus(e));
    }
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, ctx.Token(), [&] { return state->done; });
    if (!state->done) {
      lock.unlock();
      pending.cancel();
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
    if (state->err) return Fail(*state->err);
    return std::move(*state->reply);
  }

  std::shared_ptr<dialing> dial_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::unique_ptr<sdbus::IObject> agent_;
};

}  // namespace

Result<std::unique_ptr<bus>> dialBus(const std::string& address) {
  auto dial = std::make_shared<dialing>();
  std::thread([dial, address] {
    std::unique_ptr<sdbus::IConnection> conn;
    std::optional<Error> err;
    try {
      conn = address.empty() ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnectionWithAddress(address);
    } catch (const sdbus::Error& e) {
      err = Errorw(ErrNotAvailable.message() + ": " + e.getMessage(), {ErrNotAvailable});
    }
    std::unique_lock lock(dial->mu);
    if (dial->abandoned) {
      lock.unlock();
      return;  // conn closes here, on this task
    }
    dial->conn = std::move(conn);
    dial->err = std::move(err);
    dial->done = true;
    dial->cv.notify_all();
  }).detach();
  return std::unique_ptr<bus>(std::make_unique<dbusBus>(std::move(dial)));
}

}  // namespace cv::bluetooth
