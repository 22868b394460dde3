#pragma once
// The analytics store's own pieces, shared by its files and its tests only.

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::analytics {

// The two bounds of the creation window [from, to), as windowArgs writes them.
std::vector<db::Value> creationArgs(Time from, Time to);

// Runs sql with args and reads each row with scan(rows, record). A failed
// query is wrapped with query_ctx, a failed row with scan_ctx; a failure of
// the cursor after the last row comes back as it is.
template <class T, class F>
Result<std::vector<T>> collect(const Context& ctx, db::Querier& q, std::string_view sql,
                               const std::vector<db::Value>& args, std::string_view query_ctx,
                               std::string_view scan_ctx, F&& scan) {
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

}  // namespace cv::analytics
