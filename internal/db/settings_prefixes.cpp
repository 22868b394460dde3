/*
 * Deletes settings by literal key prefix, one statement per prefix.
 */
#include "internal/db/settings_prefixes.h"

namespace cv::db {

Status DeleteSettingsPrefixes(const Context& ctx, Querier& q, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    // An empty prefix would match every key, as both sides become ''.
    if (auto r = q.Exec(ctx, "DELETE FROM settings WHERE substr(key, 1, length(?1)) = ?1", prefix); !r) {
      return Fail(Wrap(r.error(), fmt::format("delete {}* settings", prefix)));
    }
  }
  return Ok();
}

}  // namespace cv::db
