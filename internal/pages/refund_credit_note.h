#pragma once
// The credit note that follows a refund of an invoiced sale.

#include <string_view>

#include "internal/base/context.h"

namespace cv::pages {

struct Deps;

// Issues the credit note of the return when the refunded sale has an
// invoice; failures are logged, never answered.
void maybeIssueCreditNote(const Context& ctx, const Deps& deps, std::string_view return_receipt_no,
                          std::string_view original_sale_id, std::string_view actor_id);

}  // namespace cv::pages
