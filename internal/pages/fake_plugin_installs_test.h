#pragma once
// Stand-ins for the plug-in management a test of another screen gives its
// Deps: each operation is the test's own function, and one left unset
// answers as a till without that part would (no updates to look for, the
// install refused, the set not followed, the decline not recorded).

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/pages/deps.h"
#include "internal/pages/plugin_installs.h"
#include "internal/pages/tax_chip.h"

namespace cv::pages::testing {

struct FakePluginInstalls final : PluginInstalls {
  std::function<Result<std::vector<PendingUpdate>>(const Context&)> pending;
  std::function<Status(const Context&, std::string_view)> apply;
  std::function<MarketInstallOutcome(const Context&, std::string_view, std::string_view, const MarketPreInstall&)> install;
  std::function<bool(const Context&, std::span<const syncstore::PluginSyncRow>)> follow;

  bool ChecksUpdates() const override { return static_cast<bool>(pending); }
  Result<std::vector<PendingUpdate>> PendingUpdates(const Context& ctx) override {
    return pending ? pending(ctx) : std::vector<PendingUpdate>{};
  }
  Status ApplyUpdate(const Context& ctx, std::string_view id) override {
    return apply ? apply(ctx, id) : Fail(Error("no updates on this till"));
  }
  MarketInstallOutcome Install(const Context& ctx, std::string_view listing, std::string_view version,
                               const MarketPreInstall& pre) override {
    return install ? install(ctx, listing, version, pre) : MarketInstallOutcome{.message = "installer not available"};
  }
  bool FollowPluginSet(const Context& ctx, std::span<const syncstore::PluginSyncRow> rows) override {
    return follow && follow(ctx, rows);
  }
};

// The deps' stand-in, made and handed to them on first use.
inline FakePluginInstalls& FakeInstallsOf(Deps& deps) {
  auto fake = std::dynamic_pointer_cast<FakePluginInstalls>(deps.Plugins);
  if (!fake) {
    fake = std::make_shared<FakePluginInstalls>();
    deps.Plugins = fake;
  }
  return *fake;
}

struct FakeTaxDecline final : TaxAutoInstallDecline {
  std::function<void(const Context&, std::string_view)> decline;
  void Decline(const Context& ctx, std::string_view plugin_id) const override {
    if (decline) decline(ctx, plugin_id);
  }
};

}  // namespace cv::pages::testing
