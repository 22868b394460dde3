#pragma once
// The export plug-ins as the page layer sees them: the entries they offer
// (listed on the settings page's data card) and their answer to an export
// request (the data management API's export route). Until the plug-in
// runtime can be asked there are none, and an export answers "no export
// plugin installed". Safe from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}

namespace cv::pages {

// The export plug-ins as this API sees them. Until the plug-in runtime can
// be asked, there are none and an export answers "no export plugin installed".
struct ExportEntry {
  std::string PluginID, Key, Label;
  std::vector<std::string> Entities;
};
struct ExportPlugins {
  std::function<Result<std::vector<ExportEntry>>(const Context&)> Entries;
  // The plug-in's raw answer to the export request; none when it did not answer.
  std::function<Result<std::optional<std::string>>(const Context&, const ExportEntry&, const std::string& payload)> Ask;
};
void SetExportPlugins(ExportPlugins plugins);
// The export entries the plug-ins offer now; none while no plug-in is asked.
Result<std::vector<ExportEntry>> listExportEntries(const Context& ctx);
// The plug-ins set now, for the export route's ask; none while unset.
std::shared_ptr<const ExportPlugins> currentExportPlugins();

}  // namespace cv::pages
