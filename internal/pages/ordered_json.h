#pragma once
// JSON whose objects keep their members in the order they were written, as
// the report and shift answers list their fields.

#include <nlohmann/json_fwd.hpp>

namespace cv::pages {

using ojson = nlohmann::ordered_json;

}  // namespace cv::pages
