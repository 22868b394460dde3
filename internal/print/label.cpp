#include "internal/print/label.h"

#include "internal/print/code128.h"
#include "internal/print/escpos.h"
#include "internal/print/layout.h"

namespace cv::print {

std::string RenderLabelWithUnitPrice(std::string_view name, std::string_view price, std::string_view unit_price,
                                     std::string_view code, std::string_view charset) {
  escWriter w(charset);
  w.begin();
  w.raw(esc::kAlignCentre);
  w.line(clip(name, kPaperColumns));
  w.raw(esc::kDoubleOn);
  w.line(clip(price, kDoubleColumns));
  w.raw(esc::kDoubleOff);
  if (!unit_price.empty()) w.line(clip(unit_price, kPaperColumns));
  if (barcodeModuleWidth(code) != 0) {
    barcode(w.bytes(), code);
  } else if (!code.empty()) {
    w.line(clip(code, kPaperColumns));
  }
  w.raw(esc::kAlignLeft);
  w.raw(esc::kFeedCut);
  return w.take();
}

}  // namespace cv::print
