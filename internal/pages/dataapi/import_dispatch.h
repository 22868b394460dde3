#pragma once
// "POST /api/data/import": runs an installed import plug-in's entry. The
// caller names the entry, may narrow the entities, and sends a file when the
// entry reads one (multipart, streamed to a temporary file, never held in
// memory). An "api" or "file" entry runs a row import (rows_import.h); an
// entry without a source gets the file handed over and its answer relayed;
// the till applies nothing of it. Every answer is the data API's JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::auth {
class Router;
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

namespace cv::pages::dataapi {


// The most an uploaded file may hold (1 GiB); form values are read up to 1 MiB.
inline constexpr int64_t kImportUploadLimit = 1073741824;
inline constexpr int64_t kImportFormValueLimit = 1048576;

// What an import request carried. path is the staged upload
// ("cv-import-*.upload" in the temporary folder), empty without a file part.
struct importUpload {
  std::string path, file_name;
  int64_t size = 0;
  bool has_file = false;
  std::string entry_key, entities, mode;
};

// Streams a multipart body: the one "file" part with a file name into the
// staged upload, "entry_key", "entities" and "mode" as values (a later part
// replaces an earlier one), every other part drained. False after it wrote
// the failure itself, with no staged file left behind.
bool readImportMultipart(http::ResponseWriter& w, http::Request& r, importUpload& out);

// Mounts "POST /api/data/import" (permission "import_export").
void registerImportDispatch(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::dataapi
