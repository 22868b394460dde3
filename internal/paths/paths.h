#pragma once
// The data folder of the process and the paths inside it. The configuration
// publishes the folder once at start; every component that stores files builds
// its paths through Data or Plugins. Safe from any thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::paths {

// Publishes the process-wide data folder.
void SetDataDir(std::string dir);
// The data folder; "./data" while none is set.
std::string DataDir();

// The data folder joined with the parts, cleaned ("." and ".." resolved, no trailing separator).
std::string Data(std::initializer_list<std::string_view> parts = {});
// The data folder's "plugins" folder joined with the parts.
std::string Plugins(std::initializer_list<std::string_view> parts = {});

// The folder part of a path, without the last element: "." when there is no
// folder part, "/" for a path right under the root.
std::string Dir(std::string_view path);

// Joins and cleans like the platform's path join.
std::string Join(std::initializer_list<std::string_view> parts);

// The default data folder for a platform ("windows", "darwin", or any other),
// given an environment look-up and a home-folder look-up (empty when unknown).
std::string defaultFor(std::string_view platform, const std::function<std::string(std::string_view)>& lookup,
                       const std::function<std::string()>& home);

// Creates the folder and every missing parent with the given mode (before the
// umask); folders that exist already are left as they are. The till's own
// folders are made owner-only (0700): they hold PIN hashes and customer data.
Status MkdirAll(std::string_view dir, mode_t mode);

struct CopyOptions {
  mode_t mode = 0600;      // of a target this call creates
  bool exclusive = false;  // the target must not exist yet; a failed copy removes it again
  int64_t limit = -1;      // copy at most this many bytes; all when negative
  bool sync = false;       // flush the target to the disk before it counts as copied
};

// Copies the content of from into to, created or (unless exclusive) truncated.
bool CopyFileContent(const std::string& from, const std::string& to, const CopyOptions& opts);

// Copies a database and plug-ins left by older versions in the working
// folder's "data" folder into the configured places: the database to dbPath
// unless something is there already, each plug-in folder unless one of that
// name is installed. Copies, never moves; silent; a failed copy leaves nothing
// half-made behind. Runs once, alone, during boot.
void MigrateLegacyData(std::string_view db_path);

}  // namespace cv::paths
