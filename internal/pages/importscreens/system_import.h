#pragma once
// Imports through import plug-ins on the import page: the card "From another
// till system" with one section per entry that reads another system's account
// ("api"), the route its buttons post to ("POST /api/import/from-system"), and
// the result fragment that route and the import of a handed-over file
// (file_importers.h) answer with: the four counts, up to 50 sample rows and
// every failure in the till's own words, never the plug-in's English.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pages/pluginimport/rows_import.h"

namespace cv::auth {
class Router;
}

namespace cv::pages::importscreens {

// The most the import routes through plug-ins read of a form (1 MiB).
inline constexpr int64_t kPluginImportFormLimit = 1048576;

// One secret setting of an importer: whether a value is stored, never the value.
struct importSystemSecret {
  std::string Key, Label;
  bool Set = false;
};

struct importSystemEntry {
  std::string PluginID, Key;
  std::string Name;  // the plug-in's name, or its id
  std::vector<importSystemSecret> Secrets;
};

// What the result fragment shows of one run.
struct importSystemView {
  std::string PluginID, EntryKey, Mode;
  std::string Message;  // the plug-in's own message of a run that went through
  pluginimport::rowSyncResult Counts;
  std::optional<pluginimport::apiImportError> Err;
  // A run of a handed-over file: its preview offers the standard import and
  // commits through the staged upload.
  bool File = false;
  std::string StagedID, FileName, PluginName;
};

// The installed entries that read another system, in the registry's order,
// each with its secret settings in the order the manifest declares them.
Result<std::vector<importSystemEntry>> importSystemEntries(const Context& ctx, const Deps& deps,
                                                           std::string_view locale);

// Writes the fragment with the failure's status, else 200.
void renderImportSystemResult(http::ResponseWriter& w, http::Request& r, const importSystemView& view);

// The sample's issue in the locale, from its code and arguments; "issue"
// (logged) for a code the catalogue has no text for.
std::string importSystemIssueText(std::string_view locale, const pluginimport::rowSyncSample& sample);

// The permission "import_export" and a readable form of at most 1 MiB; false
// after it answered the refusal as plain text.
bool readPluginImportForm(http::ResponseWriter& w, http::Request& r, const Deps& deps);

// The run's outcome in the view: its failure, or its message and counts.
void takeRunOutcome(importSystemView& view,
                    std::variant<pluginimport::rowsImportResult, pluginimport::apiImportError> out);

// A failure of a run that stops before the plug-in is asked.
pluginimport::apiImportError importSystemFailure(int status, std::string key);

// "POST /api/import/from-system" (permission "import_export").
void registerImportFromSystem(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::importscreens
