#pragma once
// The ESC/POS receipt: a ReceiptDoc laid out in 42 columns and encoded in its
// character set, from the initialise command to the feed and cut. Pure; any
// number of jobs may render at once.

#include <functional>
#include <string>
#include <string_view>

#include "internal/print/receipt_doc.h"

namespace cv::print {

std::string Render(const ReceiptDoc& doc);

// Appends one voucher block; line encodes a text in the caller's character set
// and ends it with a line feed. Shared by the receipt and the voucher slip.
void writeVoucherESC(std::string& out, const std::function<void(std::string_view)>& line, const VoucherBlock& v);

}  // namespace cv::print
