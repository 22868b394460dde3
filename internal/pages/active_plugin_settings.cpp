/*
 * Reads a plug-in's global settings from the database in two steps: first whether the plug-in is
 * active, then its setting rows, cut down to those of global scope.
 */
#include "internal/pages/active_plugin_settings.h"

#include "internal/db/db.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/settings_repo.h"

namespace cv::pages {

namespace {

class installedPluginSettings final : public ActivePluginSettings {
 public:
  explicit installedPluginSettings(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  std::optional<std::vector<std::pair<std::string, std::string>>> Of(const Context& ctx,
                                                                     std::string_view plugin_id) const override {
    // A registry that cannot be asked counts as a plug-in that is not active.
    auto active = pluginreg::PluginRepo().PluginActive(ctx, *db_, plugin_id);
    if (!active || !*active) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = pluginreg::PluginSettingsRepo().ListPluginSettings(ctx, *db_, plugin_id);
    // An empty list, not nullopt: a caller can still tell an active plug-in whose settings could
    // not be read from an inactive one.
    if (!rows) return out;
    for (auto& row : *rows) {
      // Rows of another scope are dropped; the rest give up their strings, as rows is not used
      // again.
      if (row.Scope == pluginreg::kScopeGlobal) out.emplace_back(std::move(row.Key), std::move(row.ValueJSON));
    }
    return out;
  }

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace

std::shared_ptr<const ActivePluginSettings> NewInstalledPluginSettings(std::shared_ptr<db::DB> db) {
  return std::make_shared<installedPluginSettings>(std::move(db));
}

}  // namespace cv::pages
