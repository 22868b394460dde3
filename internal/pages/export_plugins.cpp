#include "internal/pages/export_plugins.h"

#include <atomic>

namespace cv::pages {

namespace {

// The export plug-ins' entries; only tests fill it today, so the program lists none.
std::atomic<std::shared_ptr<const ExportPlugins>>& exportPlugins() {
  static auto* p = new std::atomic<std::shared_ptr<const ExportPlugins>>();
  return *p;
}

}  // namespace

void SetExportPlugins(ExportPlugins plugins) {
  exportPlugins().store(plugins.Entries ? std::make_shared<const ExportPlugins>(std::move(plugins)) : nullptr);
}

Result<std::vector<ExportEntry>> listExportEntries(const Context& ctx) {
  auto plugins = exportPlugins().load();
  if (!plugins || !plugins->Entries) return std::vector<ExportEntry>{};
  return plugins->Entries(ctx);
}

std::shared_ptr<const ExportPlugins> currentExportPlugins() { return exportPlugins().load(); }

}  // namespace cv::pages
