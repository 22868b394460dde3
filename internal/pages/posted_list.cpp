/*
 * Parses the posted body first, since the form is empty until then, and copies the field's values,
 * in posted order, into a vector the caller owns. A failed parse comes back as the error, while an
 * absent field gives an empty list.
 */
#include "internal/pages/posted_list.h"

#include "internal/base/text.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {
constexpr int64_t kListMemory = 1 << 20;
}

Result<std::vector<std::string>> postedList(http::Request& r, std::string_view field) {
  Status parsed = r.header().Get("Content-Type").starts_with("multipart/form-data") ? r.ParseMultipartForm(kListMemory)
                                                                                     : r.ParseForm();
  if (!parsed) return Fail(parsed.error());
  std::vector<std::string> out;
  const auto* all = r.form().All(field);
  if (!all) return out;
  // Two or more values keep their commas: a lone "a, b" gives "a" and "b", but "a, b" posted
  // beside "c" gives two entries.
  if (all->size() == 1 && all->front().find(',') != std::string::npos) {
    for (auto part : Split(all->front(), ',')) out.emplace_back(TrimSpace(part));
  } else {
    for (const auto& v : *all) out.emplace_back(TrimSpace(v));
  }
  return out;
}

}  // namespace cv::pages
