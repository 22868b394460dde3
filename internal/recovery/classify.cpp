#include <openssl/rand.h>

#include "internal/base/text.h"
#include "internal/db/datadir_lock.h"
#include "internal/recovery/recovery_internal.h"

namespace cv::recovery {

namespace {

bool containsFold(std::string_view text, std::string_view part) {
  return ToLowerASCII(text).find(part) != std::string::npos;
}

}  // namespace

std::string newRefCode() {
  unsigned char b[4] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    // The code only tells support which log line to read; a failed random
    // source must not take the recovery site down with it.
    auto t = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}", b[0], b[1], b[2], b[3]);
}

std::optional<Classification> Classify(const Error& err) {
  if (Is(err, db::ErrDataDirLocked)) return std::nullopt;
  std::string text = err.message();
  Classification c{.kind = std::string(kDBOpen), .detail = text, .ref_code = newRefCode()};
  // SQLite says "database or disk is full"; the system says "No space left
  // on device" in its own letter case.
  if (containsFold(text, "no space left on device") || containsFold(text, "disk full") ||
      containsFold(text, "database or disk is full")) {
    c.kind = kDiskFull;
  } else if (text.find("run migrations:") != std::string::npos || text.find("exec migration") != std::string::npos) {
    c.kind = kMigration;
  }
  return c;
}

std::string_view messageKey(std::string_view kind) {
  if (kind == kDBOpen) return "recovery.db_open_failed";
  if (kind == kDiskFull) return "recovery.disk_full";
  if (kind == kMigration) return "recovery.migration_failed";
  return "recovery.unknown_error";
}

}  // namespace cv::recovery
