#pragma once
// Picks one of the built-in icons for an item from its name and its category
// name, in the shop's languages, and lists the built-in icons with their
// groups for the icon picker. The tables behind it are built once and
// read-only; a matcher is immutable after it is made, so any number of
// threads may use one at the same time.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::iconmatch {

// The text of a message key in exactly that language: nothing when the
// language lacks the key (no fallback to another language).
using Lookup = std::function<std::optional<std::string>(std::string_view lang, std::string_view key)>;

inline constexpr std::string_view kGenericIcon = "generic";
inline constexpr std::string_view kIconLabelPrefix = "catalog.builtin_icon.";
inline constexpr std::string_view kGroupLabelPrefix = "catalog.builtin_icon.group.";
// "1" in a language that puts the head noun of a compound word last.
inline constexpr std::string_view kHeadLastKey = "catalog.icon_match.head_last";

struct BuiltinIcon {
  std::string Key;
  std::string ID;  // the library's icon id; empty for the generic icon
  std::string Path;
  std::string I18nKey;
  std::string Group;
  // Search words joined by single spaces.
  std::string Keywords;
};

struct BuiltinIconGroup {
  std::string Key;
  std::string I18nKey;
  std::vector<BuiltinIcon> Icons;
};

// Every built-in icon in library order.
std::vector<BuiltinIcon> BuiltinIcons();
// The ten groups in their fixed order, each with its icons in library order.
std::vector<BuiltinIconGroup> BuiltinIconGroups();
// BuiltinIconGroups with each icon's search words widened by its label in
// English and in each of the languages (as lookup gives them; may be empty).
std::vector<BuiltinIconGroup> PickerIconGroups(std::span<const std::string> langs, const Lookup& lookup);

class IconMatcher {
 public:
  // Matches English keywords only.
  IconMatcher() = default;

  // The icon key for a name and its category (may be empty): a match on the
  // name wins over one on the category; kGenericIcon when nothing fits.
  std::string Icon(std::string_view name, std::string_view category) const;
  // The picture of Icon: "/public/assets/category-icons/<key>.svg".
  std::string IconPath(std::string_view name, std::string_view category) const;

  struct LabelRow {
    std::string icon;
    std::vector<std::u32string> words;
    std::u32string joined;  // " w1 w2 "
  };
  struct LangPass {
    bool english = false;
    std::vector<LabelRow> rows;
    bool head_last = false;
  };

 private:
  friend IconMatcher NewIconMatcher(std::span<const std::string> langs, const Lookup& lookup);
  std::optional<std::string> match(std::string_view text, bool head) const;

  std::vector<LangPass> passes_;
};

// The matcher for the shop's languages in preference order; without a lookup
// it matches English keywords only.
IconMatcher NewIconMatcher(std::span<const std::string> langs, const Lookup& lookup);

}  // namespace cv::iconmatch
