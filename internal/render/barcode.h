#pragma once
// Barcodes of document numbers as inline SVG, drawn on the server: Code 39
// for receipt and invoice numbers, Code 128 for voucher codes, with the
// symbols of the printers' encoder (internal/print). Both answer an empty
// text for input they cannot encode, so a template can leave the barcode
// out. Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace cv::render {

// Code 39 of 1 to 32 bytes of digits, capitals, "-", "." and space.
std::string BarcodeSVG(std::string_view text);
// Code 128 of 1 to 60 bytes of printable ASCII.
std::string Code128SVG(std::string_view text);

// "1" per bar module and "0" per space module, start to stop, check included.
bool code128Modules(std::string_view text, std::string& out);

}  // namespace cv::render
