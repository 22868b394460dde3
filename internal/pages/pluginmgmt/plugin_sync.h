#pragma once
// An additional till runs its main till's marketplace plug-ins at the same
// versions, on or off alike: each pull hands the main till's set to a pass
// that installs what is missing or at another version, re-fetches broken
// ones with a back-off, switches plug-ins as the main till has them and
// uninstalls what it dropped. A failing listing is one open problem until it
// follows again.

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "internal/base/context.h"

namespace cv::syncstore {
struct PluginSyncRow;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
}

namespace cv::pages::pluginmgmt {

class PluginSetFollower {
 public:
  PluginSetFollower(const Deps& deps, const PluginServices& plugins) : deps_(deps), plugins_(plugins) {}

  // One pass; true when nothing is left to do, so the set may be recorded.
  bool convergePluginSet(const Context& ctx, std::span<const syncstore::PluginSyncRow> rows);
  // The on/off step: (converged, changed). Switch-offs go first.
  std::pair<bool, bool> followMarketplaceState(const Context& ctx, std::span<const syncstore::PluginSyncRow> rows);
  // A broken listing is re-fetched on 5 passes in a row, then once every 10;
  // another target version starts the count again.
  bool shouldRefetchBroken(const std::string& listing, const std::string& version);
  void clearBrokenRefetch(const std::string& listing);

 private:
  struct BrokenRefetchState {
    std::string Version;
    int Attempts = 0, TicksSkipped = 0;
  };
  const Deps& deps_;
  const PluginServices& plugins_;
  std::mutex mu_;  // broken_, reached from the pull and from tests
  std::map<std::string, BrokenRefetchState> broken_;
};

// Logs text as the problem under key, or at INFO while that problem is open.
void warnPluginSyncOnce(const std::string& key, const std::string& text);
// Resolves the listing's broken and install problems.
void resolvePluginSyncListing(const std::string& listing);

}  // namespace cv::pages::pluginmgmt
