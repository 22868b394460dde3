#include "internal/pages/form_values.h"

#include <charconv>

#include "internal/base/text.h"
#include "platform/http/request.h"

namespace cv::pages {

std::string formValue(const http::Request& r, std::string_view key) { return TrimmedCopy(r.form().Get(key)); }

std::string postFormValue(const http::Request& r, std::string_view key) { return TrimmedCopy(r.post_form().Get(key)); }

std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace cv::pages
