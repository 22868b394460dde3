/*
 * Collects the typed quantity of each sale line, in the sale's own order, and passes the texts on
 * unparsed to the sale engine.
 */
#include "internal/pages/refunds/refund_form.h"

#include <string>
#include <vector>

#include "platform/http/values.h"

namespace cv::pages::refunds {

Result<pos::refundLines> refundLinesFromForm(pos::refundGuardState& gs, std::string_view location_id,
                                             bool tax_inclusive, const sales::SaleDetail& sale,
                                             const http::Values& form) {
  std::vector<std::string> typed;
  typed.reserve(sale.Lines.size());
  // Slot i must stay sale line i: two lines read "qty_0" and "qty_1".
  for (size_t i = 0; i < sale.Lines.size(); ++i) typed.emplace_back(form.Get("qty_" + std::to_string(i)));
  return pos::refundLinesFromTyped(gs, location_id, tax_inclusive, sale, typed);
}

}  // namespace cv::pages::refunds
