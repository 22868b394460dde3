#pragma once
// Each operator's own choice of display-only settings ("theme",
// "sale.browsing_mode"), keyed like the till-wide setting it stands in for.
// A missing row is the normal case: the till's or the shop's value applies.
// The store validates nothing and does not look at permissions; the screens
// honour a row only while the user's role holds "personal_display".
//
// Holds nothing: every operation runs on the querier it is given. Failures
// come back wrapped with the key or the operation, never logged here.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::identity {

class UserDisplayRepo {
 public:
  // Nothing (and no error) when the user has no row for key.
  Result<std::optional<std::string>> Get(const Context& ctx, db::Querier& q, std::string_view user_id,
                                         std::string_view key) const;
  // Every row of the user; empty when there are none.
  Result<std::map<std::string, std::string>> GetAll(const Context& ctx, db::Querier& q, std::string_view user_id) const;
  // Inserts or replaces the value. An unknown user is refused by the database.
  Status Set(const Context& ctx, db::Querier& q, std::string_view user_id, std::string_view key,
             std::string_view value) const;
  // Deleting a missing row succeeds.
  Status Delete(const Context& ctx, db::Querier& q, std::string_view user_id, std::string_view key) const;
};

}  // namespace cv::identity
