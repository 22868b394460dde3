#pragma once
// A plug-in's folder on disk and the versions it can go back to:
//   <base>/<id>/<version>/           a live folder of an installed version
//   <base>/<id>/versions/<version>/  a stored copy ("snapshot") for rollback
//   <base>/<id>/versions/.store-*    a snapshot being written
//   <base>/<id>/.restore-*, .old-*   a live folder being rebuilt or set aside
// Every writer below <base>/<id> holds that plug-in's tree lock (one per
// process; not re-entrant). The manager itself holds no other state and may
// be used from any thread.

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::plugins::manager {

// "plugin rollback: version source directory missing".
extern const Error ErrVersionSourceMissing;

// Blocks until the plug-in's tree lock is held; call the answer to release it.
std::function<void()> lockPluginTree(const std::string& base, std::string_view id);

// Removes folders under dir whose names begin with prefix and that were last
// changed at least max_age ago. Reports nothing.
void sweepStaleTempDirs(const std::string& dir, std::string_view prefix, std::chrono::seconds max_age);

struct VersionInfo {
  std::string Version;
  Time InstalledAt{};
  std::string Path;
  bool IsActive = false;
};

class RollbackManager {
 public:
  RollbackManager(db::DB& db, std::string base) : db_(db), base_(std::move(base)) {}

  Result<std::vector<VersionInfo>> GetVersionHistory(const Context& ctx, std::string_view id) const;
  bool HasVersion(std::string_view id, std::string_view version) const;
  // Takes the tree lock and stores source (the live folder of version).
  Status StoreVersion(std::string_view id, std::string_view version, const std::string& source) const;
  // Back to a stored version, keeping a snapshot of the one it replaces.
  // actor is the person who asked ("" for the system).
  Status Rollback(const Context& ctx, std::string_view id, std::string_view target, std::string_view actor = {}) const;
  Status rollback(const Context& ctx, std::string_view id, std::string_view target, bool snapshot,
                  std::string_view actor) const;

  // Without the lock: the caller holds it.
  Status storeVersion(std::string_view id, std::string_view version, const std::string& source,
                      const std::set<std::string>& protect) const;
  Status cleanupOldVersions(std::string_view id, const std::set<std::string>& protect) const;

  // Test seam: runs just before the rollback's commit; an error fails it.
  std::function<Status()> beforeCommit;

 private:
  std::string dir(std::string_view id) const { return base_ + "/" + std::string(id); }
  db::DB& db_;
  std::string base_;
  size_t max_versions_ = 3;
};

// Installs new files as the live folder of a version: an existing live folder
// is renamed aside first and put back when fill or commit fails (and the
// parent folder removed when that leaves it empty); it is removed once
// commit succeeded. fill writes the new folder (given its path);
// commit is the registry write that makes it count.
Status ReplaceVersionDir(const std::string& live, const std::function<Status(const std::string&)>& fill,
                         const std::function<Status()>& commit);

}  // namespace cv::plugins::manager
