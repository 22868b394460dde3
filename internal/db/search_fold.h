#pragma once
// The search form of a text: trimmed, in NFC, case-folded so that case,
// composed or decomposed accents, the German sharp s and the Turkish dotted
// and dotless i all compare equal. The SQL function cv_search_fold applies the
// same fold inside queries, so a stored name and a typed query meet in one
// form without a stored folded column. Pure and thread-safe.

#include <string>
#include <string_view>

namespace cv::db {

std::string SearchFold(std::string_view text);

// Appends the search form of text to out (out is not cleared).
void SearchFoldInto(std::string_view text, std::string& out);

// Registers cv_search_fold for every connection the database layer opens.
void RegisterSearchFold();

}  // namespace cv::db
