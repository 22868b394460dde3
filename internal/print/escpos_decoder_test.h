#pragma once
// Test support: an ESC/POS decoder of its own, sharing nothing with the
// renderers, that turns a printer byte stream back into virtual paper. It
// accepts only the command vocabulary the till may send and fails on any other
// byte sequence; it checks the frame of each document (initialise ... feed and
// cut), that the code page command matches the character set, that every text
// byte is valid in that code page, that every line fits 42 columns (21 in
// double size) and that emphasis never changes inside a line. Barcodes are
// decoded back to their data and raster images to bitmaps.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::print::paper {

struct PaperLine {
  enum class Kind { kText, kBarcode, kImage };
  Kind kind = Kind::kText;
  bool centred = false;
  bool bold = false;
  bool big = false;  // double width and height
  std::string text;  // UTF-8; a barcode's data
  int module_width = 0;
  int width = 0;  // image dots
  int height = 0;
  std::vector<std::string> rows;  // image rows, '#' black and '.' white

  // "C B2 text": alignment (L, C), bold (B, -), size (1, 2); "C BARCODE w2 data";
  // "C IMAGE 240x240".
  std::string Show() const;
};

struct Paper {
  std::vector<PaperLine> lines;
  std::optional<int> drawer_pin;
  std::string code_page;  // the character set the code page command selected, "" for none
  std::vector<std::string> Shown() const;
};

// A job of one or more documents printed in charset.
Result<std::vector<Paper>> DecodeJob(std::string_view bytes, std::string_view charset);
// A job of exactly one document.
Result<Paper> DecodeDoc(std::string_view bytes, std::string_view charset);
// The pin of a job that is a drawer pulse alone.
Result<int> DecodePulse(std::string_view bytes);
// Printer text bytes back to UTF-8 by the published code page; an error for a
// byte that is not a printable character of the set.
Result<std::string> DecodeText(std::string_view bytes, std::string_view charset);

// Plain paper text split into its lines (the last line feed ends the last line).
std::vector<std::string> TextLines(std::string_view text);

}  // namespace cv::print::paper
