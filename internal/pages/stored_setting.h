#pragma once
// One setting as the pages read it for display or a decision that has a safe
// default (a failed read counts as unset), or read with its error for a
// decision that has none.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// The stored value; "" when it is unset, cannot be read or there is no store.
std::string storedSetting(const Context& ctx, const Deps& deps, std::string_view key);
// The same with the blanks at both ends trimmed.
std::string storedSettingTrimmed(const Context& ctx, const Deps& deps, std::string_view key);

// The shared settings store's value of key, else the database's.
Result<std::optional<std::string>> readSetting(const Context& ctx, const Deps& deps, std::string_view key);

}  // namespace cv::pages
