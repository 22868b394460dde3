#pragma once
// The kitchen ticket: what one kitchen station is to prepare for an order, in
// double size so it reads from across the kitchen. ESC/POS only. Pure.

#include <string>
#include <string_view>
#include <vector>

namespace cv::print {

struct KitchenItem {
  std::string Qty;  // formatted
  std::string Name;
  std::vector<std::string> Modifiers;  // one line each
  std::string Mode;                    // the item's own order type within a mixed order; may be empty
};

// heading is the station's name; order_label the translated label above the
// order number ("ORDER" when empty). Texts print trimmed.
std::string RenderKitchenTicket(std::string_view heading, std::string_view order_no, std::string_view order_label,
                                std::string_view order_type, std::string_view table, std::string_view time,
                                const std::vector<KitchenItem>& items, std::string_view charset);

}  // namespace cv::print
