#pragma once
// The permission matrix: which role holds which permission, changed one
// grant at a time by a user who holds "permission_management" (or with the
// PIN of one who does). Custom roles of the cloud are shown but changed
// only there, and super admins always keep "permission_management". Each
// row also names the menu entries its permission unlocks.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::staff {


// One menu entry a permission unlocks: its label and its own visibility key.
struct menuUnlock {
  std::string LabelKey;
  std::string Predicate;
  bool operator==(const menuUnlock&) const = default;
};

// Permission -> the menu entries it unlocks, in navigation order.
std::map<std::string, std::vector<menuUnlock>, std::less<>> menuUnlocksByAction();

// The step-up summary of granting (or revoking) the action to (from) the role.
std::string permissionChangeSummary(std::string_view locale, std::string_view role, std::string_view action,
                                    bool grant);

// "GET /users/permissions" and "POST /api/users/permissions". deps outlives the router.
void registerPermissionSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::staff
