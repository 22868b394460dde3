#pragma once
// The shelf label of one item: name, price in double size, the unit price and
// the item's code as a barcode. ESC/POS; the caller repeats the bytes once per
// copy in one job. Pure.

#include <string>
#include <string_view>

namespace cv::print {

std::string RenderLabelWithUnitPrice(std::string_view name, std::string_view price, std::string_view unit_price,
                                     std::string_view code, std::string_view charset);

}  // namespace cv::print
