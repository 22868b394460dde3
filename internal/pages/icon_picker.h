#pragma once
// The groups of the item editor's icon picker: every built-in picture under
// its group's heading, with the words its filter matches and the name a
// screen reader says.

#include <string_view>

#include "platform/template/value.h"

namespace cv::pages {

// A list of groups {Key, I18nKey, Icons}, each icon {Key, Path, Label, Words},
// in library order. Label is the icon's name in the locale, else in English,
// else its key; Words holds the library's search words and those names.
tmpl::Value pickerGroupsValue(std::string_view locale);

}  // namespace cv::pages
