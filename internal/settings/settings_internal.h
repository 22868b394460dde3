#pragma once
// The settings store's own pieces, shared by its files and its tests only:
// which keys a listing shows, the store's timestamp form, and the per-handle
// cache of the enabled barcode symbologies (every scan path reads it, every
// write of "barcode_enabled_symbologies" drops it; thread-safe).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace cv::db {
class DB;
}

namespace cv::settings {

// Whether a key may appear in a listing: never "sync.bearer", never a secret.
bool listableSettingKey(std::string_view key);

// updated_at as this store writes it: "2026-03-14 21:05:00.5 +0000 UTC" (UTC,
// fraction without trailing zeros, none when zero).
std::string settingsTimestamp(Time t);

// The entries that are not blank, untrimmed, in order.
std::vector<std::string> nonBlankSymbologyIDs(std::span<const std::string> ids);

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
