#pragma once
// Stand-ins for what the start hands Deps and its records (the plug-in management, the
// tax plug-in's decline, the till links, the route index, the export
// plug-ins) that a test of
// another screen gives its own: each operation is the test's own function,
// and one left unset answers as a till without that part would (no updates
// to look for, the install refused, the set not followed, the decline not
// recorded, nothing announced, no linked main till, the main till in reach,
// no export entry and no answer).

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/pages/deps.h"
#include "internal/pages/export_plugins.h"
#include "internal/pages/plugin_installs.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/route_index.h"
#include "internal/pages/tax_chip.h"
#include "internal/pages/till_links.h"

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

// The plug-in services' stand-in, made and handed to them on first use.
inline FakePluginInstalls& FakeInstallsOf(PluginServices& plugins) {
  auto fake = std::dynamic_pointer_cast<FakePluginInstalls>(plugins.Plugins);
  if (!fake) {
    fake = std::make_shared<FakePluginInstalls>();
    plugins.Plugins = fake;
  }
  return *fake;
}

struct FakeTaxDecline final : TaxAutoInstallDecline {
  std::function<void(const Context&, std::string_view)> decline;
  void Decline(const Context& ctx, std::string_view plugin_id) const override {
    if (decline) decline(ctx, plugin_id);
  }
};

struct FakeTillLinks final : TillLinks {
  std::function<void(std::span<const std::string>)> announce;
  std::function<std::string()> main_version;
  std::function<bool(const Context&)> unreachable;
  void Announce(std::span<const std::string> tables) const override {
    if (announce) announce(tables);
  }
  std::string LinkedMainVersion() const override { return main_version ? main_version() : std::string(); }
  bool MainTillUnreachable(const Context& ctx) const override { return unreachable && unreachable(ctx); }
};

// The deps' stand-in, made and handed to them on first use.
inline FakeTillLinks& FakeLinksOf(Deps& deps) {
  auto fake = std::const_pointer_cast<FakeTillLinks>(std::dynamic_pointer_cast<const FakeTillLinks>(deps.Links));
  if (!fake) {
    fake = std::make_shared<FakeTillLinks>();
    deps.Links = fake;
  }
  return *fake;
}

// Serves the hrefs the test's function says it does.
struct FakeRoutes final : RouteIndex {
  explicit FakeRoutes(std::function<bool(std::string_view)> f) : serves(std::move(f)) {}
  std::function<bool(std::string_view)> serves;
  bool Serves(std::string_view href) const override { return serves(href); }
};
inline std::shared_ptr<const RouteIndex> RoutesServing(std::function<bool(std::string_view)> f) {
  return std::make_shared<FakeRoutes>(std::move(f));
}

struct FakeExportPlugins final : ExportPlugins {
  std::function<Result<std::vector<ExportEntry>>(const Context&)> entries;
  std::function<Result<std::optional<std::string>>(const Context&, const ExportEntry&, const std::string&)> ask;
  Result<std::vector<ExportEntry>> Entries(const Context& ctx) const override {
    return entries ? entries(ctx) : std::vector<ExportEntry>{};
  }
  Result<std::optional<std::string>> Ask(const Context& ctx, const ExportEntry& entry,
                                         const std::string& payload) const override {
    return ask ? ask(ctx, entry, payload) : std::optional<std::string>();
  }
};

}  // namespace cv::pages::testing
