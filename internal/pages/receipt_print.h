#pragma once
// Printing of a stored sale's customer receipt: the background print after a
// sale or refund, and the one-receipt print the reprint route shares.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// What one receipt print sent: the voucher slips that went with the receipt,
// and the job's outcome.
struct ReceiptPrintOutcome {
  int slips = 0;
  Status status;
};

// Prints the receipt of receipt_no in customer_locale (empty: the shop's
// default) with its voucher slips unless skip_slips, as one job under ctx.
ReceiptPrintOutcome printReceiptWith(const Context& ctx, const Deps& d, std::string_view receipt_no,
                                     std::string_view customer_locale, bool skip_slips);

// printReceiptWith with the slips, answering only the outcome.
Status printReceiptNoSlips(const Context& ctx, const Deps& d, std::string_view receipt_no,
                           std::string_view customer_locale);

// Starts the automatic print of a just-stored sale as one task of
// d.AsyncWork and returns at once. actor_id is who the failure row names
// (the sale's cashier, or the signed-in user of a refund).
void printReceiptAsync(const Deps& d, std::string receipt_no, std::string actor_id, std::string customer_locale);

}  // namespace cv::pages
