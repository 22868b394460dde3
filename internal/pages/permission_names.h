#pragma once
// The names of the permissions that more than one file of the page layer checks.

#include <string_view>

namespace cv::pages {

inline constexpr std::string_view kCatalogManagement = "catalog_management";
inline constexpr std::string_view kPermissionManagement = "permission_management";
inline constexpr std::string_view kPriceOverride = "price_override";
inline constexpr std::string_view kRefund = "refund";
inline constexpr std::string_view kUserManagement = "user_management";
inline constexpr std::string_view kVoidCompWaste = "void_comp_waste";

}  // namespace cv::pages
