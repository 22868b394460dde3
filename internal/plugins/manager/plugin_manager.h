#pragma once
// The till's in-memory picture of its installed plug-ins, built by Init and
// rebuilt whole by Reload whenever the installed set changes: the active
// plug-ins, their menu entries and navigation amendments, the tenders they
// provide, the runtime's modules, their translations and language fonts.
// Every list is guarded by the manager; safe from any thread.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/plugins/manager.h"

namespace cv::plugins::manager {

struct BundleFont {
  std::string PluginID, Version, File;
  bool operator==(const BundleFont&) const = default;
};

// The fonts a language plug-in ships in "<base>/<id>/<version>/fonts":
// regular files named like "Noto-Arabic.woff2" that start "wOF2".
std::vector<BundleFont> scanBundleFonts(const std::string& base,
                                        const std::vector<std::pair<std::string, std::string>>& installed);

// The runtimes as the manager drives them: the modules and the native
// plug-ins' processes brought in step with the registry after every load,
// the modules closed at stop. Any may be empty.
struct RuntimeLink {
  std::function<void(const Context&)> Sync;
  std::function<void(const Context&)> Close;
  std::function<void(const Context&)> Processes;
};

class PluginManager final : public plugins::Manager {
 public:
  // base: the plug-ins folder. The first failing registry read or the
  // mirroring of plug-in tenders fails it.
  static Result<std::shared_ptr<PluginManager>> Init(const Context& ctx, std::string_view env,
                                                     std::shared_ptr<db::DB> db, std::string base,
                                                     RuntimeLink runtime = {});

  std::vector<InstalledPlugin> Installed() const override;
  std::vector<MenuPlugin> MenuPlugins() const override;
  std::vector<uislot::Amendment> LayoutAmendments() const override;
  Status Reload(const Context& ctx) override;
  void SetLocalizer(Localizer localizer) override;

  std::vector<std::string> InstalledIDs() const;
  // The keys the plug-in's own locale files define; none for a plug-in without.
  std::optional<std::set<std::string>> OwnLocaleKeys(std::string_view id) const;
  std::vector<BundleFont> BundleFonts() const;
  void Close(const Context& ctx);

 private:
  PluginManager(std::shared_ptr<db::DB> db, std::string base, RuntimeLink rt)
      : db_(std::move(db)), base_(std::move(base)), runtime_(std::move(rt)) {}
  Status load(const Context& ctx);
  void syncLocales(const Context& ctx);
  void refreshFonts();

  std::shared_ptr<db::DB> db_;
  std::string base_;
  RuntimeLink runtime_;

  mutable std::shared_mutex mu_;  // the three lists, the versions and the localizer
  std::vector<InstalledPlugin> installed_;
  std::map<std::string, std::string> versions_;  // id -> installed version
  std::vector<MenuPlugin> menu_;
  std::vector<uislot::Amendment> amendments_;
  Localizer localizer_;

  mutable std::shared_mutex keys_mu_;
  std::map<std::string, std::set<std::string>, std::less<>> own_keys_;
  mutable std::shared_mutex fonts_mu_;
  std::vector<BundleFont> fonts_;
};

}  // namespace cv::plugins::manager
