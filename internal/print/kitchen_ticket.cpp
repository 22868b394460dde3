/*
 * Lays out one kitchen ticket as printer bytes in a single pass through an escWriter: centred
 * heading and order details first, then the items between two rules. Fields are trimmed and blank
 * ones left out, though a blank order label becomes ORDER and every item keeps its line. Double
 * size is switched on just around the lines clipped to kDoubleColumns, so size and clip width must
 * change together.
 */
#include "internal/print/kitchen_ticket.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"
#include "internal/print/escpos.h"
#include "internal/print/layout.h"
#include "internal/print/paper_text.h"

namespace cv::print {

namespace {

// Character by character, as a kitchen reads it; no locale's special casing.
std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The loop has no step of its own and relies on DecodeRune() to move i on.
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r == static_cast<char32_t>(-1)) {
      out += '?';
    } else {
      // One character in, one out: ß stays ß rather than becoming SS.
      AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
    }
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

}  // namespace

std::string RenderKitchenTicket(std::string_view heading, std::string_view order_no, std::string_view order_label,
                                std::string_view order_type, std::string_view table, std::string_view time,
                                const std::vector<KitchenItem>& items, std::string_view charset) {
  escWriter w(charset);
  w.begin();
  w.raw(esc::kAlignCentre);
  w.raw(esc::kBoldOn);
  if (std::string h = trimmed(heading); !h.empty()) {
    w.raw(esc::kDoubleOn);
    w.line(clip(h, kDoubleColumns));
    w.raw(esc::kDoubleOff);
  }
  // Without an order number the label is left out too.
  if (std::string no = trimmed(order_no); !no.empty()) {
    std::string label = trimmed(order_label);
    w.line(clip(label.empty() ? "ORDER" : label, kPaperColumns));
    w.raw(esc::kDoubleOn);
    w.line(clip(no, kDoubleColumns));
    w.raw(esc::kDoubleOff);
  }
  w.raw(esc::kBoldOff);
  if (std::string type = trimmed(order_type); !type.empty()) w.line(clip(upper(paperText(type)), kPaperColumns));
  if (std::string t = trimmed(table); !t.empty()) w.line(clip(t, kPaperColumns));
  if (std::string t = trimmed(time); !t.empty()) w.line(clip(t, kPaperColumns));
  w.raw(esc::kAlignLeft);
  w.rule();
  for (const auto& item : items) {
    std::string qty = trimmed(item.Qty);
    std::string name = trimmed(item.Name);
    // A quantity of 1 is left unsaid: 2 and Soup print as 2 x Soup, 1 and Soup as Soup alone.
    std::string label = (qty.empty() || qty == "1") ? name : qty + " x " + name;
    w.raw(esc::kDoubleOn);
    w.line(clip(label, kDoubleColumns));
    w.raw(esc::kDoubleOff);
    if (std::string mode = trimmed(item.Mode); !mode.empty()) {
      // The marker is added before clipping, so it counts towards the columns.
      w.line(clip("  * " + upper(paperText(mode)), kPaperColumns));
    }
    for (const auto& m : item.Modifiers) {
      if (std::string mod = trimmed(m); !mod.empty()) w.line(clip("  - " + mod, kPaperColumns));
    }
  }
  w.rule();
  w.raw(esc::kFeedCut);
  return w.take();
}

}  // namespace cv::print
