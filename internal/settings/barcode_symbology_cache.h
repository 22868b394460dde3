#pragma once
// The per-handle cache of the enabled barcode symbologies: every scan path
// reads it, and every write of "barcode_enabled_symbologies" drops it.
// Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv::db {
class DB;
}

namespace cv::settings {

inline constexpr std::string_view kBarcodeSymbologiesKey = "barcode_enabled_symbologies";

// Drops the handle's cached list and raises its generation by one.
void invalidateBarcodeSymbologyCache(const db::DB& handle);

// The handle's cached list (null when none) and its generation, read together.
struct cachedSymbologies {
  std::shared_ptr<const std::vector<std::string>> list;
  uint64_t generation = 0;
};
cachedSymbologies barcodeSymbologyCache(const db::DB& handle);

// Keeps list for the handle only when no invalidation came since generation
// was read, so a load that raced a write never brings the old list back.
void cacheEnabledSymbologies(const db::DB& handle, uint64_t generation,
                             std::shared_ptr<const std::vector<std::string>> list);

}  // namespace cv::settings
