#pragma once
// A text as a JSON string the way the system writes JSON for pages and
// signed files alike: what JSON must escape (control bytes as \u00xx in lower
// case), "<", ">", "&", U+2028 and U+2029 as \u escapes, so the text is safe
// inside HTML and a script, and each byte of invalid UTF-8 as U+FFFD.

#include <string>
#include <string_view>

namespace cv {

void AppendJSONString(std::string& out, std::string_view s);

}  // namespace cv
