/*
 * Turns a VoucherSlip into one string, either ESC/POS bytes collected by an escWriter or plain
 * text. Both forms run in the same order: store name, header lines, rule, voucher block, date,
 * note, the shop's text, closing rule; a logo appears on the printer only. The voucher block is
 * left to writeVoucherESC and writeVoucherText, which are handed the means to write a line.
 */
#include "internal/print/voucher_slip.h"

#include "internal/base/text.h"
#include "internal/print/escpos.h"
#include "internal/print/layout.h"
#include "internal/print/paper.h"
#include "internal/print/render.h"

namespace cv::print {

std::string RenderVoucherSlip(const VoucherSlip& slip) {
  escWriter w(slip.Charset);
  w.begin();
  w.raw(esc::kAlignCentre);
  if (!slip.Logo.empty()) {
    w.raw(slip.Logo);
    w.raw("\n");
  }
  if (!TrimUnicodeSpace(slip.StoreName).empty()) {
    w.raw(esc::kDoubleOn);
    // Clipped to kDoubleColumns, not kPaperColumns, because the name prints while double size is
    // on.
    w.line(clip(slip.StoreName, kDoubleColumns));
    w.raw(esc::kDoubleOff);
  }
  for (const auto& h : slip.Header) w.line(clip(h, kPaperColumns));
  w.raw(esc::kAlignLeft);
  w.rule();
  writeVoucherESC(w.bytes(), [&w](std::string_view t) { w.line(t); }, slip.Voucher);
  for (const std::string* s : {&slip.Date, &slip.Note}) {
    // An empty date or note is skipped altogether, so it leaves no blank centred line.
    if (s->empty()) continue;
    w.raw(esc::kAlignCentre);
    w.line(clip(*s, kPaperColumns));
    w.raw(esc::kAlignLeft);
  }
  w.line("");
  if (!slip.Text.empty()) {
    w.raw(esc::kAlignCentre);
    for (const auto& t : slip.Text) {
      for (const auto& piece : wrapWords(t, kPaperColumns)) w.line(piece);
    }
    w.raw(esc::kAlignLeft);
    w.line("");
  }
  w.rule();
  w.raw(esc::kFeedCut);
  return w.take();
}

std::string RenderVoucherSlipText(const VoucherSlip& original) {
  const VoucherSlip slip = paperSlip(original);
  std::string out;
  if (!TrimUnicodeSpace(slip.StoreName).empty()) out += centredLine(slip.StoreName);
  for (const auto& h : slip.Header) out += centredLine(h);
  out.append(kPaperColumns, '-');
  out += '\n';
  writeVoucherText(out, centredLine, slip.Voucher);
  if (!slip.Date.empty()) out += centredLine(slip.Date);
  if (!slip.Note.empty()) out += centredLine(slip.Note);
  if (!slip.Text.empty()) {
    out += '\n';
    for (const auto& t : slip.Text) {
      // An empty element arrives as an empty piece and becomes a bare newline, without padding.
      for (const auto& piece : wrapWords(t, kPaperColumns)) out += piece.empty() ? std::string("\n") : centredLine(piece);
    }
  }
  out += '\n';
  out.append(kPaperColumns, '-');
  out += '\n';
  return out;
}

}  // namespace cv::print
