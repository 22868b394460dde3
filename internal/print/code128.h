#pragma once
// Code 128 barcodes: the one encoder of the till, which picks code sets B and
// C for the fewest symbols, and the form ESC/POS printers take it in, with the
// module width at which the symbol fits on 80 mm paper (576 dots). The pages
// draw the same symbols as SVG (internal/render). Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::print {

inline constexpr int kCode128CodeC = 99, kCode128CodeB = 100, kCode128StartB = 104, kCode128StartC = 105;

// The symbol values from the start symbol to the last data symbol, with the
// cheapest mix of code set B (one symbol per character) and code set C (one
// per pair of digits); none for an empty text or one with a byte outside
// printable ASCII.
std::optional<std::vector<int>> Code128Symbols(std::string_view data);

struct Code128 {
  std::string data;  // "{B" or "{C" first, then symbols; "{" in data is written "{{"
  int symbols = 0;   // written symbols and code-set switches, the start code not counted
};

// The symbols in the printer's form (GS k, function B): empty data for text
// that has none.
Code128 code128Data(std::string_view data);

// The module width (2, else 1) at which data prints within 576 dots, or 0 when
// it cannot: 1 to 48 printable ASCII characters whose symbol fits.
int barcodeModuleWidth(std::string_view data);

// Appends the barcode commands and a line feed for data; nothing when it cannot
// be printed.
void barcode(std::string& out, std::string_view data);

}  // namespace cv::print
