/*
 * Helpers for queries over id lists and for existence tests.
 */
#include "internal/data/sql_lists.h"

#include <set>

#include "internal/base/text.h"

namespace cv::data {

// Three strings give ?,?,? with three args in the same order; an empty list gives empty text.
Placeholders inPlaceholders(std::span<const std::string> list) {
  Placeholders p;
  p.text.reserve(list.size() * 2);
  p.args.reserve(list.size());
  for (const std::string& s : list) {
    if (!p.text.empty()) p.text += ',';
    p.text += '?';
    p.args.emplace_back(std::string_view(s));
  }
  return p;
}

std::vector<std::string> dedupeIDs(std::span<const std::string> ids) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& raw : ids) {
    std::string_view id = TrimUnicodeSpace(raw);
    // Ids equal after trimming count as one, and the first keeps its place.
    if (id.empty() || !seen.insert(id).second) continue;
    out.emplace_back(id);
  }
  return out;
}

Result<bool> rowExists(const Context& ctx, db::Querier& q, std::string_view sql, std::string_view param) {
  auto rows = q.Query(ctx, sql, param);
  if (!rows) return Fail(rows.error());
  if (rows->Next()) return true;
  // Next also returns false on a failed read; Err tells that from no row.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return false;
}

}  // namespace cv::data
