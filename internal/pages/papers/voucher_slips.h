#pragma once
// The gift voucher slips that do not come out of a receipt's print job: the
// reprint of one voucher's slip on the receipt printer, the same slip for the
// browser's print dialog, and the browser slips of a just-finished sale.
// A reprint speaks the shop's default language, not the operator's. Each call
// reads the settings through the shared handle and keeps no state, so calls
// from several requests may run at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::print {
struct Config;
struct VoucherSlip;
}  // namespace cv::print

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::papers {


// A voucher as tills exchange it.
struct syncVoucherRow {
  std::string ID;
  std::string HolderLabel;
  int64_t OriginalAmount = 0;
  std::string Status;        // "void" for a voided voucher
  std::string IssuedSaleID;  // empty when it was not sold in a sale
  std::string CreatedAt;     // as stored
};

// A voucher issued or topped up in the finished sale.
struct receiptVoucherIssue {
  std::string Code;
  int64_t Amount = 0;
  std::string Holder;
  bool TopUp = false;
  int64_t Balance = 0;  // after a top-up
  bool HasBalance = false;
  std::string At;  // as stored
};

// One slip for the browser, already translated and formatted.
struct browserVoucherSlip {
  std::string StoreName;
  std::vector<std::string> Header;
  std::string Label;
  std::string Amount;
  std::string Holder;
  std::string Balance;
  std::string Code;
  std::string Note;
  std::string Date;
  std::vector<std::string> Text;
};

// The slips of one page, with the page's language and direction.
struct browserSlipSet {
  std::string Lang;
  std::string Dir;  // "rtl" or "ltr"
  std::vector<browserVoucherSlip> Slips;
};

inline void TemplateFields(tmpl::Fields<browserVoucherSlip>& f) {
  f("StoreName", &browserVoucherSlip::StoreName)("Header", &browserVoucherSlip::Header)(
      "Label", &browserVoucherSlip::Label)("Amount", &browserVoucherSlip::Amount)("Holder", &browserVoucherSlip::Holder)(
      "Balance", &browserVoucherSlip::Balance)("Code", &browserVoucherSlip::Code)("Note", &browserVoucherSlip::Note)(
      "Date", &browserVoucherSlip::Date)("Text", &browserVoucherSlip::Text);
}
inline void TemplateFields(tmpl::Fields<browserSlipSet>& f) {
  f("Lang", &browserSlipSet::Lang)("Dir", &browserSlipSet::Dir)("Slips", &browserSlipSet::Slips);
}

extern const Error ErrNoReceiptPrinter;  // "no receipt printer is configured on this till"

// The reprint's slip, for this printer's character set. The balance shows
// only when show_balance is set and it differs from the issued value.
print::VoucherSlip voucherSlipFor(const Context& ctx, const Deps& deps, int64_t balance, bool show_balance, Time now,
                                  const syncVoucherRow& v, const print::Config& cfg);
// Prints the reprint on the receipt printer. Refuses while customer
// documents are withheld (ErrCustomerDocumentsWithheld) and without a
// receipt printer (ErrNoReceiptPrinter); the print job's error as it came.
Status printVoucherSlipIn(const Context& ctx, const Deps& deps, int64_t balance, bool show_balance, Time now,
                          const syncVoucherRow& v);
// The reprint for the browser: no logo, code page or void notice.
browserVoucherSlip browserVoucherSlipFor(const Context& ctx, const Deps& deps, int64_t balance, bool show_balance,
                                         Time now, const syncVoucherRow& v);
// One browser slip per issue, in order.
std::vector<browserVoucherSlip> receiptBrowserSlips(std::string_view locale, std::string_view shop_name,
                                                    const std::vector<std::string>& header,
                                                    const std::vector<std::string>& text,
                                                    const std::vector<receiptVoucherIssue>& issues);
// A template of "ui/partials/voucher_slip_paper.html" executed with data.
Result<std::string> renderBrowserSlips(std::string_view name, std::string_view locale, const tmpl::Value& data);

}  // namespace cv::pages::papers
