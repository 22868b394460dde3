#pragma once
// The code a self-order basket adds an item by.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::pages::selforder {

// The item's first barcode when an enabled symbology accepts it, else its
// SKU; empty when it has neither, and then it cannot be ordered this way.
std::string kioskItemCode(std::string_view sku, const std::vector<std::string>& barcodes,
                          const std::vector<std::string>& symbologies);
// The same from the item's first barcode alone (none without barcodes).
std::string kioskItemCode(std::string_view sku, std::optional<std::string_view> first_barcode,
                          const std::vector<std::string>& symbologies);

}  // namespace cv::pages::selforder
