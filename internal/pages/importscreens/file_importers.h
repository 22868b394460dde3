#pragma once
// The plug-in file importers' turn at a catalogue file sent to
// "POST /api/import": an installed entry that reads files of its own format
// ("file" source) may claim a fresh upload by its extension, its size and the
// headers the entry declares, and then answers the request in the core
// import's place. A preview keeps the upload staged for the user and the
// entry; "POST /api/import/from-file" commits that staged upload. The
// fragment always offers the standard import instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pluginreg/entry_views_repo.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::upload {
class ReaderAt;
class Upload;
}  // namespace cv::upload
namespace cv::pages {
struct Deps;
}

namespace cv::pages::importscreens {

// The one entry that claims the upload; nothing when none does, when two or
// more do (logged) or when anything needed to decide cannot be read.
std::optional<pluginreg::ImportEntryRow> claimingFileRowsEntry(const Context& ctx, const Deps& deps,
                                                               std::string_view file_name, const upload::ReaderAt& file,
                                                               int64_t size);

// True when exactly one plug-in entry claimed the upload and answered the
// request; false when none did: nothing was answered, and the upload is back
// at its start for the core import.
bool importThroughFilePlugin(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view file_name,
                             upload::Upload& up, bool commit);

// The owner a staged upload of this entry and the request's user is kept
// under: only they can commit it.
std::string stagedOwner(const http::Request& r, const pluginreg::ImportEntryRow& entry);

// A copy of the upload (at most one byte past the plug-in limit) in a new
// "cv-import-*.upload" of the temporary folder, for the plug-in to read.
Result<std::string> stageFileRowsCopy(upload::Upload& up);

// "POST /api/import/from-file" (permission "import_export").
void registerImportFromFile(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::importscreens
