#pragma once
// Readers of the fields of a form the route has parsed already (formField in
// settings_common.h parses it first).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::http {
class Request;
}

namespace cv::pages {

// The first value of the field (body, then query), blanks trimmed; "" when absent.
std::string formValue(const http::Request& r, std::string_view key);
// The same from the body alone.
std::string postFormValue(const http::Request& r, std::string_view key);
// The whole text as a decimal number; none for anything else (empty, a sign
// without digits, trailing text, out of range).
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace cv::pages
