#pragma once
// The voucher slip: a sheet of its own for each gift voucher sold, topped up or
// reprinted, that the customer can hand on. Printed as ESC/POS behind the
// receipt, or as plain paper text for the system print queue. Pure.

#include <string>
#include <vector>

#include "internal/print/receipt_doc.h"

namespace cv::print {

struct VoucherSlip {
  std::string StoreName;
  std::vector<std::string> Header;  // the receipt design's header lines
  std::string Logo;                 // raster command or empty
  std::string Charset;
  VoucherBlock Voucher;
  std::string Note;               // the reprint line, say
  std::string Date;               // issued on or topped up on
  std::vector<std::string> Text;  // the shop's slip text; an empty element is an empty line
};

std::string RenderVoucherSlip(const VoucherSlip& slip);
std::string RenderVoucherSlipText(const VoucherSlip& slip);

}  // namespace cv::print
