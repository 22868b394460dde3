#pragma once
// The eight colours an item may carry on its sale-screen tile. An item stores
// the hex code (or nothing); pickers name each colour by its message key.

#include <array>
#include <string_view>

namespace cv::catalogtypes {

struct ItemColor {
  std::string_view Key;
  std::string_view Hex;
  std::string_view MessageKey;
};

inline constexpr std::array<ItemColor, 8> kItemColors{{
    {"slate", "#0f172a", "catalog.color.slate"},
    {"indigo", "#4338ca", "catalog.color.indigo"},
    {"teal", "#0f766e", "catalog.color.teal"},
    {"amber", "#b45309", "catalog.color.amber"},
    {"rose", "#be185d", "catalog.color.rose"},
    {"violet", "#7c3aed", "catalog.color.violet"},
    {"sky", "#0369a1", "catalog.color.sky"},
    {"stone", "#57534e", "catalog.color.stone"},
}};

// Empty (no colour) or exactly one of the hex codes above, written in lower
// case: stored colours are compared as text, so "#0F172A" is refused rather
// than kept as a second spelling.
constexpr bool ValidItemColor(std::string_view color) {
  if (color.empty()) return true;
  for (const auto& c : kItemColors) {
    if (c.Hex == color) return true;
  }
  return false;
}

}  // namespace cv::catalogtypes
