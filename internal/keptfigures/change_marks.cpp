/*
 * Reads all change marks in one statement and compares two sets of them to tell whether a kept
 * figure is due to be made again.
 */
#include "internal/keptfigures/change_marks.h"

namespace cv::keptfigures {

namespace {

// A sale's stock movements follow the sale's own row, which the sales mark
// already counts.
constexpr const char* kMarks =
    "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM sales), (SELECT COALESCE(MAX(rowid), 0) FROM stock_movements), "
    "(SELECT COUNT(*) FROM stock_movements WHERE rowid > ? AND type NOT IN "
    "('sale', 'return', 'channel_sale', 'channel_return')), "
    "(SELECT COALESCE(MAX(updated_at), '') FROM items), (SELECT COALESCE(MAX(updated_at), '') FROM inventory)";

}  // namespace

// Only since.movements is used. With default marks it is 0, so other_movements then covers the
// whole table.
Result<ChangeMarks> ReadChangeMarks(const Context& ctx, db::Querier& q, const ChangeMarks& since) {
  ChangeMarks m;
  auto st = q.QueryRow(ctx, kMarks, since.movements)
                .Scan(m.sales, m.movements, m.other_movements, m.items, m.inventory);
  if (!st) return Fail(Wrap(st.error(), "read change marks"));
  return m;
}

bool Behind(const Rule& rule, const ChangeMarks& then, Time made, const ChangeMarks& now, Time at) {
  const auto age = at - made;
  if (age >= rule.max_age) return true;
  // other_movements is already a difference, counted from the kept marks, so it is tested against
  // zero.
  if (now.other_movements > 0 || now.items != then.items) return true;
  if (now.sales - then.sales >= rule.sales_behind) return true;
  const bool moved = now.sales != then.sales || now.movements != then.movements || now.inventory != then.inventory;
  // By the default rule a single sale leaves a figure standing at one minute of age and puts it
  // behind at ten.
  return moved && age >= rule.max_quiet;
}

}  // namespace cv::keptfigures
