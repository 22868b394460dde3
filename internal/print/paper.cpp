#include "internal/print/paper.h"

#include "internal/base/text.h"
#include "internal/print/layout.h"
#include "internal/print/paper_text.h"
#include "internal/print/voucher_slip.h"

namespace cv::print {

namespace {

// Bars drawn where the ESC/POS receipt prints the barcode.
constexpr std::string_view kDrawnBars = "║█║▌║█║▌║▌█║█║▌║";

void lineTo(std::string& out, std::string_view s) {
  out += s;
  out += '\n';
}

void ruleTo(std::string& out) {
  out.append(kPaperColumns, '-');
  out += '\n';
}

}  // namespace

std::string centredLine(std::string_view s) {
  std::string text = clip(s, kPaperColumns);
  std::string out(static_cast<size_t>((kPaperColumns - DisplayWidth(text)) / 2), ' ');
  out += text;
  out += '\n';
  return out;
}

void writeVoucherText(std::string& out, std::string (*centred)(std::string_view), const VoucherBlock& v) {
  out += '\n';
  lineTo(out, kvRow(v.Label, v.Amount));
  if (!v.Holder.empty()) lineTo(out, clip(v.Holder, kPaperColumns));
  if (!v.Balance.empty()) lineTo(out, clip(v.Balance, kPaperColumns));
  if (!v.BalanceAmount.empty()) lineTo(out, kvRow(v.BalanceLabel, v.BalanceAmount));
  if (!v.Void.empty()) out += centred(v.Void);
  for (const auto& piece : wrapRunes(v.Code, kPaperColumns)) out += centred(piece);
}

std::string RenderText(const ReceiptDoc& original) {
  const ReceiptDoc doc = paperDoc(original);
  std::string out;
  if (!TrimUnicodeSpace(doc.StoreName).empty()) out += centredLine(doc.StoreName);
  for (const auto& h : doc.Header) out += centredLine(h);
  if (std::string_view order_no = TrimUnicodeSpace(doc.OrderNo); !order_no.empty()) {
    if (std::string_view label = TrimUnicodeSpace(doc.OrderLabel); !label.empty()) out += centredLine(label);
    out += centredLine(order_no);
  }
  ruleTo(out);
  for (const auto& entry : doc.Info) {
    for (const auto& piece : wrapRunes(entry, kPaperColumns)) lineTo(out, piece);
  }
  ruleTo(out);
  for (const auto& l : doc.Lines) {
    for (const auto& row : layoutLine(l.Name, l.Qty, l.Amount, l.Sub)) lineTo(out, row);
  }
  ruleTo(out);
  for (const auto& t : doc.Totals) {
    for (const auto& row : kvRows(t.Label, t.Amount)) lineTo(out, row);
  }
  if (!doc.Payments.empty()) {
    out += '\n';
    for (const auto& p : doc.Payments) {
      for (const auto& row : kvRows(p.Label, p.Amount)) lineTo(out, row);
    }
  }
  if (!doc.Vouchers.empty()) {
    out += '\n';
    ruleTo(out);
    if (!doc.VouchersHeading.empty()) lineTo(out, clip(doc.VouchersHeading, kPaperColumns));
    for (const auto& v : doc.Vouchers) writeVoucherText(out, centredLine, v);
    ruleTo(out);
  }
  if (!doc.Barcode.empty()) {
    out += '\n';
    out += centredLine(kDrawnBars);
    out += centredLine(doc.Barcode);
  }
  if (!doc.TrackingURL.empty()) {
    out += '\n';
    if (!doc.TrackingCaption.empty()) out += centredLine(doc.TrackingCaption);
    for (const auto& piece : wrapRunes(doc.TrackingURL, kPaperColumns)) out += centredLine(piece);
  }
  if (!doc.Footer.empty()) {
    out += '\n';
    for (const auto& f : doc.Footer) out += centredLine(f);
  }
  return out;
}

std::vector<std::string> paperTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(paperText(t));
  return out;
}

std::vector<KV> paperKVs(const std::vector<KV>& rows) {
  std::vector<KV> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(KV{paperText(r.Label), paperText(r.Amount), r.Strong});
  return out;
}

VoucherBlock paperVoucher(const VoucherBlock& v) {
  VoucherBlock out = v;
  for (std::string* s : {&out.Label, &out.Amount, &out.Holder, &out.Balance, &out.Code, &out.Void, &out.BalanceLabel,
                         &out.BalanceAmount}) {
    *s = paperText(*s);
  }
  return out;
}

ReceiptDoc paperDoc(const ReceiptDoc& doc) {
  ReceiptDoc out = doc;
  out.StoreName = paperText(doc.StoreName);
  // A control character in the order number would break the paper as surely
  // as one anywhere else: a form feed there would even split the job.
  out.OrderNo = paperText(doc.OrderNo);
  out.OrderLabel = paperText(doc.OrderLabel);
  out.Header = paperTexts(doc.Header);
  out.Info = paperTexts(doc.Info);
  out.Footer = paperTexts(doc.Footer);
  for (auto& l : out.Lines) {
    for (std::string* s : {&l.Name, &l.Qty, &l.Amount, &l.Sub}) *s = paperText(*s);
  }
  out.Totals = paperKVs(doc.Totals);
  out.Payments = paperKVs(doc.Payments);
  out.Barcode = paperText(doc.Barcode);
  out.TrackingCaption = paperText(doc.TrackingCaption);
  out.TrackingURL = paperText(doc.TrackingURL);
  out.VouchersHeading = paperText(doc.VouchersHeading);
  for (auto& v : out.Vouchers) v = paperVoucher(v);
  return out;
}

VoucherSlip paperSlip(const VoucherSlip& slip) {
  VoucherSlip out = slip;
  out.StoreName = paperText(slip.StoreName);
  out.Header = paperTexts(slip.Header);
  out.Note = paperText(slip.Note);
  out.Date = paperText(slip.Date);
  out.Text = paperTexts(slip.Text);
  out.Voucher = paperVoucher(slip.Voucher);
  return out;
}

}  // namespace cv::print
