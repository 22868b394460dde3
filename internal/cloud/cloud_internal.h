#pragma once
// Routines the cloud stores share with each other and their tests.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/stmt.h"

namespace cv::cloud {

// The current time as UTC RFC 3339 with whole seconds and "Z".
std::string nowSeconds();

// Reads every row of rows into T through scan(rows, T&); a failing scan or
// query is wrapped with what. An error of the iteration after the last row
// comes back unwrapped.
template <class T, class F>
Result<std::vector<T>> readAll(Result<db::Rows> rows, std::string_view what, F&& scan) {
  if (!rows) return Fail(Wrap(rows.error(), what));
  std::vector<T> out;
  while (rows->Next()) {
    T v{};
    if (auto st = scan(*rows, v); !st) return Fail(Wrap(st.error(), what));
    out.push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// RFC 3339, else "YYYY-MM-DD HH:MM:SS" read as UTC; the zero time when
// neither reads.
Time parseStoredTime(std::string_view text);

}  // namespace cv::cloud
