#pragma once
// The built-in icon set of the rail, the menu and settings tiles and the
// notices: 24 x 24 stroke drawings that take the colour of the text around
// them and are hidden from assistive technology. Pure functions.

#include <span>
#include <string>
#include <string_view>

#include "platform/template/value.h"

namespace cv::render {

// The whole inline SVG of the named icon; empty for a name not in the set.
std::string iconHTML(std::string_view name);
// The same, typed as markup for templates and page code.
tmpl::HTML Icon(std::string_view name);
// Every icon name, in the set's order.
std::span<const std::string_view> IconNames();

}  // namespace cv::render
