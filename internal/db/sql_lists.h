#pragma once
// Lists of ids in statements: one bound parameter per id, never id text in the
// SQL, and never more than kMaxIDsPerStatement of them in one statement, so a
// large catalogue stays far below SQLite's limit on parameters.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/value.h"

namespace cv::db {

inline constexpr size_t kMaxIDsPerStatement = 500;

struct Placeholders {
  // "?" once per element, joined with ","; empty for an empty list.
  std::string text;
  std::vector<Value> args;
};
Placeholders inPlaceholders(std::span<const std::string> list);
Placeholders inPlaceholders(std::span<const std::string_view> list);

namespace detail {
template <class Text, class F>
Status forEachChunk(std::span<const Text> ids, F&& fn) {
  for (size_t at = 0; at < ids.size(); at += kMaxIDsPerStatement) {
    size_t n = std::min(kMaxIDsPerStatement, ids.size() - at);
    if (Status st = fn(ids.subspan(at, n)); !st) return st;
  }
  return Ok();
}
}  // namespace detail

// Calls fn with consecutive chunks of ids, each at most kMaxIDsPerStatement
// long, in order; the first failure ends the walk.
template <class F>
Status ForEachIDChunk(std::span<const std::string> ids, F&& fn) {
  return detail::forEachChunk(ids, std::forward<F>(fn));
}
template <class F>
Status ForEachIDChunk(std::span<const std::string_view> ids, F&& fn) {
  return detail::forEachChunk(ids, std::forward<F>(fn));
}

// Each entry trimmed of surrounding white space; blanks and repeats dropped;
// first occurrences kept in their order.
std::vector<std::string> dedupeIDs(std::span<const std::string> ids);

}  // namespace cv::db
