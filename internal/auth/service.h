#pragma once
// The operator signed in at the till, as every screen, permission check and
// audit row sees them. A plain value, copied freely.

#include <string>

#include "internal/data/roles.h"

namespace cv::auth {

using data::kRoleAdmin;
using data::kRoleCashier;
using data::kRoleManager;
using data::kRoleSuperAdmin;

struct User {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  // What the user may do comes from the role's grants in the store, never
  // from the name; cloud roles ("c_...") are ordinary names here.
  std::string Role;

  // Manager class: exactly "manager", "admin" or "super_admin", byte for
  // byte. Custom roles never are, whatever they grant.
  bool IsManager() const;

  bool operator==(const User&) const = default;
};

}  // namespace cv::auth
