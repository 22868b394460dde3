#include "internal/pages/papers/eod_method_bands.h"

#include <map>
#include <utility>

#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/money/apportion.h"
#include "internal/pos/eod_tax_bands.h"
#include "internal/reports/reports_repo.h"

namespace cv::pages::papers {

using money::Apportion;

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
    const std::vector<int64_t> parts = Apportion(goods, tendered);
    std::vector<int64_t> before(parts.size(), 0);
    int64_t running = 0;
    for (const auto& band : bands) {
      running += band.Net + band.Tax;
      const std::vector<int64_t> upto = Apportion(running, parts);
      std::vector<int64_t> gross(parts.size());
      for (size_t i = 0; i < parts.size(); ++i) gross[i] = upto[i] - before[i];
      before = upto;
      const std::vector<int64_t> taxes = Apportion(band.Tax, gross);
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
  // The days' sales as their net counts them: a sale voided after its day
  // is its day's, and the day of its void gives its bands back.
  auto sales = reports::ReportsRepo().SalesForTaxBands(ctx, db, from, to);
  if (!sales) return Fail(sales.error());
  report.TaxBands = pos::EODTaxBandsFromSales(*sales);
  report.MethodTaxBands = computeEODMethodTaxBandsFromSales(*sales);
  return Ok();
}

}  // namespace cv::pages::papers
