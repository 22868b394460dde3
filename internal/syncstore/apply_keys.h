#pragma once
// The answers a main till gave to creates other tills sent with an
// idempotency key, kept for a day so that a retry after a lost answer gets
// the first answer again and makes nothing twice. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::syncstore {

struct StoredApplyAnswer {
  int Status = 0;
  std::string Body;
};

class ApplyKeysRepo {
 public:
  // The answer remembered for the till's key, when younger than a day.
  Result<std::optional<StoredApplyAnswer>> Find(const Context& ctx, db::Querier& q, std::string_view till_id,
                                                std::string_view key) const;
  // Remembers the answer (a key already kept keeps its first answer) and
  // forgets answers older than a day.
  Status Remember(const Context& ctx, db::Querier& q, std::string_view till_id, std::string_view key,
                  const StoredApplyAnswer& answer) const;
};

}  // namespace cv::syncstore
