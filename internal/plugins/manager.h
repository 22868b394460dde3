#pragma once
// What the page layer asks of the plug-in manager: its installed plug-ins,
// their menu entries and navigation amendments, and a reload. The manager
// guards its own lists; implementations are safe from any thread.

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/plugins/menu_plugin.h"
#include "internal/uislot/slot.h"

namespace cv::config {
struct PluginLocales;
}

namespace cv::plugins {

// Receives the plug-ins' translations: first-party fresh, first-party stale
// and every other plug-in's texts.
using Localizer = std::function<void(const config::PluginLocales&)>;

struct InstalledPlugin {
  std::string ID;
  std::string Name;
  std::string Version;
  bool IsActive = false;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::vector<InstalledPlugin> Installed() const = 0;
  // In the manager's own order.
  virtual std::vector<MenuPlugin> MenuPlugins() const = 0;
  virtual std::vector<uislot::Amendment> LayoutAmendments() const = 0;
  // Re-reads the installed plug-ins; the lists above follow.
  virtual Status Reload(const Context& ctx) = 0;
  // Keeps the localizer and hands it the plug-ins' texts at once and after
  // every reload.
  virtual void SetLocalizer(Localizer) {}
};

}  // namespace cv::plugins
