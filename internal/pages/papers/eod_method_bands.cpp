#include "internal/pages/papers/eod_method_bands.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pos/eod_tax_bands.h"
#include "internal/reports/reports_repo.h"

namespace cv::pages::papers {

namespace {

using i128 = __int128;

// a / b rounded down (b > 0), whatever the sign of a.
i128 floorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// total split in proportion to the weights by largest remainder: every part
// is its exact share rounded down, and the units rounding leaves go to the
// parts with the largest fractions, the later part first among equal ones.
// The parts always add up to total; weights that add up to 0 leave it all to
// the last part.
std::vector<int64_t> apportion(int64_t total, const std::vector<int64_t>& weights) {
  std::vector<int64_t> out(weights.size(), 0);
  if (out.empty()) return out;
  i128 sum = 0;
  for (int64_t w : weights) sum += w;
  if (sum == 0) {
    out.back() = total;
    return out;
  }
  const i128 sign = sum < 0 ? -1 : 1;
  sum *= sign;
  std::vector<i128> rest(weights.size());
  i128 given = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    const i128 exact = i128(total) * weights[i] * sign;
    const i128 part = floorDiv(exact, sum);
    rest[i] = exact - part * sum;
    out[i] = static_cast<int64_t>(part);
    given += part;
  }
  std::vector<size_t> order(weights.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return rest[a] != rest[b] ? rest[a] > rest[b] : a > b; });
  // Fewer units are left than there are parts: each fraction is below one.
  const auto left = static_cast<size_t>(i128(total) - given);
  for (size_t i = 0; i < left; ++i) ++out[order[i]];
  return out;
}

}  // namespace

// Per sale, each method's part of the goods is its share of the bands' gross
// (all of what it took when the sale sold nothing else), and the bands are
// split over the methods on their running total, so every method's bands add
// up to its part and every band's parts to the band; within a band the tax
// is split by the methods' gross and the net is the rest.
std::vector<reports::MethodTaxBand> computeEODMethodTaxBandsFromSales(const std::vector<sales::EODTaxBandSale>& sales) {
  std::map<std::pair<std::string, int64_t>, reports::MethodTaxBand> rows;
  for (const auto& s : sales) {
    std::vector<int64_t> tendered;
    int64_t sum = 0;
    for (const auto& p : s.Payments) {
      tendered.push_back(p.Amount);
      sum += p.Amount;
    }
    if (sum == 0) {
      logging::L().Warnf("eod method tax bands: sale {} has zero total tendered, skipped from cross-tab", s.ID);
      continue;
    }
    const int64_t sign = s.SaleType == "return" ? -1 : 1;
    const auto bands = pos::EODBandsForSale(s);
    int64_t goods = 0;
    for (const auto& band : bands) goods += band.Net + band.Tax;
    const std::vector<int64_t> parts = apportion(goods, tendered);
    std::vector<int64_t> before(parts.size(), 0);
    int64_t running = 0;
    for (const auto& band : bands) {
      running += band.Net + band.Tax;
      const std::vector<int64_t> upto = apportion(running, parts);
      std::vector<int64_t> gross(parts.size());
      for (size_t i = 0; i < parts.size(); ++i) gross[i] = upto[i] - before[i];
      before = upto;
      const std::vector<int64_t> taxes = apportion(band.Tax, gross);
      for (size_t i = 0; i < s.Payments.size(); ++i) {
        auto& row = rows[{s.Payments[i].Method, band.RateBP}];
        row.Method = s.Payments[i].Method;
        row.RateBP = band.RateBP;
        row.Net += sign * (gross[i] - taxes[i]);
        row.Tax += sign * taxes[i];
      }
    }
  }
  std::vector<reports::MethodTaxBand> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) {
    row.Gross = row.Net + row.Tax;
    out.push_back(std::move(row));
  }
  return out;
}

Status attachEODBands(const Context& ctx, db::DB& db, reports::EODReport& report) {
  std::string from = report.Day.empty() ? report.From : report.Day;
  std::string to = report.Day.empty() ? report.To : report.Day;
  auto sales = reports::ReportsRepo().salesForTaxBandsWhere(ctx, db, "s.local_date BETWEEN date(?) AND date(?)",
                                                            {db::Value(from), db::Value(to)});
  if (!sales) return Fail(sales.error());
  report.TaxBands = pos::EODTaxBandsFromSales(*sales);
  report.MethodTaxBands = computeEODMethodTaxBandsFromSales(*sales);
  return Ok();
}

}  // namespace cv::pages::papers
