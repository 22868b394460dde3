#pragma once
// The column layout of every printed document: 42 columns on 80 mm paper, 21 in
// double size, widths counted with DisplayWidth. These helpers never refuse a
// text: what does not fit is clipped or wrapped. The end-of-day print-outs use
// clip and wrapWords too, so their behaviour is a contract. Pure; safe from any
// thread.

#include <string>
#include <string_view>
#include <vector>

namespace cv::print {

inline constexpr int kPaperColumns = 42;
inline constexpr int kDoubleColumns = 21;

// The longest front of s that is at most n columns wide. Zero-width characters
// stay with the character before them, so an accent is never cut from its
// letter; n below 1 gives "".
std::string clip(std::string_view s, int n);

// s cut every n columns, regardless of words; s alone when it fits or n < 1.
std::vector<std::string> wrapRunes(std::string_view s, int n);

// s filled greedily into lines of at most n columns, words joined by one space;
// a word wider than n is cut with wrapRunes. A text of only white space wider
// than n gives no lines; any text that fits (or n < 1) gives s alone.
std::vector<std::string> wrapWords(std::string_view s, int n);

// One 42-column row: the label left, the amount right. When both do not fit,
// the label is clipped so that one space separates them.
std::string kvRow(std::string_view label, std::string_view amount);

// A label and its amount in as many rows as the label needs, so no word of
// it is lost: the one kvRow when both fit, else the label wrapped at its
// words, the amount at the right of its last row when it fits there after one
// space, else on a row of its own; every row 42 columns wide.
std::vector<std::string> kvRows(std::string_view label, std::string_view amount);

// The rows of one item: "qty x name" (name alone for a quantity of "" or "1")
// with the amount at the right, or the clipped label above a right-aligned
// amount when they do not fit in one row; then each line of the detail wrapped
// at 40 columns behind two spaces.
std::vector<std::string> layoutLine(std::string_view name, std::string_view qty, std::string_view amount,
                                    std::string_view sub);

}  // namespace cv::print
