// URL-encoded forms and query strings, percent-decoding of paths, request
// targets as the server accepts them, media types and cookies. The escapes
// must decode to what they encoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/cookie.h"
#include "platform/http/mime.h"
#include "platform/http/request.h"
#include "platform/http/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  cv::http::Values values;
  // Only a crash or a sanitizer report counts, not the answer.
  (void)cv::http::ParseQuery(input, values);
  (void)cv::http::QueryUnescape(input);
  (void)cv::http::PathUnescape(input);
  if (cv::http::QueryUnescape(cv::http::QueryEscape(input)) != std::string(input)) __builtin_trap();
  if (cv::http::PathUnescape(cv::http::PathEscape(input)) != std::string(input)) __builtin_trap();

  // Only a crash or a sanitizer report counts, not the answer.
  (void)cv::http::ParseMediaType(input);

  // Cookie headers: one header value a line.
  std::vector<std::string> lines;
  for (size_t start = 0; start <= input.size();) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    lines.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  // Only a crash or a sanitizer report counts, not the answer.
  for (const auto& c : cv::http::ParseCookies(lines)) (void)cv::http::FormatSetCookie(c);

  if (auto req = cv::http::Request::New("GET", input)) {
    // Only a crash or a sanitizer report counts, not the answer.
    (void)(*req)->query();
    (void)(*req)->ParseForm();
  }
  return 0;
}
