#pragma once
// A PIN read from a posted form the way staff typed it: on an Arabic or
// Persian keyboard its digits arrive as that language's own and are read as
// ASCII, so the PIN rule, the hash and the sign-in see one spelling of it.

#include <string>
#include <string_view>

namespace cv::http {
class Request;
}

namespace cv::pages {

// The body value of field with its native digits made ASCII (l10n::ASCIIDigits).
std::string postedPIN(http::Request& r, std::string_view field);

}  // namespace cv::pages
