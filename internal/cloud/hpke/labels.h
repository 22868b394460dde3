#pragma once
// The info labels of the values the cloud seals to a till. The cloud seals
// with the same texts, so they never change; a new purpose or version is a
// new label. The test cloud includes this header.

#include <string_view>

namespace cv::directivekey {

inline constexpr std::string_view kUserPINLabel = "corvane-directive-user-pin-v01";        // 30 characters
inline constexpr std::string_view kCustomerRowsLabel = "corvane-directive-customer-row-v1";  // 33 characters

}  // namespace cv::directivekey
