#pragma once
// The stored settings of an active plug-in as the page layer reads them where
// a screen takes its configuration from one (the photo cut-out from the AI
// plug-in's image settings). The start hands the plug-in registry's
// (NewInstalledPluginSettings) to PluginServices::PluginSettings. Safe from
// any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {
class Context;
}
namespace cv::db {
class DB;
}

namespace cv::pages {

class ActivePluginSettings {
 public:
  virtual ~ActivePluginSettings() = default;
  // Each global setting of the plug-in, key and stored value, while it is
  // installed and active; none when it is not or the registry cannot say. A
  // failed read of the settings answers none of them.
  virtual std::optional<std::vector<std::pair<std::string, std::string>>> Of(const Context& ctx,
                                                                             std::string_view plugin_id) const = 0;
};

// Over the plug-in registry of the database.
std::shared_ptr<const ActivePluginSettings> NewInstalledPluginSettings(std::shared_ptr<db::DB> db);

}  // namespace cv::pages
