#pragma once
// Plain paper text: the receipt and its voucher blocks as UTF-8 text in the same
// 42 columns, for the system print queue and the designer's preview. No
// emphasis, images or cut; centring is done with spaces. Also the cleaning of
// whole documents for paper. Pure; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/print/receipt_doc.h"

namespace cv::print {

struct VoucherSlip;

std::string RenderText(const ReceiptDoc& doc);

// clip(s, 42) behind (42 - its width) / 2 spaces, then "\n".
std::string centredLine(std::string_view s);

// Appends one voucher block as paper lines; centred makes a centred line.
void writeVoucherText(std::string& out, std::string (*centred)(std::string_view), const VoucherBlock& v);

// Copies with every printed text through paperText.
ReceiptDoc paperDoc(const ReceiptDoc& doc);
VoucherSlip paperSlip(const VoucherSlip& slip);
VoucherBlock paperVoucher(const VoucherBlock& v);
std::vector<std::string> paperTexts(const std::vector<std::string>& texts);
std::vector<KV> paperKVs(const std::vector<KV>& rows);

}  // namespace cv::print
