#pragma once
// The marker of a database prepared beforehand as a public demonstration
// instance: the one row of demo_instance. The till only ever reads it.

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::demo {

class DemoInstanceRepo {
 public:
  // No row is false without error; any other failure comes back as it is.
  Result<bool> IsDemoInstance(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::demo
