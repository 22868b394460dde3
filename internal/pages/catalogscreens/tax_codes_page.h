#pragma once
// The tax codes screen ("/catalog/tax-codes"): every code with its rate, its
// takeaway rate and whether it is in use, created and edited beside the
// table; the catalogue shell also opens it inside its dialog.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/tax_codes.h"
#include "platform/template/value.h"

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {

// A typed rate ("20", "7,5", "10.70") in basis points: digits, one optional
// "." or "," with at most two decimals, at most 100; "invalid rate" otherwise.
Result<int64_t> parsePercentToBP(std::string_view text);

// The rows of the table, in the order given, for the locale.
tmpl::List buildTaxCodeRows(const std::vector<catalog::TaxCodeView>& codes, std::string_view locale);

// "GET /catalog/tax-codes", "POST /api/catalog/tax-codes" and
// "POST /api/catalog/tax-codes/update", all for "tax_code_management".
void registerTaxCodes(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::catalogscreens
