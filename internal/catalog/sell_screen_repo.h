#pragma once
// The sale screen's change counters and the next moment a scheduled price
// starts or ends. The database moves the sell-screen generation itself, by
// triggers on every table the button grid renders from, so no writer has to
// remember it; readers compare it for inequality only.
//
// A SellScreenRepo holds nothing; every operation is a single read.

#include <cstdint>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::catalog {

struct SellScreenGenerations {
  int64_t Admin = 0;
  int64_t Sell = 0;
  bool operator==(const SellScreenGenerations&) const = default;
};

class SellScreenRepo {
 public:
  // Both generations in one query; nothing when either counter row is missing.
  Result<std::optional<SellScreenGenerations>> SellScreenVersion(const Context& ctx, db::Querier& q) const;
  Result<std::optional<int64_t>> SellGeneration(const Context& ctx, db::Querier& q) const;
  // The earliest start or end of a price-history row after the database's
  // current time; the zero time when none lies ahead.
  Result<Time> NextPriceBoundary(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::catalog
