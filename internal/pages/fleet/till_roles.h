#pragma once
// Changing a joined till's fleet role on the main till: from its roster
// ("POST /api/tills/{id}/role", a manager) and by the till itself over the
// peer API ("POST /api/sync/till-role"), which may only lower itself to
// "satellite": raising a till to "additional" takes a manager.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::db {
class Querier;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::fleet {

struct roleChange {
  std::string previous;
  bool found = false;
};
// Sets the till's role; a real change is audited ("role_changed" with
// {"from","to"}), a failed audit only logged.
Result<roleChange> changeTillRole(const Context& ctx, db::Querier& q, std::string_view actor_id,
                                  std::string_view till_id, std::string_view role);

void registerTillRole(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::fleet
