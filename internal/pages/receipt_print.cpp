/*
 * With no printer configured, a print that is waited for reports zero slips and a failure whatever
 * its arguments, while the background print does nothing and logs nothing.
 */
#include "internal/pages/receipt_print.h"

#include "internal/pages/deps.h"

namespace cv::pages {

ReceiptPrintOutcome printReceiptWith(const Context&, const Deps&, std::string_view, std::string_view, bool) {
  return {0, Fail(Error("no printer configured"))};
}

Status printReceiptNoSlips(const Context& ctx, const Deps& d, std::string_view receipt_no,
                           std::string_view customer_locale) {
  return printReceiptWith(ctx, d, receipt_no, customer_locale, false).status;
}

void printReceiptAsync(const Deps&, std::string, std::string, std::string) {}

}  // namespace cv::pages
