#pragma once
// The customer receipt of a stored sale as a print document, in one locale:
// the customer's when it is installed and this printer can carry it, else the
// shop's. Also the receipt design the shop keeps in its settings, the printed
// name of a payment method, and the unit-price line of pre-packed labels.
// Pure reads; safe from any request or task at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/print/receipt_doc.h"

namespace cv {
class Context;
}
namespace cv::catalog {
struct ItemLabel;
}
namespace cv::db {
class DB;
}
namespace cv::print {
struct ConfigDeps;
class pluginReceiptPolicyAsker;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::papers {


// The shop's receipt design ("receipt.*" settings).
struct receiptDesign {
  std::vector<std::string> Header;  // zero to three lines, blanks left out
  // The shop's own footer as it wrote it (a stored blank stays blank); none
  // while never set, when the receipt thanks the customer in its own language.
  std::optional<std::string> Footer;
  std::string VoucherSlipText;
  bool ShowSKU = false;
  bool ShowTax = true;
  bool ShowBarcode = true;
  bool ShowLogo = false;
  bool ShowTrackingQR = true;
};

// The shop's receipt logo, a PNG file under the data folder; the static files
// serve it to browsers at "/" followed by the same path. Its being there means
// the shop has a logo.
inline constexpr std::string_view kReceiptLogoFile = "public/assets/logo/receipt-logo.png";

// Never fails: an unreadable key counts as absent.
receiptDesign receiptDesignFromSettings(const Context& ctx, const Deps& d);
// The footer a receipt in locale shows: the shop's own, else the thanks of
// the catalogue in that locale.
std::string receiptFooterIn(const receiptDesign& design, std::string_view locale);
// The raster command of the shop's receipt logo; "" when the design shows
// none or the file cannot be used.
std::string receiptLogoRaster(const receiptDesign& design);
// Whether the printer's character set can print every letter of s.
bool textEncodable(std::string_view s, std::string_view charset);

// The printer configuration's sources over the record: this till's settings
// (the printer's keys read together on the first ask, so one is made for each
// resolve) and the plug-ins' receipt policies, asked on the process's plug-in
// bus (receiptPolicyAskerFor of the record's database; none without one).
print::ConfigDeps printerConfigDeps(const Deps& d);
// The receipt-policy asker of a database handle, over the process's plug-in
// bus with that database attached (SharedBusAsks), made on first use and kept
// for the life of the process; its answer is cached per bus generation.
print::pluginReceiptPolicyAsker& receiptPolicyAskerFor(const std::shared_ptr<db::DB>& db);

// The shop's name for documents; "" while it is a placeholder or unreadable.
std::string shopNameOrEmpty(const Context& ctx, const Deps& d);
// The shop's language, which every paper prints in: the process default
// locale, "en" when unset.
std::string shopLocale();

// A gift voucher as the receipt prints it.
struct receiptVoucher {
  std::string ID;
  std::string HolderLabel;
  int64_t OriginalAmount = 0;
  std::string Status;  // "void" when no longer valid
  std::string CreatedAt;
};
// A voucher top-up taken in a sale.
struct receiptTopUp {
  std::string VoucherID;
  std::string HolderLabel;
  int64_t Amount = 0;
  int64_t BalanceAfter = 0;
  bool Reversed = false;
  bool VoucherVoid = false;
  std::string CreatedAt;
};
// Where the receipt finds the vouchers a sale issued or topped up (oldest
// first): the voucher store, unless a function is set here.
struct receiptVoucherSource {
  std::function<std::vector<receiptVoucher>(const Context&, std::string_view sale_id)> Issued;
  std::function<std::vector<receiptTopUp>(const Context&, std::string_view sale_id)> TopUps;
};
// Replaceable for tests.
receiptVoucherSource& receiptVouchers();

// The document of the sale in exactly this locale. "receipt <no> not found"
// for a receipt number without a sale; store errors of the sale read as they
// came.
Result<print::ReceiptDoc> buildReceiptDocIn(const Context& ctx, const Deps& d, std::string_view receipt_no,
                                            std::string_view locale);
// In the shop's default locale.
Result<print::ReceiptDoc> buildReceiptDoc(const Context& ctx, const Deps& d, std::string_view receipt_no);
// The document to print for a customer who reads customer_locale.
Result<print::ReceiptDoc> customerReceiptDoc(const Context& ctx, const Deps& d, std::string_view receipt_no,
                                             std::string_view customer_locale);
// Whether every printed text of the document prints in its character set.
bool receiptDocEncodable(const print::ReceiptDoc& doc);

print::VoucherBlock issuedVoucherBlock(std::string_view locale, std::string_view charset, const receiptVoucher& v);
// "card", "cash", "gift" and "voucher" in the locale; a plug-in's tender by
// its entry's label; any other method as stored, its first letter in upper
// case.
std::string receiptMethodLabel(std::string_view locale, std::string_view method);
// Some header line equals text, both trimmed, ignoring case.
bool headerHasLine(const std::vector<std::string>& header, std::string_view text);
// Some header line contains the trimmed text, ignoring case; never for a blank text.
bool headerContains(const std::vector<std::string>& header, std::string_view text);

// The "… per kg / litre / item" line of a pre-packed item's shelf label, while
// the shop turned unit prices on; "" otherwise.
std::string prePackUnitPriceText(const Context& ctx, const Deps& d, std::string_view charset,
                                 const catalog::ItemLabel& item);

}  // namespace cv::pages::papers
