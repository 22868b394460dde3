#pragma once
// Audit rows of the staff and sign-in screens: stamped now, and naming both
// people when a manager's PIN approved the change.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::db {
class Querier;
}  // namespace cv::db

namespace cv::pages {

// The current instant as RFC 3339 UTC text with whole seconds.
std::string auditTimeNow();

// One row on q (the pool, or the transaction the change it records is part
// of): actor_id acted; blocked_actor_id (when not empty) is the signed-in user
// whose own rights did not allow it.
Status writeAudit(const Context& ctx, db::Querier& q, std::string_view actor_id, std::string_view blocked_actor_id,
                  std::string_view entity_type, std::string_view entity_id, std::string_view action,
                  const nlohmann::json& details);

}  // namespace cv::pages
