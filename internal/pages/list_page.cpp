/*
 * Reads the search text and page start from a list request's query and checks both; when it
 * returns nullopt the 400 answer is already written, so the caller must write nothing more.
 */
#include "internal/pages/list_page.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/pages/errors.h"
#include "platform/http/http.h"

namespace cv::pages {

std::optional<ListAsk> ReadListAsk(http::ResponseWriter& w, http::Request& r) {
  ListAsk ask;
  ask.Search = std::string(TrimSpace(r.query().Get("q")));
  if (ask.Search.size() > kMaxListSearch) {
    LocalizedError(w, r, 400, "common.error.search_too_long");
    return std::nullopt;
  }
  ask.Later = r.query().Has("offset");
  if (ask.Later) {
    std::string_view text = r.query().Get("offset");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ask.Offset);
    // from_chars stops at the first character it cannot use, so "20x" is caught by the end check.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ask.Offset < 0 ||
        ask.Offset > kMaxListOffset) {
      LocalizedError(w, r, 400, "common.error.list_offset");
      return std::nullopt;
    }
  }
  return ask;
}

}  // namespace cv::pages
