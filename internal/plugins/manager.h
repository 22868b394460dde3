#pragma once
// What the page layer asks of the plug-in manager: its installed plug-ins,
// their menu entries and navigation amendments, and a reload. The manager
// guards its own lists; implementations are safe from any thread.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/plugins/menu_plugin.h"
#include "internal/uislot/slot.h"

namespace cv::plugins {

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
};

}  // namespace cv::plugins
