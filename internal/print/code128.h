#pragma once
// CODE128 barcodes for ESC/POS: the symbol data in code sets B and C with the
// fewest symbols, and the module width at which the symbol fits on 80 mm paper
// (576 dots). Pure; safe from any thread.

#include <string>
#include <string_view>

namespace cv::print {

struct Code128 {
  std::string data;  // "{B" or "{C" first, then symbols; "{" in data is written "{{"
  int symbols = 0;   // written symbols and code-set switches, the start code not counted
};

// The cheapest mix of code set B (one symbol per character) and code set C
// (one symbol per pair of digits).
Code128 code128Data(std::string_view data);

// The module width (2, else 1) at which data prints within 576 dots, or 0 when
// it cannot: 1 to 48 printable ASCII characters whose symbol fits.
int barcodeModuleWidth(std::string_view data);

// Appends the barcode commands and a line feed for data; nothing when it cannot
// be printed.
void barcode(std::string& out, std::string_view data);

}  // namespace cv::print
