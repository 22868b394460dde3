/*
 * Draws text as Code 39 or Code 128 barcodes in standalone SVG strings, returning an empty string
 * for text it cannot encode. The Code 39 path turns each character into wide and narrow elements
 * and places bars directly. The Code 128 path first expands symbols into a string of '1' and '0'
 * modules, then draws each run of ones as one bar. Both leave 10 units blank on either side.
 */
#include "internal/render/barcode.h"

#include <fmt/format.h>

#include <array>

#include "internal/print/code128.h"
#include "platform/template/template.h"

namespace cv::render {

namespace {

constexpr int kHeight = 44;

// Code 39 has a regular structure: ten patterns of two wide bars among five,
// combined with one wide space among four. Digits take the second space,
// A to J the third, K to T the fourth, and U to Z, "-", ".", space and "*" the first.
constexpr std::string_view kCode39Chars = "1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZ-. *";
// Each pair holds bar numbers from 0 to 4; bar n is element 2n, since spaces lie between the bars.
constexpr std::array<std::array<int, 2>, 10> kWideBars = {{
    {0, 4}, {1, 4}, {0, 1}, {2, 4}, {0, 2}, {1, 2}, {3, 4}, {0, 3}, {1, 3}, {2, 3},
}};

// The nine elements of c (bar, space, ..., bar), true for wide; false when c is not in the table.
bool Code39Pattern(char c, std::array<bool, 9>& wide) {
  // The index gives both parts of the pattern. 'A' is at 10: column 0 makes bars 0 and 4 wide
  // (elements 0 and 8), and row 1 makes space 2 wide (element 5).
  size_t i = kCode39Chars.find(c);
  if (i == std::string_view::npos) return false;
  static constexpr int kSpaceOfRow[4] = {1, 2, 3, 0};
  // Callers reuse one array, so the last character's wide elements must be cleared.
  wide.fill(false);
  const auto& bars = kWideBars[i % 10];
  wide[static_cast<size_t>(bars[0] * 2)] = true;
  wide[static_cast<size_t>(bars[1] * 2)] = true;
  wide[static_cast<size_t>(kSpaceOfRow[i / 10] * 2 + 1)] = true;
  return true;
}

// Bar and space widths in modules of each Code 128 symbol value; the stop has seven.
constexpr std::string_view kCode128[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};

constexpr int kStop = 106;

}  // namespace

std::string BarcodeSVG(std::string_view text) {
  if (text.empty() || text.size() > 32) return {};
  std::array<bool, 9> wide{};
  for (char c : text) {
    // '*' is in the table as the start and stop mark, so it must be refused inside the text.
    // Passing this loop also means the later lookups cannot fail.
    if (c == '*' || !Code39Pattern(c, wide)) return {};
  }
  std::string full = "*" + std::string(text) + "*";
  std::string bars;
  int x = 10;
  for (size_t ci = 0; ci < full.size(); ++ci) {
    Code39Pattern(full[ci], wide);
    for (size_t e = 0; e < 9; ++e) {
      int w = wide[e] ? 6 : 2;
      if (e % 2 == 0) bars += fmt::format(R"(<rect x="{}" y="0" width="{}" height="{}"/>)", x, w, kHeight);
      x += w;
    }
    // A narrow gap separates characters. With three wide elements each takes 3 * 6 + 6 * 2 = 30
    // units, so "A" with its two marks spans 3 * 30 + 2 * 2 = 94, or 114 with margins.
    if (ci + 1 < full.size()) x += 2;
  }
  int width = x + 10;
  return fmt::format(
      R"(<svg class="receipt-barcode" role="img" aria-label="{}" viewBox="0 0 {} {}" width="{}" height="{}" xmlns="http://www.w3.org/2000/svg"><rect x="0" y="0" width="{}" height="{}" fill="#fff"/><g fill="#000">{}</g></svg>)",
      text, width, kHeight, width, kHeight, width, kHeight, bars);
}

bool code128Modules(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() > 60) return false;
  auto symbols = print::Code128Symbols(text);
  if (!symbols) return false;
  std::vector<int>& values = *symbols;
  int64_t check = values[0];
  // The first symbol counts once and the one at index i counts i times. Values 104 and 33 give
  // 137, and 137 % 103 = 34 is the check symbol.
  for (size_t i = 1; i < values.size(); ++i) check += static_cast<int64_t>(values[i]) * static_cast<int64_t>(i);
  values.push_back(static_cast<int>(check % 103));
  values.push_back(kStop);
  for (int v : values) {
    std::string_view widths = kCode128[v];
    // Widths alternate bar and space, starting with a bar: "212222" becomes "11011001100".
    for (size_t i = 0; i < widths.size(); ++i) out.append(static_cast<size_t>(widths[i] - '0'), i % 2 == 0 ? '1' : '0');
  }
  return true;
}

std::string Code128SVG(std::string_view text) {
  std::string modules;
  if (!code128Modules(text, modules)) return {};
  int width = static_cast<int>(modules.size()) + 20;
  std::string bars;
  for (size_t i = 0; i < modules.size();) {
    if (modules[i] != '1') {
      ++i;
      continue;
    }
    size_t n = 0;
    while (i + n < modules.size() && modules[i + n] == '1') ++n;
    bars += fmt::format(R"(<rect x="{}" y="0" width="{}" height="{}"/>)", i + 10, n, kHeight);
    i += n;
  }
  // The drawing is shown at double width while that fits in 384: 187 modules become 374, but 198
  // stay 198. The viewBox keeps counting modules, so only the horizontal scale changes.
  int shown = 2 * width <= 384 ? 2 * width : width;
  return fmt::format(
      R"(<svg class="receipt-barcode" role="img" aria-label="{}" viewBox="0 0 {} {}" width="{}" height="{}" preserveAspectRatio="none" shape-rendering="crispEdges" xmlns="http://www.w3.org/2000/svg"><rect x="0" y="0" width="{}" height="{}" fill="#fff"/><g fill="#000">{}</g></svg>)",
      tmpl::HTMLEscapeString(text), width, kHeight, shown, kHeight, width, kHeight, bars);
}

}  // namespace cv::render
