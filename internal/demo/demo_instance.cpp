/*
 * Looks only for the demo_instance row with id 1, whatever its other columns hold.
 */
#include "internal/demo/demo_instance.h"

#include "internal/db/sql_reads.h"

namespace cv::demo {

Result<bool> DemoInstanceRepo::IsDemoInstance(const Context& ctx, db::Querier& q) const {
  return db::rowExists(ctx, q, "SELECT 1 FROM demo_instance WHERE id = 1");
}

}  // namespace cv::demo
