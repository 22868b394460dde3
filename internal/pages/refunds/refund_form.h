#pragma once
// The refund form as the refund screen posts it: a quantity per line of the
// sale ("qty_<index>"), which the sale engine turns into the refund's lines
// and shares (pos::refundLinesFromTyped).

#include <string_view>

#include "internal/base/error.h"
#include "internal/pos/return_lines.h"

namespace cv::http {
class Values;
}

namespace cv::pages::refunds {

// The refund the form asks for; empty or "0" skips a line.
Result<pos::refundLines> refundLinesFromForm(pos::refundGuardState& gs, std::string_view location_id,
                                             bool tax_inclusive, const sales::SaleDetail& sale,
                                             const http::Values& form);

}  // namespace cv::pages::refunds
