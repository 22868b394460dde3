/*
 * Turns a character set name into the printer's code page command and writes text encoded to
 * match. begin belongs at the start of a document, before any line, and sends init first because
 * init would reset the chosen code page.
 */
#include "internal/print/escpos.h"

#include "internal/print/charset.h"
#include "internal/print/layout.h"

namespace cv::print {

namespace esc {

std::string codePageCommand(std::string_view charset) {
  auto cp = codePageOf(charset);
  if (!cp) return {};
  char n = 0;
  switch (*cp) {
    case CodePage::kCP858: n = 19; break;
    case CodePage::kWin1250: n = 45; break;
    case CodePage::kWin1253: n = 47; break;
    case CodePage::kWin1254: n = 48; break;
    case CodePage::kWin1257: n = 51; break;
  }
  return std::string{'\x1B', '\x74', n};
}

}  // namespace esc

void escWriter::line(std::string_view text) {
  out_ += encodeText(text, charset_);
  out_ += '\n';
}

void escWriter::rule() {
  out_.append(kPaperColumns, '-');
  out_ += '\n';
}

void escWriter::begin() {
  out_ += esc::kInit;
  out_ += esc::codePageCommand(charset_);
}

}  // namespace cv::print
