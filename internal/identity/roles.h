#pragma once
// The four built-in role keys. Further roles come from the cloud ("c_...").

#include <string_view>

namespace cv::identity {

inline constexpr std::string_view kRoleCashier = "cashier";
inline constexpr std::string_view kRoleManager = "manager";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleSuperAdmin = "super_admin";

}  // namespace cv::identity
