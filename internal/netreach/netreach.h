#pragma once
// Whether an endpoint can be reached, without making anyone wait. A Monitor
// caches the outcome of a light HTTP probe of one endpoint and refreshes it in
// the background when it grows stale; a Set keeps a bounded number of monitors
// by URL. Reading never blocks on the network. Monitors and sets are safe for
// any number of threads.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/netaccess/http.h"

namespace cv::netreach {

enum class State : int {
  kUnknown = 0,  // never probed, stale when a fresh answer was asked for, disabled, or demo mode
  kUp = 1,
  kDown = 2,
};

// None for unknown, true for up, false for down (null, true or false in JSON).
std::optional<bool> Reachable(State s);

struct MonitorOptions {
  Context Ctx;                               // parent of every probe; never ends by default
  std::optional<netaccess::Client> Client;   // default: the guarded default transport, no overall limit
  std::function<Time()> Now;                 // default: the system clock
  std::chrono::nanoseconds Timeout{};        // of one probe; 5 s when zero or less
  std::chrono::nanoseconds TTL{};            // how long an outcome stays fresh; 60 s when zero or less
  std::string Path;                          // probe path; "/healthz" when empty
  bool DownOnly = false;                     // down only when the network itself fails
  bool allowLoopback = false;                // tests only: probe loopback endpoints too
  // How a probe runs: on a thread of its own, detached, when empty. Tests
  // run it in the reading thread, so that what a read starts has happened
  // when it returns.
  std::function<void(std::function<void()>)> Run;
};

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // The cached state; starts a background probe when it is stale.
  State Status() { return read(false); }
  // Like Status, but unknown while the cached state is stale.
  State Fresh() { return read(true); }
  // Empty when the monitor is disabled.
  const std::string& probe_url() const { return probeURL_; }

 private:
  friend std::shared_ptr<Monitor> New(std::string_view endpoint, MonitorOptions opts);
  Monitor() = default;
  State read(bool fresh);
  State probe() const;

  std::string probeURL_;
  Context ctx_;
  std::optional<netaccess::Client> client_;
  std::function<Time()> now_;
  std::function<void(std::function<void()>)> run_;
  std::chrono::nanoseconds timeout_{};
  std::chrono::nanoseconds ttl_{};
  bool downOnly_ = false;

  std::mutex mu_;
  State state_ = State::kUnknown;
  Time checked_{};
  bool inFlight_ = false;
};

// A monitor of the endpoint: probes scheme://host[:port] plus the probe path.
// An endpoint that is not http(s), has no host or is on loopback gives a
// disabled monitor, which always reads unknown.
std::shared_ptr<Monitor> New(std::string_view endpoint, MonitorOptions opts = {});

struct SetOptions {
  Context Ctx;
  std::optional<netaccess::Client> Client;
  std::function<Time()> Now;
  std::chrono::nanoseconds Timeout{};
  std::chrono::nanoseconds TTL{};
  std::string Path;
  int Max = 0;  // the most monitors the set creates; 16 when zero or less
  bool DownOnly = false;
  bool allowLoopback = false;
};

class Set {
 public:
  explicit Set(SetOptions opts);
  // The set's monitor for exactly this URL text, made on first use while fewer
  // than Max exist; none once the set is full. Monitors are never removed.
  std::shared_ptr<Monitor> For(std::string_view url);
  // Asks every monitor for its status, which re-probes the stale ones.
  void Refresh();
  // Refreshes once per period, the first one period after the start, until the
  // context ends. Returns at once for a period of zero or less.
  void RunRefresh(const Context& ctx, std::chrono::nanoseconds period);

 private:
  SetOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Monitor>, std::less<>> mons_;
};

}  // namespace cv::netreach
