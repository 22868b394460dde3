#pragma once
// The temporary files that uploads and imports keep in the system's temporary
// folder while they run ("cv-view-upload-*.upload", "cv-import-*.upload",
// "cv-import-stage-*.upload", "cv-bkp-*.db", "cv-bkp-docs-*.zip"), and the
// prune of those a crash or a stop left behind. Each feature deletes its own
// file when its work ends; the housekeeping sweep runs the prune with a
// cut-off a day back.
//
// The prune holds no lock and cannot know whether a feature still uses a
// file: only the modification time decides. Safe from any thread, apart from
// replacing TempDir.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::stagedupload {

// The folder the files live in: the system's temporary folder. Replaceable
// for tests, before any prune runs.
extern std::function<std::string()> TempDir;

// Whether a file name (without its folder) is one of the five patterns above;
// "*" stands for any run of characters without a path separator, also none.
bool Owns(std::string_view name);

struct PruneResult {
  int Removed = 0;
  int64_t Freed = 0;  // bytes
  std::optional<Error> Err;  // the first error met; the prune goes on past it
};

// Deletes the regular files of the temporary folder that Owns names and whose
// modification time lies strictly before cutoff; folders, links and other
// entries stay, and sub-folders are not looked in. A missing folder is no
// error; a file that vanishes meanwhile is skipped.
PruneResult PruneOlderThan(Time cutoff);

}  // namespace cv::stagedupload
