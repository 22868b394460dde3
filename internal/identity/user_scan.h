#pragma once
// Inside the identity store only: the columns of a staff account as every
// query of users selects them, and their reading into a UserRow.

#include <optional>
#include <string>
#include <string_view>

#include "internal/db/retired_name.h"
#include "internal/db/stmt.h"
#include "internal/identity/auth_repo.h"

namespace cv::identity {

inline constexpr std::string_view kUserColumnList = "id, username, display_name, role, pin_hash, is_active";
// The same columns of the table aliased "u".
inline constexpr std::string_view kUserColumnsOfU = "u.id, u.username, u.display_name, u.role, u.pin_hash, u.is_active";

// The user's columns into u, then any columns the query selects after them.
template <typename... Extra>
Status scanUserRow(db::Rows& rows, UserRow& u, Extra&... extra) {
  std::optional<std::string> pin;
  int64_t active = 0;
  if (auto st = rows.Scan(u.ID, u.Username, u.DisplayName, u.Role, pin, active, extra...); !st) return st;
  u.Username = db::stripRetireMangle(u.Username, u.ID);
  u.PinHash = pin.value_or("");
  u.IsActive = active != 0;
  return Ok();
}

}  // namespace cv::identity
