#include "internal/settings/settings_internal.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/db/db.h"

namespace cv::settings {

namespace {
struct Entry {
  std::shared_ptr<const std::vector<std::string>> list;
  uint64_t generation = 0;
};
std::shared_mutex mu;
std::map<uint64_t, Entry>& entries() {
  static std::map<uint64_t, Entry> m;
  return m;
}
}  // namespace

void invalidateBarcodeSymbologyCache(const db::DB& handle) {
  std::unique_lock lock(mu);
  Entry& e = entries()[handle.ID()];
  e.list.reset();
  ++e.generation;
}

cachedSymbologies barcodeSymbologyCache(const db::DB& handle) {
  std::shared_lock lock(mu);
  auto it = entries().find(handle.ID());
  if (it == entries().end()) return {};
  return {it->second.list, it->second.generation};
}

void cacheEnabledSymbologies(const db::DB& handle, uint64_t generation,
                             std::shared_ptr<const std::vector<std::string>> list) {
  std::unique_lock lock(mu);
  Entry& e = entries()[handle.ID()];
  if (e.generation == generation) e.list = std::move(list);
}

}  // namespace cv::settings
