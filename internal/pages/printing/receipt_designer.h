#pragma once
// The receipt designer: the page on which a manager sets the shop's receipt
// design (header and footer lines, the voucher slip text, which optional parts
// print) and its logo, with a plain-text preview of a fixed sample receipt
// drawn from the unsaved form and a test print of the same sample. The design
// is stored as the shop's "receipt.*" settings, the logo as one PNG file in the
// data folder. Holds no state; every function is safe from any request at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pages/papers/receipt_builder.h"
#include "internal/print/receipt_doc.h"
#include "internal/print/voucher_slip.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::printing {

// The largest logo file an upload may carry (4 MiB); a larger one is refused whole.
inline constexpr int64_t kReceiptLogoMaxBytes = 4 * 1024 * 1024;

// The design of the request's form (first value of each field): the header
// lines trimmed with the empty ones left out, the footer trimmed, the slip text
// cleaned however long, each flag on when its field is exactly "on".
papers::receiptDesign designFromForm(http::Request& r);

// The fixed sample receipt and voucher slip the designer previews and prints,
// in locale, with the shop's name and the design's parts. The money texts are
// fixed; the receipt is dated now. Its lines and subtotal are on the shop's
// own basis, as a real receipt's: with the tax inside, or before the tax
// added on top, which then prints under them whatever the design says.
print::ReceiptDoc sampleReceiptDoc(std::string_view shop_name, std::string_view locale,
                                   const papers::receiptDesign& design, bool tax_added_on_top);
print::VoucherSlip sampleVoucherSlip(std::string_view shop_name, std::string_view locale,
                                     const papers::receiptDesign& design);

// The preview's text: the sample receipt as paper text, followed by a line
// feed and the sample slip when the design has a slip text.
std::string designerPreview(std::string_view shop_name, std::string_view locale, const papers::receiptDesign& design,
                            bool tax_added_on_top);

// "GET /receipt-designer" and "POST /api/receipt-designer/preview", "/save",
// "/logo" and "/test", all for holders of the "settings" permission.
void registerReceiptDesigner(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::printing
