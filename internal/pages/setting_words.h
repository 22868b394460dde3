#pragma once
// The words a one-word setting may hold, shared by the runtime state that
// reads them back and the settings routes that accept them.

#include <algorithm>
#include <span>
#include <string_view>

namespace cv::pages {

inline constexpr std::string_view kWindowModes[] = {"fullscreen", "kiosk", "maximized", "normal"};
inline constexpr std::string_view kBrowsingModes[] = {"category_tabs", "all_filter_chips", "strip_overflow"};
inline constexpr std::string_view kKioskPaymentModes[] = {"kiosk", "counter"};
inline constexpr std::string_view kOrderTypePromptModes[] = {"top", "before_item", "at_pay", "off"};

// Whether v is one of the words of list, exactly.
inline bool oneOf(std::string_view v, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace cv::pages
