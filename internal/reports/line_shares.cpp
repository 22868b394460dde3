#include "internal/reports/line_shares.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "internal/money/apportion.h"

namespace cv::reports {

namespace {

// A quantity this close to what a line sold is all of it (quantities are
// doubles: thirds of a unit never add up to one exactly).
constexpr double kQtyEpsilon = 1e-9;

// Whether the weights add up to total and not to 0: their split by largest
// remainder is then the weights themselves, which most sales (no basket
// discount or charge) need no split to know.
bool splitIsWeights(int64_t total, std::span<const int64_t> weights) {
  __int128 sum = 0;
  for (int64_t w : weights) sum += w;
  return sum != 0 && sum == total;
}

std::vector<int64_t> split(int64_t total, std::span<const int64_t> weights) {
  if (splitIsWeights(total, weights)) return {weights.begin(), weights.end()};
  return money::Apportion(total, weights);
}

// The share of amount that qty of sold is, rounded half away from zero.
int64_t proportion(int64_t amount, double qty, double sold) {
  return static_cast<int64_t>(std::llround(static_cast<long double>(amount) * qty / sold));
}

// Weights for a split of what is left over: the amounts themselves where
// they add up to something, else equal parts.
std::vector<int64_t> weightsOf(std::vector<int64_t> amounts) {
  for (auto& a : amounts) a = std::max<int64_t>(a, 0);
  if (std::accumulate(amounts.begin(), amounts.end(), int64_t{0}) == 0) std::fill(amounts.begin(), amounts.end(), 1);
  return amounts;
}

}  // namespace

std::vector<LineShare> ShareOverLines(int64_t takings, int64_t tax, std::span<const LineWeight> lines) {
  std::vector<LineShare> out(lines.size());
  if (lines.empty()) return out;
  std::vector<int64_t> gross_w, tax_w;
  gross_w.reserve(lines.size());
  tax_w.reserve(lines.size());
  for (const auto& l : lines) {
    gross_w.push_back(l.gross);
    tax_w.push_back(l.tax);
  }
  const bool line_tax = std::any_of(tax_w.begin(), tax_w.end(), [](int64_t t) { return t != 0; });
  const std::vector<int64_t> gross = split(takings, gross_w);
  const std::vector<int64_t> taxes = split(tax, line_tax ? tax_w : gross);
  for (size_t i = 0; i < lines.size(); ++i) out[i] = {gross[i], taxes[i]};
  return out;
}

std::vector<std::vector<LineBack>> ShareReturns(std::span<const SoldLine> sale, std::span<const ReturnPart> returns) {
  std::vector<double> back_qty(sale.size(), 0);
  std::vector<LineShare> given(sale.size());
  auto complete = [&](size_t i) { return back_qty[i] >= sale[i].qty - kQtyEpsilon; };
  std::vector<std::vector<LineBack>> out;
  out.reserve(returns.size());
  for (const ReturnPart& r : returns) {
    // The lines it took back, once each, in the sale's order.
    std::map<size_t, double> took;
    for (const auto& t : r.lines) {
      if (t.line < sale.size()) took[t.line] += t.qty;
    }
    std::vector<LineBack> parts;
    LineShare sum;
    for (const auto& [i, qty] : took) {
      back_qty[i] += qty;
      const SoldLine& l = sale[i];
      // Due so far: all of the line once all of it is back, else its share
      // in proportion; this return gives what is due less what came back.
      const LineShare due = complete(i) ? l.share
                                        : LineShare{proportion(l.share.gross, back_qty[i], l.qty),
                                                    proportion(l.share.tax, back_qty[i], l.qty)};
      LineBack b{.line = i, .qty = qty, .back = {due.gross - given[i].gross, due.tax - given[i].tax}};
      sum.gross += b.back.gross;
      sum.tax += b.back.tax;
      parts.push_back(b);
    }
    const LineShare over{r.takings - sum.gross, r.tax - sum.tax};
    if (over.gross != 0 || over.tax != 0) {
      // Where what the return's own rounding gave beyond the lines' shares
      // goes: its own lines that are not back in full, else the sale's lines
      // still held, else its own lines.
      std::vector<size_t> at;  // into parts
      std::vector<int64_t> gross_w, tax_w;
      for (size_t p = 0; p < parts.size(); ++p) {
        if (complete(parts[p].line)) continue;
        at.push_back(p);
        gross_w.push_back(parts[p].back.gross);
        tax_w.push_back(parts[p].back.tax);
      }
      if (at.empty()) {
        for (size_t i = 0; i < sale.size(); ++i) {
          if (took.contains(i) || complete(i)) continue;
          at.push_back(parts.size());
          parts.push_back({.line = i});
          gross_w.push_back(sale[i].share.gross - given[i].gross);
          tax_w.push_back(sale[i].share.tax - given[i].tax);
        }
      }
      if (at.empty()) {
        for (size_t p = 0; p < parts.size(); ++p) {
          at.push_back(p);
          gross_w.push_back(parts[p].back.gross);
          tax_w.push_back(parts[p].back.tax);
        }
      }
      if (!at.empty()) {
        const std::vector<int64_t> g = money::Apportion(over.gross, weightsOf(gross_w));
        const bool taxed = std::any_of(tax_w.begin(), tax_w.end(), [](int64_t t) { return t > 0; });
        const std::vector<int64_t> t = money::Apportion(over.tax, taxed ? weightsOf(tax_w) : weightsOf(gross_w));
        for (size_t k = 0; k < at.size(); ++k) {
          parts[at[k]].back.gross += g[k];
          parts[at[k]].back.tax += t[k];
        }
      }
    }
    for (const auto& p : parts) {
      given[p.line].gross += p.back.gross;
      given[p.line].tax += p.back.tax;
    }
    std::sort(parts.begin(), parts.end(), [](const LineBack& a, const LineBack& b) { return a.line < b.line; });
    out.push_back(std::move(parts));
  }
  return out;
}

}  // namespace cv::reports
