/*
 * Turns a sale's receipt number into the tracking block of a screen or printed receipt: the token
 * is ensured first, the link is built from it, and the QR image from the link. A step that yields
 * nothing ends the chain with an empty result, so a caller gets a whole block or none, and no
 * error to handle. Token, encoding and raster failures are logged as warnings, while a missing
 * link passes silently as the normal state. Since the link builder answers nullopt, the chain
 * stops there, after the token has been ensured.
 */
#include "internal/pages/papers/receipt_tracking.h"

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/print/raster.h"
#include "internal/qrpng/qrpng.h"
#include "internal/sales/order_tracking_repo.h"

namespace cv::pages::papers {

namespace {

constexpr int kScreenTrackingQRSide = 200;
constexpr int kPrintTrackingQRSide = 240;

// The sale's token, made now when it has none; empty (logged) when it cannot be.
std::string ensuredToken(const Context& ctx, db::Querier& q, std::string_view receipt_no, std::string_view what) {
  auto token = sales::OrderTrackingRepo().EnsureOrderTrackingToken(ctx, q, receipt_no);
  // An error and an empty token count alike as no token; the log text tells them apart. The error
  // is tested first because token->empty() may be read only on a success.
  if (!token || token->empty()) {
    logging::L().Warnf("order tracking: no tracking QR {} {}: token: {}", what, receipt_no,
                       token ? std::string("empty") : token.error().message());
    return {};
  }
  return *token;
}

}  // namespace

std::optional<std::string> orderTrackingLink(std::string_view, std::string_view) {
  // The customer-facing tracking page is hosted in the cloud; this till has
  // no address of it and must never hand out its own address on the shop's
  // network.
  return std::nullopt;
}

orderTrackingQR orderTrackingQRForToken(std::string_view token, std::string_view lang) {
  auto url = orderTrackingLink(token, lang);
  if (!url) return {};
  auto png = qrpng::EncodePNG(*url, kScreenTrackingQRSide);
  if (!png) {
    logging::L().Warnf("order tracking: no tracking QR: encode: {}", png.error());
    return {};
  }
  // Both fields are filled together, so an empty DataURI is enough to tell that there is no block;
  // receiptTrackingScreenView tests just that.
  return {"data:image/png;base64," + Base64Encode(*png), *url};
}

orderTrackingQR orderTrackingQRView(const Context& ctx, db::Querier& q, std::string_view receipt_no,
                                    std::string_view lang) {
  // The token comes before the link on purpose: the sale is tracked even when no address follows.
  std::string token = ensuredToken(ctx, q, receipt_no, "for sale");
  if (token.empty()) return {};
  return orderTrackingQRForToken(token, lang);
}

bool receiptTrackingQROffered(const Context& ctx, const Deps& deps, std::string_view sale_kind,
                              std::string_view sale_status, const receiptDesign& design) {
  return sale_kind == "sale" && sale_status == "completed" && design.ShowTrackingQR &&
         deps.SyncPrimaryURL(ctx).empty();
}

std::optional<receiptTrackingView> receiptTrackingScreenView(const Context& ctx, const Deps& deps,
                                                             std::string_view receipt_no, std::string_view sale_kind,
                                                             std::string_view lang, const receiptDesign& design) {
  // The status is passed as a fixed "completed", so the caller must come here with completed sales
  // only. Db is tested before it is dereferenced below.
  if (!deps.Db || !receiptTrackingQROffered(ctx, deps, sale_kind, "completed", design)) return std::nullopt;
  orderTrackingQR qr = orderTrackingQRView(ctx, *deps.Db, receipt_no, lang);
  if (qr.DataURI.empty()) return std::nullopt;
  return receiptTrackingView{.QRDataURI = std::move(qr.DataURI), .URL = std::move(qr.URL)};
}

// Does not ask receiptTrackingQROffered itself: a call with a database ensures the token whatever
// the sale's kind or design, so the caller decides first.
receiptTrackingPrinted receiptTrackingPrint(const Context& ctx, const Deps& deps, std::string_view receipt_no,
                                            std::string_view lang, std::string_view charset) {
  if (!deps.Db) return {};
  std::string token = ensuredToken(ctx, *deps.Db, receipt_no, "on printed receipt");
  if (token.empty()) return {};
  auto url = orderTrackingLink(token, lang);
  if (!url) return {};
  auto png = qrpng::EncodePNG(*url, kPrintTrackingQRSide);
  if (!png) {
    logging::L().Warnf("order tracking: no tracking QR on printed receipt {}: encode: {}", receipt_no, png.error());
    return {};
  }
  std::string raster = print::RasterLogo(*png);
  if (raster.empty()) {
    logging::L().Warnf("order tracking: no tracking QR on printed receipt {}: raster encode failed", receipt_no);
    return {};
  }
  std::string caption = l10n::T(lang, "receipt.tracking.caption").str();
  // A caption the printer's charset cannot express is replaced as a whole by the English one.
  if (!textEncodable(caption, charset)) caption = l10n::T("en", "receipt.tracking.caption").str();
  return {std::move(raster), std::move(caption), std::move(*url)};
}

}  // namespace cv::pages::papers
