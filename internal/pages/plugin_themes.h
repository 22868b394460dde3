#pragma once
// The theme entries of the active plug-ins as the shell's theme list sees
// them: the start hands the plug-in store's (NewInstalledPluginThemes) to
// Deps::PluginThemes, which the theme list, the theme picker's check and the
// "/themes/" route read (themes.h). Safe from any thread.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::db {
class DB;
}

namespace cv::pages {

// A theme entry of an active plug-in, as the plug-in store lists it.
struct PluginThemeRow {
  std::string PluginID;
  std::string PluginVersion;
  std::string EntryKey;
  std::string Label;
  std::string ConfigJSON;  // the entry's "config": {"css": "<path inside the plug-in's folder>"}
};

class PluginThemeSource {
 public:
  virtual ~PluginThemeSource() = default;
  // The live "theme" entries of the active plug-ins in the store's order.
  virtual Result<std::vector<PluginThemeRow>> List(const Context& ctx) const = 0;
};

// Over the plug-in registry in db (pluginreg::PluginEntryViewsRepo::ListThemeEntries).
std::shared_ptr<const PluginThemeSource> NewInstalledPluginThemes(std::shared_ptr<db::DB> db);

}  // namespace cv::pages
