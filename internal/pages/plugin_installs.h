#pragma once
// What the page layer asks of the plug-in management: the updates the
// catalogue offers, an update applied, a marketplace listing installed, and an
// additional till's pass over its main till's plug-in set. The plug-in
// management screens implement it (pluginmgmt::NewPluginInstalls); the start
// makes the one object of the process and hands it to PluginServices::Plugins, so the
// shell's reload and update scheduler, the settings screens' base plug-ins and
// the replication's pull reach it without depending on those screens. Safe
// from any thread.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::plugins::manifest {
struct Manifest;
}
namespace cv::syncstore {
struct PluginSyncRow;
}

namespace cv::pages {

// What one marketplace install came to: the installed plug-in's id, or the
// failure's message key ("plugins.install.error.*") and text.
struct MarketInstallOutcome {
  bool ok = false;
  std::string plugin_id, message_key, message;
  std::optional<Error> err;  // the installer's own error, testable by identity
  bool runs_in_cloud = false;  // refused: the plug-in runs in the cloud, not on a till
};
// The caller's check of a downloaded, verified package before anything of it
// is written; an error aborts the install. A per-call argument, not a hook:
// each caller brings its own check (the tax plug-in's, or none).
using MarketPreInstall =
    std::function<Status(const Context&, const plugins::manifest::Manifest&, const std::string& folder)>;

// One update the update checker found.
struct PendingUpdate {
  std::string PluginID;
  std::string CanonicalType;  // "language" for a language pack
  std::string InstalledVersion, AvailableVersion;
};

class PluginInstalls {
 public:
  virtual ~PluginInstalls() = default;
  // False when the till had no marketplace catalogue at start: there are no
  // updates to look for, and the pending-update status is left as it is.
  virtual bool ChecksUpdates() const = 0;
  // The installed plug-ins the catalogue has a newer version of.
  virtual Result<std::vector<PendingUpdate>> PendingUpdates(const Context& ctx) = 0;
  // Updates an installed plug-in to the catalogue's version (the installer's
  // snapshot and install); nothing newly asked is granted without a person.
  virtual Status ApplyUpdate(const Context& ctx, std::string_view plugin_id) = 0;
  // Installs a marketplace listing at that version as the install route does,
  // without the merchant-terms question (base plug-ins, the main till's set).
  virtual MarketInstallOutcome Install(const Context& ctx, std::string_view listing_id, std::string_view version,
                                       const MarketPreInstall& pre) = 0;
  // An additional till's pass over its main till's plug-in set: true once
  // this till runs that set as given.
  virtual bool FollowPluginSet(const Context& ctx, std::span<const syncstore::PluginSyncRow> rows) = 0;
};

}  // namespace cv::pages
