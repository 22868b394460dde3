#pragma once
// Goods scanned by "I<n>": the stock-tracked item "item-<n>" named
// "Item <n>" at 3.00, as the sale benchmarks' books hold them.

#include <optional>
#include <string>
#include <string_view>

#include "internal/pos/service.h"

namespace cv::benchsupport {

class ItemsByCode : public pos::PriceResolver {
 public:
  std::optional<pos::BasketLine> Resolve(std::string_view code) override {
    pos::BasketLine l;
    l.SKU = std::string(code);
    l.Name = "Item " + std::string(code.substr(1));
    l.ItemID = "item-" + std::string(code.substr(1));
    l.PriceCents = money::Money::FromMinor(300);
    return l;
  }
};

}  // namespace cv::benchsupport
