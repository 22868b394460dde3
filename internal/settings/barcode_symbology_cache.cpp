#include "internal/settings/settings_internal.h"

#include <atomic>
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

// Raised, under mu, by every change to any handle's entry. Every scan reads
// the list, so each thread keeps the last answer it read beside the count it
// read before it: while the count still holds, nothing changed since and the
// kept answer is the map's, with no lock taken.
std::atomic<uint64_t> changes{0};
struct ThreadCopy {
  uint64_t handle = 0;
  uint64_t changes = 0;
  bool valid = false;
  cachedSymbologies got;
};
thread_local ThreadCopy thread_copy;
}  // namespace

void invalidateBarcodeSymbologyCache(const db::DB& handle) {
  std::unique_lock lock(mu);
  Entry& e = entries()[handle.ID()];
  e.list.reset();
  ++e.generation;
  changes.fetch_add(1, std::memory_order_release);
}

cachedSymbologies barcodeSymbologyCache(const db::DB& handle) {
  const uint64_t seen = changes.load(std::memory_order_acquire);
  ThreadCopy& mine = thread_copy;
  if (mine.valid && mine.changes == seen && mine.handle == handle.ID()) return mine.got;
  cachedSymbologies got;
  {
    std::shared_lock lock(mu);
    auto it = entries().find(handle.ID());
    if (it != entries().end()) got = {it->second.list, it->second.generation};
  }
  // Read after seen was: a change in between raised the count past seen, so
  // the next call reads the map again.
  mine = {handle.ID(), seen, true, got};
  return got;
}

void cacheEnabledSymbologies(const db::DB& handle, uint64_t generation,
                             std::shared_ptr<const std::vector<std::string>> list) {
  std::unique_lock lock(mu);
  Entry& e = entries()[handle.ID()];
  if (e.generation != generation) return;
  e.list = std::move(list);
  changes.fetch_add(1, std::memory_order_release);
}

}  // namespace cv::settings
