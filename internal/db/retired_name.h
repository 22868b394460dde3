#pragma once
// Shop-wide rows that the main till's admin bundle no longer holds, but that
// history still refers to, are retired in place: their unique name (or code)
// gets the suffix "~" and the row's own id, which frees the name for a new
// row. Lists show such a row under its old name.

#include <string>
#include <string_view>

namespace cv::db {

// text without a trailing "~" + own_id; unchanged when it does not end so (a
// suffix naming another row's id stays).
std::string stripRetireMangle(std::string_view text, std::string_view own_id);

}  // namespace cv::db
