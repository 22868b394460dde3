/*
 * Answers the shell's theme list from the plug-in registry: a List call queries the database
 * afresh and moves the registry's rows into the pages' own row type, so nothing is kept between
 * calls but the shared database handle.
 */
#include "internal/pages/plugin_themes.h"

#include "internal/db/db.h"
#include "internal/pluginreg/entry_views_repo.h"

namespace cv::pages {

namespace {

class installedPluginThemes final : public PluginThemeSource {
 public:
  explicit installedPluginThemes(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  Result<std::vector<PluginThemeRow>> List(const Context& ctx) const override {
    auto rows = pluginreg::PluginEntryViewsRepo().ListThemeEntries(ctx, *db_);
    // A failed query fails the whole listing, so the caller can tell it from an empty one.
    if (!rows) return Fail(rows.error());
    std::vector<PluginThemeRow> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
      out.push_back({std::move(r.PluginID), std::move(r.PluginVersion), std::move(r.EntryKey), std::move(r.Label),
                     std::move(r.ConfigJSON)});
    }
    return out;
  }

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace

std::shared_ptr<const PluginThemeSource> NewInstalledPluginThemes(std::shared_ptr<db::DB> db) {
  return std::make_shared<installedPluginThemes>(std::move(db));
}

}  // namespace cv::pages
