#pragma once
// The export plug-ins as the page layer sees them: the entries they offer
// (listed on the settings page's data card) and their answer to an export
// request (the data management API's export route). The start hands the
// installed ones (NewInstalledExportPlugins) to PluginServices::Exports, which the
// settings screens and the data management API read. Safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::db {
class DB;
}

namespace cv::pages {

struct PluginServices;

struct ExportEntry {
  std::string PluginID, Key, Label;
  std::vector<std::string> Entities;
};

class ExportPlugins {
 public:
  virtual ~ExportPlugins() = default;
  // The export and report entries the plug-ins offer now, in the order the
  // data card lists them.
  virtual Result<std::vector<ExportEntry>> Entries(const Context& ctx) const = 0;
  // The entry's plug-in's raw answer to the export request; none when it did not answer.
  virtual Result<std::optional<std::string>> Ask(const Context& ctx, const ExportEntry& entry,
                                                 const std::string& payload) const = 0;
};

// The live "export" and "report" entries of the active plug-ins in the
// database (by sort order, plug-in id, key), asked through the plug-in bus
// with "export.requested.ask".
std::shared_ptr<const ExportPlugins> NewInstalledExportPlugins(std::shared_ptr<db::DB> db);

// The entries of PluginServices::Exports; none without it.
Result<std::vector<ExportEntry>> listExportEntries(const Context& ctx, const PluginServices& plugins);

}  // namespace cv::pages
