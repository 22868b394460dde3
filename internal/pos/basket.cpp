#include "internal/pos/basket.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "internal/base/text.h"

namespace cv::pos {

int64_t LineItemCount(double qty, bool is_weighed) {
  if (is_weighed) return 1;
  const double n = std::trunc(qty + 0.5);
  // A quantity beyond any count a screen shows is held at the ends of the range.
  if (std::isnan(n)) return 0;
  if (n >= 9.2e18) return INT64_MAX;
  if (n <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(n);
}

int64_t AddItemCounts(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

namespace {

int64_t lineCount(const BasketLine& l) { return LineItemCount(l.Qty, l.IsWeighed); }
int64_t addCount(int64_t a, int64_t b) { return AddItemCounts(a, b); }

}  // namespace

int64_t Basket::ItemCount() const {
  int64_t n = 0;
  for (const auto& l : Lines) n = addCount(n, lineCount(l));
  return n;
}

std::map<std::string, int64_t> Basket::ItemCountsByItem() const {
  std::map<std::string, int64_t> out;
  for (const auto& l : Lines) {
    if (l.ItemID.empty()) continue;
    auto& n = out[l.ItemID];
    n = addCount(n, lineCount(l));
  }
  std::erase_if(out, [](const auto& kv) { return kv.second <= 0; });
  return out;
}

// Written on every answer of the sale screen, so in one pass over the
// lines with one allocation for the counts (a basket may hold hundreds):
// the text a JSON library writes for ItemCountsByItem().
std::string Basket::ItemCountsJSON() const {
  // Each id with its line's place, so that a plain sort orders the lines of
  // one item as they stand in the basket, as a stable sort would, without
  // the stable sort's buffer and merges.
  struct count {
    std::string_view id;
    size_t at;
    int64_t n;
  };
  std::vector<count> counts;
  counts.reserve(Lines.size());
  size_t room = 2;
  for (size_t i = 0; i < Lines.size(); ++i) {
    const auto& l = Lines[i];
    if (l.ItemID.empty()) continue;
    counts.push_back({l.ItemID, i, lineCount(l)});
    room += l.ItemID.size() + 24;  // the quotes, colon, comma and a count of any size
  }
  std::sort(counts.begin(), counts.end(), [](const count& a, const count& b) {
    const int c = a.id.compare(b.id);  // one pass over the ids where != and < took two
    return c != 0 ? c < 0 : a.at < b.at;
  });
  std::string out;
  out.reserve(room);
  out.push_back('{');
  for (size_t i = 0; i < counts.size();) {
    const std::string_view id = counts[i].id;
    int64_t n = 0;
    for (; i < counts.size() && counts[i].id == id; ++i) n = addCount(n, counts[i].n);
    if (n <= 0) continue;
    if (!ValidUTF8(id)) return "{}";  // as a JSON library refuses it
    if (out.size() > 1) out += ',';
    out += '"';
    for (size_t k = 0; k < id.size();) {
      // A run of bytes that stand as they are, appended at once.
      const size_t run = k;
      while (k < id.size() && static_cast<unsigned char>(id[k]) >= 0x20 && id[k] != '"' && id[k] != '\\') ++k;
      if (k > run) out.append(id.substr(run, k - run));
      if (k == id.size()) break;
      const unsigned char c = static_cast<unsigned char>(id[k++]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\u{:04x}", c);
      }
    }
    out += "\":";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  }
  out.push_back('}');
  return out;
}

bool Basket::HasDineInLine() const {
  if (Lines.empty()) return OrderType != kTakeaway;
  for (const auto& l : Lines) {
    if (l.OrderType != kTakeaway) return true;
  }
  return false;
}

std::string DerivedOrderType(const std::vector<BasketLine>& lines, std::string_view basket_order_type) {
  if (lines.empty()) return basket_order_type == kTakeaway ? std::string(kTakeaway) : std::string();
  bool takeaway = false, eat_in = false;
  for (const auto& l : lines) (l.OrderType == kTakeaway ? takeaway : eat_in) = true;
  if (takeaway && eat_in) return "mixed";
  return takeaway ? std::string(kTakeaway) : std::string();
}

}  // namespace cv::pos
