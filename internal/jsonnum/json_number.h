#pragma once
// A real number as JSON in the shortest form that reads back as the same
// value, with no decimal point for a whole number (2, -0.5, 1.25): the form
// other tills and the cloud expect for quantities.

#include <nlohmann/json_fwd.hpp>

namespace cv::jsonnum {

void SetShortestNumber(nlohmann::ordered_json& j, double v);
nlohmann::ordered_json ShortestNumber(double v);

}  // namespace cv::jsonnum
