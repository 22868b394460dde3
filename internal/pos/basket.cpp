#include "internal/pos/basket.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace cv::pos {

namespace {

int64_t lineCount(const BasketLine& l) {
  if (l.IsWeighed) return 1;
  const double n = std::trunc(l.Qty + 0.5);
  // A quantity beyond any count a screen shows is held at the ends of the range.
  if (std::isnan(n)) return 0;
  if (n >= 9.2e18) return INT64_MAX;
  if (n <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(n);
}

int64_t addCount(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

int64_t Basket::ItemCount() const {
  int64_t n = 0;
  for (const auto& l : Lines) n = addCount(n, lineCount(l));
  return n;
}

std::map<std::string, int64_t> Basket::ItemCountsByItem() const {
  std::map<std::string, int64_t> out;
  for (const auto& l : Lines) {
    if (l.ItemID.empty()) continue;
    auto& n = out[l.ItemID];
    n = addCount(n, lineCount(l));
  }
  std::erase_if(out, [](const auto& kv) { return kv.second <= 0; });
  return out;
}

std::string Basket::ItemCountsJSON() const {
  try {
    return nlohmann::json(ItemCountsByItem()).dump();
  } catch (const nlohmann::json::exception&) {
    // An item id that is not valid UTF-8.
    return "{}";
  }
}

bool Basket::HasDineInLine() const {
  if (Lines.empty()) return OrderType != kTakeaway;
  for (const auto& l : Lines) {
    if (l.OrderType != kTakeaway) return true;
  }
  return false;
}

std::string DerivedOrderType(const std::vector<BasketLine>& lines, std::string_view basket_order_type) {
  if (lines.empty()) return basket_order_type == kTakeaway ? std::string(kTakeaway) : std::string();
  bool takeaway = false, eat_in = false;
  for (const auto& l : lines) (l.OrderType == kTakeaway ? takeaway : eat_in) = true;
  if (takeaway && eat_in) return "mixed";
  return takeaway ? std::string(kTakeaway) : std::string();
}

}  // namespace cv::pos
