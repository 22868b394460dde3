#pragma once
// The basket's lines as the tender takes them: the goods it sells, and the
// gift vouchers it issues, which the sale records as issues, not as goods.

#include <vector>

#include "internal/pos/basket_line.h"
#include "internal/pos/sales.h"

namespace cv::pos {

class Service;

// The basket's lines split for the tender: the goods, the vouchers sold,
// and the single-purpose voucher lines whose tax rate cannot be had now.
struct GiftVoucherSplit {
  std::vector<BasketLine> Others;
  std::vector<VoucherIssueInput> Issues;
  std::vector<BasketLine> Untaxed;
};
GiftVoucherSplit SplitGiftVoucherLines(const std::vector<BasketLine>& lines, const Service& basket);

}  // namespace cv::pos
