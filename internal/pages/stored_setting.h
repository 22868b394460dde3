#pragma once
// One setting as the pages read it for display or a decision that has a safe
// default: a failed read counts as unset.

#include <string>
#include <string_view>

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// The stored value; "" when it is unset, cannot be read or there is no store.
std::string storedSetting(const Context& ctx, const Deps& deps, std::string_view key);
// The same with the blanks at both ends trimmed.
std::string storedSettingTrimmed(const Context& ctx, const Deps& deps, std::string_view key);

}  // namespace cv::pages
