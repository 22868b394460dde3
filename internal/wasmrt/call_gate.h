#pragma once
// Bounds how many plug-in instances run at once, per plug-in and in all. The
// last slot of each plug-in and the last slot overall are kept for calls on
// the sale path (asks, fiscal signing, payment steps), so background work
// can never starve a sale. Waiting calls get their slots in the order they
// came, among those a freed slot can take, so under load no caller waits
// behind a stream of later ones. Thread-safe.

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::wasmrt {

// Asks (other than screens, exports and imports), fiscal signing and
// payment steps.
bool IsSalePathEvent(std::string_view type);

class CallGate {
 public:
  CallGate(int per_plugin, int global) : per_cap_(per_plugin), global_cap_(global) {}

  // Frees the slot once, however often it is called.
  class Release {
   public:
    Release() = default;
    Release(CallGate* gate, std::string plugin) : gate_(gate), plugin_(std::move(plugin)) {}
    Release(Release&& o) noexcept : gate_(o.gate_), plugin_(std::move(o.plugin_)) { o.gate_ = nullptr; }
    Release& operator=(Release&& o) noexcept;
    ~Release() { (*this)(); }
    void operator()();

   private:
    CallGate* gate_ = nullptr;
    std::string plugin_;
  };

  // Waits for a slot until ctx ends (its error comes back unchanged).
  Result<Release> Acquire(const Context& ctx, const std::string& plugin, bool sale_path);

  int Total() const;
  int Held(const std::string& plugin) const;
  // Callers waiting in Acquire now.
  int Waiting() const;

 private:
  struct waiter {
    std::string plugin;
    bool sale_path = false;
    bool granted = false;
    std::condition_variable_any wake;
  };

  void release(const std::string& plugin);
  // Whether a call of plugin could take a slot now (mu_ held).
  bool fits(const std::string& plugin, bool sale_path) const;
  void take(const std::string& plugin);
  // Hands free slots to the waiters, first come first served (mu_ held).
  void grant();

  const int per_cap_, global_cap_;
  mutable std::mutex mu_;
  int total_ = 0;
  std::map<std::string, int> per_plugin_;
  std::list<waiter*> waiting_;
};

}  // namespace cv::wasmrt
