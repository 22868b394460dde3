/*
 * Finds the cheapest mix of code sets from the end of the text backwards, then walks forward along
 * those costs to emit symbols. code128Data rewrites the symbols for the printer, while
 * barcodeModuleWidth needs only their count. barcode asks for the width first and appends nothing
 * when it is 0, so text without symbols never reaches the commands.
 */
#include "internal/print/code128.h"

#include <algorithm>

#include "internal/print/escpos.h"

namespace cv::print {

namespace {

constexpr int kPaperDots = 576;
constexpr int kNoPair = 1 << 20;

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::vector<int>> Code128Symbols(std::string_view data) {
  if (data.empty()) return std::nullopt;
  for (char c : data) {
    if (c < 32 || c > 126) return std::nullopt;
  }
  const size_t n = data.size();
  // Cheapest symbol count from position i to the end, being in set B or set C there.
  std::vector<int> cost_b(n + 1, 0), cost_c(n + 1, 0);
  auto pair_cost = [&](size_t i) {
    return (i + 1 < n && digit(data[i]) && digit(data[i + 1])) ? cost_c[i + 2] + 1 : kNoPair;
  };
  for (size_t i = n; i-- > 0;) {
    int pair = pair_cost(i);
    // A switch costs one symbol of its own: a pair reached from B costs pair + 1, a single
    // character reached from C costs two.
    cost_b[i] = std::min(cost_b[i + 1] + 1, pair + 1);
    cost_c[i] = std::min(cost_b[i + 1] + 2, pair);
  }
  std::vector<int> out;
  // For "12345" both sets cost 4, and the tie starts in B: 1, the switch, 23, 45.
  bool in_c = cost_c[0] < cost_b[0];
  out.push_back(in_c ? kCode128StartC : kCode128StartB);
  for (size_t i = 0; i < n;) {
    int pair = pair_cost(i);
    if (in_c) {
      if (pair > cost_b[i + 1] + 2) {
        out.push_back(kCode128CodeB);
        in_c = false;
      } else {
        out.push_back((data[i] - '0') * 10 + (data[i + 1] - '0'));
        i += 2;
      }
    } else if (cost_b[i + 1] > pair) {
      out.push_back(kCode128CodeC);
      in_c = true;
    } else {
      out.push_back(data[i] - 32);
      ++i;
    }
  }
  return out;
}

Code128 code128Data(std::string_view data) {
  Code128 out;
  auto symbols = Code128Symbols(data);
  if (!symbols) return out;
  bool in_c = symbols->front() == kCode128StartC;
  out.data = in_c ? "{C" : "{B";
  for (size_t i = 1; i < symbols->size(); ++i) {
    const int v = (*symbols)[i];
    // The set must be tracked because 99 is the switch in B but the digit pair "99" in C.
    if (in_c && v == kCode128CodeB) {
      out.data += "{B";
      in_c = false;
    } else if (!in_c && v == kCode128CodeC) {
      out.data += "{C";
      in_c = true;
    } else if (in_c) {
      out.data += static_cast<char>(v);
    } else {
      if (v + 32 == '{') out.data += '{';
      out.data += static_cast<char>(v + 32);
    }
    ++out.symbols;
  }
  return out;
}

int barcodeModuleWidth(std::string_view data) {
  if (data.empty() || data.size() > 60 || 12 * data.size() > kPaperDots) return 0;
  auto symbols = Code128Symbols(data);
  if (!symbols) return 0;
  const int count = static_cast<int>(symbols->size()) - 1;
  for (int width : {2, 1}) {
    // 40 symbols take 495 dots at width 1 and 990 at width 2, so they get width 1.
    if (width * (11 * count + 55) <= kPaperDots) return width;
  }
  return 0;
}

void barcode(std::string& out, std::string_view data) {
  int width = barcodeModuleWidth(data);
  if (width == 0) return;
  Code128 code = code128Data(data);
  out += esc::kBarcodeHeight;
  out += std::string_view("\x1D\x77\x02", 3);
  if (width == 1) out += std::string_view("\x1D\x77\x01", 3);
  out += esc::kBarcodeTextBelow;
  out += std::string_view("\x1D\x6B\x49", 3);
  // One byte holds the length: at most 47 symbols pass the width check, each written in at most
  // two bytes, after a two-byte start.
  out += static_cast<char>(code.data.size());
  out += code.data;
  out += '\n';
}

}  // namespace cv::print
