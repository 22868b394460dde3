#pragma once
// Obsolete items: retired (or, when asked, any) items that nothing in the
// books refers to any more, live or archived: no sale line, stock movement,
// age check, shrinkage event or parked basket names the item or one of its
// variants, and the gift-voucher item while no voucher is active. Those can
// be deleted with what hangs on them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::catalog {

struct ObsoleteItem {
  std::string ID;
  std::string SKU;  // empty when none
  std::string Name;
  bool operator==(const ObsoleteItem&) const = default;
};

inline constexpr int kDefaultObsoleteListLimit = 200;
inline constexpr int kMaxObsoleteListLimit = 500;

class ObsoleteItemsRepo {
 public:
  Result<int64_t> CountObsoleteItems(const Context& ctx, db::Querier& q, bool include_active) const;
  // By name; a limit outside 1 to 500 becomes 200.
  Result<std::vector<ObsoleteItem>> ListObsoleteItems(const Context& ctx, db::Querier& q, int limit,
                                                      bool include_active) const;
  // The obsolete items among the given items and the owners of the given
  // variants, each once, in no particular order.
  Result<std::vector<std::string>> ObsoleteItemsAmong(const Context& ctx, db::Querier& q,
                                                      std::span<const std::string> item_ids,
                                                      std::span<const std::string> variant_ids,
                                                      bool include_active) const;
  // Deletes every obsolete item with its stock rows and price history and
  // writes one audit row; 0 and nothing written when there is none.
  // blocked_actor_id is the signed-in user a manager's step-up approval stood
  // in for, or empty.
  Result<int64_t> CleanupObsoleteItems(const Context& ctx, db::Querier& q, std::string_view actor_id,
                                       std::string_view blocked_actor_id, bool include_active) const;
};

}  // namespace cv::catalog
