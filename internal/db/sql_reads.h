#pragma once
// Reads that every store repeats: does a row exist, the one value of the
// first row if there is one, and every row read into records. Failures of
// the first two come back unwrapped, for the caller to name.

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/errors.h"
#include "internal/db/querier.h"
#include "internal/db/value.h"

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

// Runs sql with args and reads each row with scan(rows, record). A failed
// query is wrapped with query_ctx, a failed row with scan_ctx; a failure of
// the cursor after the last row comes back as it is.
template <class T, class F>
Result<std::vector<T>> collectRows(const Context& ctx, Querier& q, std::string_view sql, const std::vector<Value>& args,
                                   std::string_view query_ctx, std::string_view scan_ctx, F&& scan) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), query_ctx));
  std::vector<T> out;
  while (rows->Next()) {
    T rec{};
    if (auto st = scan(*rows, rec); !st) return Fail(Wrap(st.error(), scan_ctx));
    out.push_back(std::move(rec));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace cv::db
