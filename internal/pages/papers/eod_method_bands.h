#pragma once
// Payment methods by tax rate: how much of each rate's net and tax was paid
// with each method, split from the same sale records the report's tax bands
// come from. Pure but for a WARN line per sale that tendered nothing.

#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/reports/eod_report.h"
#include "internal/sales/eod_tax_bands.h"

namespace cv::db {
class DB;
}

namespace cv::pages::papers {

// Rows by method (byte order), then rate. Each band's net and tax are split
// over the sale's payments in proportion to their amounts, truncated toward
// zero; the last method of the sale takes the remainder, so the shares add
// up exactly. A return counts negatively.
std::vector<reports::MethodTaxBand> computeEODMethodTaxBandsFromSales(const std::vector<sales::EODTaxBandSale>& sales);

// Sets TaxBands and MethodTaxBands of a report of business days (Day, else
// From to To) from the window's stored sales; on a read error the report is
// left as it was.
Status attachEODBands(const Context& ctx, db::DB& db, reports::EODReport& report);

}  // namespace cv::pages::papers
