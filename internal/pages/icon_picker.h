#pragma once
// The groups of the item editor's icon picker from the built-in icon library:
// a list of {Key, I18nKey, Icons}, each icon {Key, ID, Path, I18nKey, Group,
// Keywords (space-separated search words)}, in library order. The same shape
// as the shop's picker groups, which widen the search words with the icons'
// names in the shop's languages and replace this list where they exist.

#include "platform/template/value.h"

namespace cv::pages {

tmpl::Value pickerGroupsValue();

}  // namespace cv::pages
