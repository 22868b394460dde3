#pragma once
// Printing of a stored sale's customer receipt: the background print after a
// sale or refund, and the one-receipt print the reprint route shares. A failed
// automatic print is audited ("print_failed") and stamped on the sale, which
// the order lists show until a later print succeeds; the receipt on screen
// learns of it by waiting for the print's outcome.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/print/printer_config.h"

namespace cv {
class Context;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::papers {


// The shop's country withholds customer documents just now (shadow mode).
extern const Error ErrCustomerDocumentsWithheld;

// What one receipt print sent: the voucher slips that went with the receipt,
// and the job's outcome. printer is the printer to blame when the print
// failed because none is set up or the one set up did not take the job;
// empty when it printed or failed for another reason.
struct ReceiptPrintOutcome {
  int slips = 0;
  Status status;
  std::optional<print::Config> printer;
};

// Prints the receipt of receipt_no in customer_locale (empty: the shop's
// default) with its voucher slips unless skip_slips, as one job under ctx.
// The reprint's form: it never opens the cash drawer.
ReceiptPrintOutcome printReceiptWith(const Context& ctx, const Deps& d, std::string_view receipt_no,
                                     std::string_view customer_locale, bool skip_slips);

// The automatic print's form: with the slips, opening the drawer for a sale
// with a cash leg or change given.
Status printReceiptNoSlips(const Context& ctx, const Deps& d, std::string_view receipt_no,
                           std::string_view customer_locale);

// Starts the automatic print of a just-stored sale as one task of
// d.AsyncWork and returns at once. actor_id is who the failure row names
// (the sale's cashier, or the signed-in user of a refund). With the policy
// "ask" or "never" no receipt prints, but a sale with a cash leg or change
// given still opens the drawer, so the cashier can give change.
void printReceiptAsync(const Deps& d, std::string receipt_no, std::string actor_id, std::string customer_locale);
// The same with the printer's settings already read for this sale (a tender
// reads them once for its print, its kitchen tickets and its answer).
void printReceiptAsync(const Deps& d, std::string receipt_no, std::string actor_id, std::string customer_locale,
                       const print::ConfigRead& printer);

// What became of the automatic print of one receipt.
enum class automaticPrint {
  kNone,     // nothing was to print (no printer, policy "ask" or "never"), or none this process knows of
  kRunning,  // still under way
  kPrinted,
  kFailed,
};
// Waits until the automatic print of receipt_no has ended, at most limit or
// until ctx ends (kRunning then). The outcomes of the newest prints are kept.
automaticPrint awaitAutomaticPrint(const Context& ctx, std::string_view receipt_no, std::chrono::nanoseconds limit);

// Replaceable for tests: the print the task makes, and its time limit.
struct receiptPrintTaskHooks {
  std::function<Status(const Context&, const Deps&, std::string_view, std::string_view)> print;
  std::chrono::milliseconds limit{15000};
  // Whether the shop's country withholds customer documents; none asks the
  // fiscal rules.
  std::function<bool(const Context&)> withheld;
};
receiptPrintTaskHooks& receiptPrintTask();
// Whether customer documents are withheld now (the hook above, else the
// fiscal rules of the shop's country).
bool customerDocumentsWithheld(const Context& ctx, const Deps& deps);

// What a failed receipt print tells the person at the till, in locale: which
// printer did not answer (its address, device or print queue) and what to
// check on it; with no printer set up, where a manager chooses one.
std::string printerFailureText(std::string_view locale, const print::Config& cfg);

// This till's printer configuration from the shared settings store (else the
// database's settings), with the first read that failed.
print::ConfigRead printerConfigFor(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::papers
