#pragma once
// Collections into a percentage-method service-charge pool (table
// yuzde_usulu_pool_collections), each entered by hand by a manager. What was
// paid out of a pool is a worker allocation pointing at a collection; the two
// are kept apart and may differ.
//
// YuzdeUsuluPoolRepo holds nothing; every operation runs on the querier it is
// given. Dates as in worker_allocations_repo.h. Nothing is logged here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::workerpay {

struct YuzdeUsuluPoolCollection {
  std::string ID;
  std::string RecordedBy;
  std::string CollectedAt;  // as stored
  std::string BasisNote;
  int64_t AmountMinor = 0;
  bool operator==(const YuzdeUsuluPoolCollection&) const = default;
};

class YuzdeUsuluPoolRepo {
 public:
  // Writes c as given; the database derives the local date from CollectedAt.
  Status InsertYuzdeUsuluPoolCollection(const Context& ctx, db::Querier& q, const YuzdeUsuluPoolCollection& c) const;
  // The collections over the dates, newest stamp first.
  Result<std::vector<YuzdeUsuluPoolCollection>> ListYuzdeUsuluPoolCollections(const Context& ctx, db::Querier& q,
                                                                              std::string_view from,
                                                                              std::string_view to) const;
  // Their sum, 0 when none.
  Result<int64_t> YuzdeUsuluPoolCollectionsTotal(const Context& ctx, db::Querier& q, std::string_view from,
                                                 std::string_view to) const;
  // The collection with the id, or nullopt.
  Result<std::optional<YuzdeUsuluPoolCollection>> GetYuzdeUsuluPoolCollection(const Context& ctx, db::Querier& q,
                                                                              std::string_view id) const;
};

}  // namespace cv::workerpay
