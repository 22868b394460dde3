/*
 * Turns the plug-in repository's export rows into page-layer entries, and sends an export request
 * over the shared event bus to the plug-in that the chosen entry names. Nothing is cached here, so
 * Entries queries the repository anew on each call. A failure from the repository or the bus goes
 * up to the caller as an error.
 */
#include "internal/pages/export_plugins.h"

#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/plugin_services.h"
#include "internal/pluginreg/entry_views_repo.h"

namespace cv::pages {

namespace {

constexpr std::string_view kAskEvent = "export.requested.ask";

class installedExportPlugins final : public ExportPlugins {
 public:
  explicit installedExportPlugins(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  Result<std::vector<ExportEntry>> Entries(const Context& ctx) const override {
    auto rows = pluginreg::PluginEntryViewsRepo().ListExportEntries(ctx, *db_);
    if (!rows) return Fail(rows.error());
    std::vector<ExportEntry> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      out.push_back({std::move(row.PluginID), std::move(row.Key), std::move(row.Label), std::move(row.Entities)});
    }
    return out;
  }

  Result<std::optional<std::string>> Ask(const Context& ctx, const ExportEntry& entry,
                                         const std::string& payload) const override {
    auto asked = eventbus::SharedBus(db_).AskPlugin(ctx, entry.PluginID, std::string(kAskEvent), payload);
    if (!asked) return Fail(asked.error());
    // Silence is a success with an empty optional, which keeps it apart from a failed ask and from
    // a plug-in that answered with an empty string.
    if (!asked->Answered) return std::optional<std::string>();
    return std::optional<std::string>(std::move(asked->Answer));
  }

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace

std::shared_ptr<const ExportPlugins> NewInstalledExportPlugins(std::shared_ptr<db::DB> db) {
  return std::make_shared<installedExportPlugins>(std::move(db));
}

Result<std::vector<ExportEntry>> listExportEntries(const Context& ctx, const PluginServices& plugins) {
  // A null Exports is an ordinary state that gives an empty list, not an error.
  if (!plugins.Exports) return std::vector<ExportEntry>{};
  return plugins.Exports->Entries(ctx);
}

}  // namespace cv::pages
