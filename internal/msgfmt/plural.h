#pragma once
// Plural categories of the Unicode CLDR cardinal rules, evaluated on the
// operands of a number's plain text so that "1.0" (one visible fraction digit)
// and "1" can fall into different categories.

#include <string_view>

namespace cv::msgfmt {

// "zero", "one", "two", "few", "many" or "other" for the plain decimal text
// operand in the language of locale (a BCP 47 tag; "_" is read as "-"). A
// locale that is not a valid tag gets the English rules.
std::string_view PluralCategory(std::string_view locale, std::string_view operand);

}  // namespace cv::msgfmt
