#pragma once
// The till server's one HTTP front: starts the upkeep tasks, binds the
// configured address (or a nearby free port), serves TLS with the till's LAN
// identity and plain HTTP on that one port, and serves until the process
// context ends; a shutdown task then gives the requests in flight 5 seconds.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "platform/http/response.h"

namespace cv::config {
struct Config;
}
namespace cv::db {
class DB;
}
namespace cv::tasks {
class Group;
}

namespace cv::server {

// What the plug-in revocation check needs of the running plug-ins; either may
// be empty.
struct PluginHooks {
  std::function<Status(const Context&, std::string_view id)> stop_plugin;  // a native plug-in's process
  std::function<Status(const Context&)> reload;                            // the plug-in manager
};

// Work run once on a thread of each of the first `loops` event loops after
// the loops start and before the port is bound, waited for until `until`:
// the first connections after a start, which go to those loops, then find
// their thread's caches and heap warm. Empty: none.
struct LoopWarmUp {
  std::function<void()> run;
  std::chrono::steady_clock::time_point until;
  size_t loops = 0;
};

// Runs the server; returns once serving has ended: Ok after the orderly
// shutdown, the bind error, or the error serving stopped with. Every task it
// starts (the shutdown task included) joins wg, so the caller closes the
// database only after waiting for wg. db may be null (no upkeep then).
Status Start(const Context& ctx, const config::Config& cfg, http::Handler handler, std::shared_ptr<db::DB> db,
             tasks::Group& wg, PluginHooks plugin_hooks = {}, LoopWarmUp warm_up = {});

}  // namespace cv::server
