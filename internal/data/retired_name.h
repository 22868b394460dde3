#pragma once
// Shop-wide rows that the main till's admin bundle no longer holds, but that
// history still refers to, are retired in place: their unique name gets the
// suffix "~" and the row's own id, which frees the name for a new row. Lists
// show such a row under its old name.

#include <string>
#include <string_view>

namespace cv::data {

// name without a trailing "~" + id; unchanged when it does not end so (a
// suffix naming another row's id stays).
std::string withoutRetiredSuffix(std::string name, std::string_view id);

}  // namespace cv::data
