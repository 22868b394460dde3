#pragma once
// Which till a settings key belongs to: this till alone (never sent, never
// taken from a bundle), the whole shop (the main till decides), or neither.
// Plain byte-prefix tests; the till's own list wins where both match.

#include <array>
#include <string_view>

namespace cv::syncstore {

extern const std::array<std::string_view, 27> shopWideSettingPrefixes;

enum class SettingScope { kTillLocal, kShopWide, kUnlisted };
SettingScope ScopeOfSetting(std::string_view key);

}  // namespace cv::syncstore
