#include "internal/settings/sync_bearer_file.h"

#include <map>
#include <mutex>

#include "internal/db/db.h"

namespace cv::settings {

namespace {
std::mutex mu;
std::map<uint64_t, std::shared_ptr<SyncBearerFile>>& registry() {
  static std::map<uint64_t, std::shared_ptr<SyncBearerFile>> m;
  return m;
}
}  // namespace

void registerSyncBearerFile(const db::DB& handle, std::shared_ptr<SyncBearerFile> file) {
  std::lock_guard lock(mu);
  registry().emplace(handle.ID(), std::move(file));
}

std::shared_ptr<SyncBearerFile> registeredBearerFile(const db::DB& handle) {
  std::lock_guard lock(mu);
  auto it = registry().find(handle.ID());
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace cv::settings
