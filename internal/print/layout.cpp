#include "internal/print/layout.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"
#include "internal/print/paper_text.h"

namespace cv::print {

namespace {

bool isSpace(char32_t r) { return r != kInvalidRune && u_isUWhiteSpace(static_cast<UChar32>(r)); }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    bool space = isSpace(DecodeRune(s, i));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string clip(std::string_view s, int n) {
  if (n < 1) return {};
  int width = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t r = DecodeRune(s, i);
    if (r != kInvalidRune && zeroWidth(r)) continue;
    if (++width > n) return std::string(s.substr(0, at));
  }
  return std::string(s);
}

std::vector<std::string> wrapRunes(std::string_view s, int n) {
  if (n < 1 || DisplayWidth(s) <= n) return {std::string(s)};
  std::vector<std::string> out;
  std::string_view rest = s;
  while (DisplayWidth(rest) > n) {
    std::string piece = clip(rest, n);
    rest.remove_prefix(piece.size());
    out.push_back(std::move(piece));
  }
  out.emplace_back(rest);
  return out;
}

std::vector<std::string> wrapWords(std::string_view s, int n) {
  if (n < 1 || DisplayWidth(s) <= n) return {std::string(s)};
  std::vector<std::string> out;
  std::string line;
  for (std::string_view word : words(s)) {
    if (line.empty()) {
      line = word;
    } else if (DisplayWidth(line) + DisplayWidth(word) + 1 <= n) {
      line += ' ';
      line += word;
    } else {
      out.push_back(std::move(line));
      line = word;
    }
    if (DisplayWidth(line) > n) {
      std::vector<std::string> pieces = wrapRunes(line, n);
      line = std::move(pieces.back());
      pieces.pop_back();
      for (auto& p : pieces) out.push_back(std::move(p));
    }
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

std::string kvRow(std::string_view label, std::string_view amount) {
  int amount_width = DisplayWidth(amount);
  int gap = kPaperColumns - DisplayWidth(label) - amount_width;
  if (gap >= 1) return std::string(label) + std::string(gap, ' ') + std::string(amount);
  return clip(label, kPaperColumns - 1 - amount_width) + " " + std::string(amount);
}

std::vector<std::string> kvRows(std::string_view label, std::string_view amount) {
  const int amount_width = DisplayWidth(amount);
  if (DisplayWidth(label) + 1 + amount_width <= kPaperColumns) return {kvRow(label, amount)};
  std::vector<std::string> rows = wrapWords(label, kPaperColumns);
  if (!rows.empty() && DisplayWidth(rows.back()) + 1 + amount_width <= kPaperColumns) {
    rows.back() = kvRow(rows.back(), amount);
  } else {
    rows.push_back(kvRow("", amount));
  }
  // Every row full width, so a paper that centres its shorter lines keeps
  // the label where its row starts.
  for (auto& row : rows) {
    if (const int w = DisplayWidth(row); w < kPaperColumns) row.append(kPaperColumns - w, ' ');
  }
  return rows;
}

std::vector<std::string> layoutLine(std::string_view name, std::string_view qty, std::string_view amount,
                                    std::string_view sub) {
  std::string label = (qty.empty() || qty == "1") ? std::string(name) : std::string(qty) + " x " + std::string(name);
  std::vector<std::string> rows;
  if (DisplayWidth(label) + DisplayWidth(amount) + 1 > kPaperColumns) {
    rows.push_back(clip(label, kPaperColumns));
    rows.push_back(kvRow("", amount));
  } else {
    rows.push_back(kvRow(label, amount));
  }
  if (!sub.empty()) {
    for (auto& l : wrapWords(sub, kPaperColumns - 2)) rows.push_back("  " + l);
  }
  return rows;
}

}  // namespace cv::print
