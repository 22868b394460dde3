#pragma once
// Text made safe to stand in HTML markup, as element content or as a quoted
// attribute value: & < > " ' become entities, every other byte (NUL
// included) passes through unchanged, so callers may frame placeholders
// with bytes no markup holds.

#include <string>
#include <string_view>

namespace cv {

std::string EscapeHTML(std::string_view s);

}  // namespace cv
