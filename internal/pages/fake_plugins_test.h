#pragma once
// A plug-in manager whose lists a test sets, and whose reload can be made to fail.

#include <atomic>

#include "internal/plugins/manager.h"

namespace cv::pages::testing {

class FakePlugins final : public plugins::Manager {
 public:
  std::vector<plugins::InstalledPlugin> installed;
  std::vector<plugins::MenuPlugin> menu;
  std::vector<uislot::Amendment> amendments;
  std::optional<Error> reload_error;
  std::atomic<int> reloads{0};

  std::vector<plugins::InstalledPlugin> Installed() const override { return installed; }
  std::vector<plugins::MenuPlugin> MenuPlugins() const override { return menu; }
  std::vector<uislot::Amendment> LayoutAmendments() const override { return amendments; }
  Status Reload(const Context&) override {
    ++reloads;
    if (reload_error) return Fail(*reload_error);
    return Ok();
  }
};

}  // namespace cv::pages::testing
