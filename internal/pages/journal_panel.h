#pragma once
// The sales journal's panel beside the basket: the five newest sales of
// every till, on the sale screen's first render and swapped in beside the
// receipt of a sale just stored.

#include <string>
#include <string_view>

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// The five newest sales of every till as the journal panel in locale; oob
// marks it to be swapped in beside another answer. Empty when they cannot be
// shown.
std::string journalFragment(const Context& ctx, const Deps& deps, std::string_view locale, bool oob);

}  // namespace cv::pages
