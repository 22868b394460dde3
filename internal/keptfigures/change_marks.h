#pragma once
// How far the sales, the stock and the catalogue have got, read in one cheap
// statement, and the rule that says when a kept figure has fallen behind.
// Plain values; reading them holds nothing.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::keptfigures {

struct ChangeMarks {
  int64_t sales = 0;      // the newest sale's row (late entries and other tills' sales included)
  int64_t movements = 0;  // the newest stock movement's row
  // Stock movements since the marks they were read against that no sale or
  // return wrote: receipts, adjustments, counts, transfers.
  int64_t other_movements = 0;
  std::string items;      // the latest edit of an item
  std::string inventory;  // the latest change of a balance
  bool operator==(const ChangeMarks&) const = default;
};

// The marks now; other_movements counts the movements after since.movements.
Result<ChangeMarks> ReadChangeMarks(const Context& ctx, db::Querier& q, const ChangeMarks& since);

// When a kept figure is made again. A figure reads the sales of a window and
// the stock levels, so it has fallen behind when
//  - a day has passed since it was made (its window slid), or
//  - a level or an item moved by anything but a sale (a receipt, a count, an
//    edit of an item): one such change can move the figure, and they are few,
//  - sales_behind new sales came in since, or
//  - anything moved and max_quiet has passed since it was made.
struct Rule {
  std::chrono::seconds max_age{std::chrono::hours(24)};
  std::chrono::seconds max_quiet{std::chrono::minutes(10)};
  int64_t sales_behind = 100;
};

// Whether a figure made at made with the marks then is behind at the marks now.
bool Behind(const Rule& rule, const ChangeMarks& then, Time made, const ChangeMarks& now, Time at);

}  // namespace cv::keptfigures
