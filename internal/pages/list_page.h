#pragma once
// The page of a long back-office list a request asks for: the catalogue's
// cards, the stock levels, the stock-take sheet, the item pickers. Such a
// list is drawn a page at a time, its next page asked for by the control at
// its end, and its search answered by the till, so a screen costs the same
// whatever the size of the shop's tables.

#include <cstdint>
#include <optional>
#include <string>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

// Places beyond this are refused: no shop's table comes near it.
inline constexpr int64_t kMaxListOffset = 100'000'000;
// Search texts longer than this (in bytes) are refused.
inline constexpr size_t kMaxListSearch = 200;

struct ListAsk {
  std::string Search;  // "q", trimmed; "" for the whole list
  int64_t Offset = 0;  // "offset": where the page starts
  bool Later = false;  // "offset" was given: a page after the first
};

// The ask of the request's query. An offset that is not a whole number from
// 0 to kMaxListOffset, or a search text over kMaxListSearch bytes, answers
// 400 with its localised text and nothing.
std::optional<ListAsk> ReadListAsk(http::ResponseWriter& w, http::Request& r);

}  // namespace cv::pages
