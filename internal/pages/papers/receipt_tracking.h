#pragma once
// The way a receipt gives its customer the order's tracking page: a QR code
// and an address on the on-screen and the printed receipt. The customer-facing
// address of a tracking page is a cloud-hosted one, never this till's own
// address on the shop's network, and this system has none: the link builder
// answers that there is no address, so no receipt shows a tracking block.
// Offering one still gives the sale its tracking token, so the order is
// tracked from the start.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv {
class Context;
}
namespace cv::db {
class Querier;
}
namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
}

namespace cv::pages::papers {

struct receiptDesign;

// The tracking block of the on-screen receipt.
struct receiptTrackingView {
  std::string QRDataURI;  // "data:image/png;base64,..."
  std::string URL;
  // The same in the customer's language (the sale screen fills it).
  std::shared_ptr<const receiptTrackingView> CustomerCopy;
};

// The tracking page's address of a token in a language; nullopt: none.
std::optional<std::string> orderTrackingLink(std::string_view token, std::string_view lang);

struct orderTrackingQR {
  std::string DataURI;  // empty when there is no address
  std::string URL;
};
orderTrackingQR orderTrackingQRForToken(std::string_view token, std::string_view lang);
// The same for a sale, after making sure the sale has its token.
orderTrackingQR orderTrackingQRView(const Context& ctx, db::Querier& q, std::string_view receipt_no,
                                    std::string_view lang);

// Whether a receipt of this sale offers the tracking QR: a completed sale,
// the design's tracking option on, on a till that follows no main till.
bool receiptTrackingQROffered(const Context& ctx, const Deps& deps, std::string_view sale_kind,
                              std::string_view sale_status, const receiptDesign& design);
// The on-screen receipt's tracking block of a completed sale, or none.
std::optional<receiptTrackingView> receiptTrackingScreenView(const Context& ctx, const Deps& deps,
                                                             std::string_view receipt_no, std::string_view sale_kind,
                                                             std::string_view lang, const receiptDesign& design);

// The printed receipt's tracking block; all empty when there is none.
struct receiptTrackingPrinted {
  std::string Raster;  // the printer's raster image command
  std::string Caption;
  std::string URL;
};
receiptTrackingPrinted receiptTrackingPrint(const Context& ctx, const Deps& deps, std::string_view receipt_no,
                                            std::string_view lang, std::string_view charset);

}  // namespace cv::pages::papers
