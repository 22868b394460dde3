#pragma once
// The basket view as the sale screen receives it: camelCase keys in a fixed
// order, amounts as integers of minor units, quantities without a decimal
// point when whole, and empty optional fields left out. Screen-only state
// (age checks, open sheets, refusal notes) is never written.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/pos/basket.h"

namespace cv::pos {

void to_json(nlohmann::ordered_json& j, const BasketLine& line);
void to_json(nlohmann::ordered_json& j, const Basket& view);

// The view as JSON text. Text that is not valid UTF-8 is written with
// replacement characters rather than failing.
std::string BasketJSON(const Basket& view);

}  // namespace cv::pos
