/*
 * Builds the "?" list and its matching arguments for an IN clause, and cleans id lists before they
 * are bound.
 */
#include "internal/db/sql_lists.h"

#include <set>

#include "internal/base/text.h"

namespace cv::db {

namespace {

template <class Text>
Placeholders placeholdersOf(std::span<const Text> list) {
  Placeholders p;
  p.text.reserve(list.size() * 2);
  p.args.reserve(list.size());
  for (const Text& s : list) {
    // The comma goes before each element but the first, so two ids give "?,?" and none gives an
    // empty text.
    if (!p.text.empty()) p.text += ',';
    p.text += '?';
    p.args.emplace_back(std::string_view(s));
  }
  return p;
}

}  // namespace

Placeholders inPlaceholders(std::span<const std::string> list) { return placeholdersOf(list); }
Placeholders inPlaceholders(std::span<const std::string_view> list) { return placeholdersOf(list); }

std::vector<std::string> dedupeIDs(std::span<const std::string> ids) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& raw : ids) {
    std::string_view id = TrimUnicodeSpace(raw);
    // Compared after trimming: {" a", "a ", ""} gives {"a"}.
    if (id.empty() || !seen.insert(id).second) continue;
    out.emplace_back(id);
  }
  return out;
}

}  // namespace cv::db
