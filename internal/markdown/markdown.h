#pragma once
// Markdown with the GitHub extensions (tables, strikethrough, autolinked
// addresses, task lists) to HTML that pages insert without escaping. The
// source is text the till ships or downloads, never trusted markup: raw HTML
// is dropped, and a link or image whose address has a scheme other than
// http, https or mailto is removed (a link keeps its text). Headings get no
// id attributes. Safe from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::markdown {

struct Options {
  // Every heading moves this many levels down, at most to level 6.
  int heading_shift = 0;
  // Asked for every image that survived the address check, in document
  // order: nothing removes it, a destination keeps it with that address and
  // loading="lazy". Without a function images stay as written.
  std::function<std::optional<std::string>(std::string_view destination)> image;
};

// The rendered HTML; fails only when the renderer itself does.
Result<std::string> ToHTML(std::string_view source, const Options& opts = {});

// Whether an address may stand in a link: relative, or http, https or mailto.
bool SafeURL(std::string_view url);

}  // namespace cv::markdown
