#pragma once
// Look-ups of many codes at once, for a whole file of them (a catalogue
// import's preview): a few hundred codes per statement instead of one or two
// statements per code, each answered as its single look-up answers it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/barcodes.h"
#include "internal/db/querier.h"

namespace cv::catalog {

// BarcodeExists of each code, in their order.
Result<std::vector<bool>> BarcodesExist(const Context& ctx, db::Querier& q, const BarcodeRepo& repo,
                                        std::span<const std::string_view> codes);
// SKUExists of each SKU, in their order.
Result<std::vector<bool>> SKUsExist(const Context& ctx, db::Querier& q, std::span<const std::string_view> skus);

}  // namespace cv::catalog
