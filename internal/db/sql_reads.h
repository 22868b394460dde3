#pragma once
// Single-answer reads that every store of the catalogue repeats: does a row
// exist, and the one value of the first row if there is one. Failures come
// back unwrapped, for the caller to name.

#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/errors.h"
#include "internal/db/querier.h"

namespace cv::db {

// Whether sql yields a row.
template <class... A>
Result<bool> rowExists(const Context& ctx, Querier& q, std::string_view sql, const A&... args) {
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return Fail(rows.error());
  if (rows->Next()) return true;
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return false;
}

// The single column of the first row; nothing when there is no row.
template <class T, class... A>
Result<std::optional<T>> QueryOptional(const Context& ctx, Querier& q, std::string_view sql, const A&... args) {
  T v{};
  auto st = q.QueryRow(ctx, sql, args...).Scan(v);
  if (st) return std::optional<T>(std::move(v));
  if (Is(st.error(), ErrNoRows)) return std::optional<T>();
  return Fail(st.error());
}

}  // namespace cv::db
