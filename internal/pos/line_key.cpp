#include "internal/pos/line_key.h"

#include <random>

#include "internal/db/uuid.h"
#include "internal/logging/logger.h"

namespace cv::pos {

std::string NewLineKey() {
  if (auto id = db::NewPooledUUID()) return std::move(*id);
  // A scan must not fail for want of randomness: a key need only be unique
  // within its basket, so a generator seeded once per thread will do.
  logging::L().Errorf("basket: line key from the fallback generator: the random source failed");
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const uint64_t hi = gen(), lo = gen();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0x0fff,
                     ((lo >> 48) & 0x3fff) | 0x8000, lo & 0xffffffffffffULL);
}

}  // namespace cv::pos
