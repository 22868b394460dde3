#include "internal/pages/papers/eod_method_bands.h"

#include <map>
#include <utility>

#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pos/eod_tax_bands.h"
#include "internal/reports/reports_repo.h"

namespace cv::pages::papers {

namespace {

// n * a / s in 128 bits, so no figure of a real till can overflow the product.
int64_t share(int64_t n, int64_t a, int64_t s) {
  return static_cast<int64_t>(static_cast<__int128>(n) * a / s);
}

// One band amount split over the payment amounts, the remainder to the last.
std::vector<int64_t> split(int64_t amount, const std::vector<int64_t>& tendered, int64_t sum) {
  std::vector<int64_t> out(tendered.size());
  int64_t given = 0;
  for (size_t i = 0; i + 1 < tendered.size(); ++i) given += out[i] = share(amount, tendered[i], sum);
  out.back() = amount - given;
  return out;
}

}  // namespace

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
    for (const auto& band : pos::EODBandsForSale(s)) {
      auto nets = split(band.Net, tendered, sum);
      auto taxes = split(band.Tax, tendered, sum);
      for (size_t i = 0; i < s.Payments.size(); ++i) {
        auto& row = rows[{s.Payments[i].Method, band.RateBP}];
        row.Method = s.Payments[i].Method;
        row.RateBP = band.RateBP;
        row.Net += sign * nets[i];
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
