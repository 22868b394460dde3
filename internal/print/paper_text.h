#pragma once
// Text measured and cleaned for the printer: widths in printer columns (one per
// character; marks that sit on the character before them take none) and the
// cleaning every printed text passes before it is laid out or encoded, so that
// no text can break the column grid or smuggle a control byte into the stream.
// Pure; safe from any thread.

#include <string>
#include <string_view>

namespace cv::print {

// U+200C, U+200D and every nonspacing (Mn) or enclosing (Me) mark.
bool zeroWidth(char32_t r);

// The characters of s that are not zero-width; an invalid UTF-8 byte counts one
// column, a wide East Asian character one too.
int DisplayWidth(std::string_view s);

// s with every invalid UTF-8 byte as "?" and every character paper cannot show
// (C0 and C1 controls, tab and line feed among them, U+2028, U+2029 and the
// bidirectional embedding and override controls U+202A to U+202E) as one space.
std::string paperText(std::string_view s);

}  // namespace cv::print
