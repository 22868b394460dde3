#include "internal/jsonnum/json_number.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace cv::jsonnum {

void SetShortestNumber(nlohmann::ordered_json& j, double v) {
  // Whole numbers below 2^53 are exact as integers; beyond that the double's
  // own shortest form is already what a reader expects.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    j = static_cast<int64_t>(v);
    return;
  }
  j = v;
}

nlohmann::ordered_json ShortestNumber(double v) {
  nlohmann::ordered_json j;
  SetShortestNumber(j, v);
  return j;
}

}  // namespace cv::jsonnum
