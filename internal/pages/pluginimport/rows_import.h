#pragma once
// One row import through an import plug-in: an entry that reads another
// system's account ("api") or a handed-over file ("file"). The till asks the
// plug-in once ("import.requested.ask"); the plug-in submits its catalogue
// rows into the run's row sink while the ask lasts; the catalogue sync then
// plans them (preview) or applies them (commit). Commits of one entry run one
// at a time; previews take no lock. Runs hold no state beyond their request.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catimport/catsync/catsync.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::pluginreg {
struct ImportEntryRow;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::pluginimport {


// The biggest file an import plug-in is handed (32 MiB).
inline constexpr int64_t kRowsImportFileLimit = 33554432;

// An upload handed to a file-rows run. The run owns the file from the call:
// it deletes it on every way out, unless the plug-in's import file registry
// took it over (registered, which deletes it in turn) or the run stopped on a
// busy commit lock with keepOnBusy set (kept: the caller keeps the file).
struct stagedRowsFile {
  std::string path;
  std::string name;
  int64_t size = 0;
  std::string sha256;  // lower-case hex, filled by a commit
  bool registered = false;
  bool keepOnBusy = false;
  bool kept = false;
};

struct apiImportError {
  int status = 500;
  std::string msg;     // English, for the JSON API
  std::string key;     // message key, for the screens
  std::string detail;  // the plug-in's reason, unchanged (declined runs)
  int64_t applied = 0; // rows applied before a partial stop
};

// What the catalogue sync reports of one run, and what it is asked.
using rowSyncSample = catsync::Sample;
using rowSyncResult = catsync::Result;
using rowSyncOptions = catsync::RunOptions;
// The catalogue sync a run hands its rows to (raw JSON texts, in submission
// order): the result so far, and the error that stopped it if one did.
using RowSync = std::function<std::pair<rowSyncResult, std::optional<Error>>(
    const Context&, db::DB&, const std::vector<std::string>& rows, const rowSyncOptions&)>;
// Runs go through catsync::Run; a test puts its own in its place (to hold a
// commit half-way or script the result), none restoring catsync::Run.
void SetCatalogRowSyncForTest(RowSync sync);

struct rowsImportResult {
  std::string Message;
  rowSyncResult Result;
  std::map<std::string, int64_t> PluginCounts;
};

// The caller has checked the user's permission and granted the entities.
std::variant<rowsImportResult, apiImportError> executeRowsImport(http::Request& r, const Deps& deps,
                                                                 const std::vector<std::string>& granted,
                                                                 const std::string& mode,
                                                                 stagedRowsFile* file,
                                                                 const pluginreg::ImportEntryRow& entry);
std::variant<rowsImportResult, apiImportError> executeAPISourceImport(http::Request& r, const Deps& deps,
                                                                      const std::vector<std::string>& granted,
                                                                      const std::string& mode,
                                                                      const pluginreg::ImportEntryRow& entry);
// The key that lets one commit of the entry run at a time.
std::string importCommitKey(const std::string& plugin, const std::string& entry_key);
// Deletes an upload's file if it can; nothing for "".
void removeQuietly(const std::string& path);

// The entities requested (comma-separated; empty asks for all the entry
// declares) that the entry declares and whose "<entity>:write" the plug-in
// holds, in request order without repeats. Each refused grant is audited.
Result<std::vector<std::string>> grantedImportEntities(const Context& ctx, const Deps& deps, std::string_view requested,
                                                       const pluginreg::ImportEntryRow& entry);

// The request's language among those the program offers, else the shop's
// default, else "en": the locale an import plug-in is asked in.
std::string pluginAskLocale(const http::Request& r);

}  // namespace cv::pages::pluginimport
