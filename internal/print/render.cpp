/*
 * Writes a receipt from top to bottom into one escWriter: head, info, item rows, totals, payments,
 * vouchers, codes and footer. Three rules are always printed; the other parts appear only when the
 * document has something for them. Texts go through line, while printer commands and finished
 * rasters go through raw. Alignment, bold and double size stay on in the printer until changed, so
 * each part switches back what it switched on.
 */
#include "internal/print/render.h"

#include "internal/base/text.h"
#include "internal/print/code128.h"
#include "internal/print/escpos.h"
#include "internal/print/layout.h"

namespace cv::print {

namespace {

bool blank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

}  // namespace

// Both out and line must write to the same buffer, or the alignment codes would land away from the
// texts they govern. The block starts in the caller's alignment, which Render has set to left, and
// ends left-aligned.
void writeVoucherESC(std::string& out, const std::function<void(std::string_view)>& line, const VoucherBlock& v) {
  line("");
  line(kvRow(v.Label, v.Amount));
  if (!v.Holder.empty()) line(clip(v.Holder, kPaperColumns));
  if (!v.Balance.empty()) line(clip(v.Balance, kPaperColumns));
  if (!v.BalanceAmount.empty()) line(kvRow(v.BalanceLabel, v.BalanceAmount));
  out += esc::kAlignCentre;
  if (!v.Void.empty()) line(clip(v.Void, kPaperColumns));
  // A width of 0 means the code cannot be a barcode on this paper. It is then printed as text,
  // wrapped rather than clipped so that no character is lost.
  if (v.Void.empty() && barcodeModuleWidth(v.Code) != 0) {
    barcode(out, v.Code);
  } else {
    for (const auto& piece : wrapRunes(v.Code, kPaperColumns)) line(piece);
  }
  out += esc::kAlignLeft;
}

std::string Render(const ReceiptDoc& doc) {
  escWriter w(doc.Charset);
  w.begin();
  // Sent ahead of the receipt's own content, so the drawer need not wait for the printing.
  if (doc.KickDrawer) w.raw(esc::drawerPulse(doc.DrawerPin));

  w.raw(esc::kAlignCentre);
  if (!doc.Logo.empty()) {
    w.raw(doc.Logo);
    w.raw("\n");
  }
  if (!blank(doc.StoreName)) {
    w.raw(esc::kDoubleOn);
    // Double-size characters take two columns each, hence the smaller limit.
    w.line(clip(doc.StoreName, kDoubleColumns));
    w.raw(esc::kDoubleOff);
  }
  for (const auto& h : doc.Header) w.line(clip(h, kPaperColumns));
  // The label depends on the number: with a blank order number neither is printed.
  if (std::string_view order_no = TrimUnicodeSpace(doc.OrderNo); !order_no.empty()) {
    if (std::string_view label = TrimUnicodeSpace(doc.OrderLabel); !label.empty()) w.line(clip(label, kPaperColumns));
    w.raw(esc::kBoldOn);
    w.raw(esc::kDoubleOn);
    w.line(clip(order_no, kDoubleColumns));
    w.raw(esc::kDoubleOff);
    w.raw(esc::kBoldOff);
  }

  w.raw(esc::kAlignLeft);
  w.rule();
  for (const auto& entry : doc.Info) {
    for (const auto& piece : wrapRunes(entry, kPaperColumns)) w.line(piece);
  }
  w.rule();
  for (const auto& l : doc.Lines) {
    for (const auto& row : layoutLine(l.Name, l.Qty, l.Amount, l.Sub)) w.line(row);
  }
  w.rule();
  for (const auto& t : doc.Totals) {
    // Bold surrounds every row that kvRows returns, so a total that needs more than one row is
    // bold throughout.
    if (t.Strong) w.raw(esc::kBoldOn);
    for (const auto& row : kvRows(t.Label, t.Amount)) w.line(row);
    if (t.Strong) w.raw(esc::kBoldOff);
  }
  if (!doc.Payments.empty()) {
    w.line("");
    for (const auto& p : doc.Payments) {
      for (const auto& row : kvRows(p.Label, p.Amount)) w.line(row);
    }
  }
  if (!doc.Vouchers.empty()) {
    w.line("");
    w.rule();
    if (!doc.VouchersHeading.empty()) {
      w.raw(esc::kBoldOn);
      w.line(clip(doc.VouchersHeading, kPaperColumns));
      w.raw(esc::kBoldOff);
    }
    // The block appends its codes to the writer's own buffer and its texts through the same
    // writer, which keeps them in order.
    for (const auto& v : doc.Vouchers) writeVoucherESC(w.bytes(), [&w](std::string_view t) { w.line(t); }, v);
    w.rule();
  }
  if (!doc.Barcode.empty()) {
    w.line("");
    w.raw(esc::kAlignCentre);
    barcode(w.bytes(), doc.Barcode);
    w.raw(esc::kAlignLeft);
  }
  if (!doc.FiscalQR.empty()) {
    w.line("");
    w.raw(esc::kAlignCentre);
    w.raw(doc.FiscalQR);
    w.raw("\n");
    w.raw(esc::kAlignLeft);
  }
  if (!doc.TrackingQR.empty()) {
    w.line("");
    w.raw(esc::kAlignCentre);
    if (!doc.TrackingCaption.empty()) w.line(clip(doc.TrackingCaption, kPaperColumns));
    w.raw(doc.TrackingQR);
    w.raw("\n");
    w.raw(esc::kAlignLeft);
  }
  if (!doc.Footer.empty()) {
    w.line("");
    w.raw(esc::kAlignCentre);
    for (const auto& f : doc.Footer) w.line(clip(f, kPaperColumns));
    w.raw(esc::kAlignLeft);
  }
  w.raw(esc::kFeedCut);
  return w.take();
}

}  // namespace cv::print
