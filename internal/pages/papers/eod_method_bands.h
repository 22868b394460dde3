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

// Rows by method (byte order), then rate. Each sale's bands are split over
// its payments in proportion to their amounts by largest remainder, so a
// method's bands add up exactly to what it took for the sale's goods and a
// band's shares to the band. A return counts negatively.
std::vector<reports::MethodTaxBand> computeEODMethodTaxBandsFromSales(const std::vector<sales::EODTaxBandSale>& sales);

// Sets TaxBands and MethodTaxBands of a report of business days (Day, else
// From to To) from the window's stored sales as the days count them (an
// earlier sale voided in them as a return); on a read error the report is
// left as it was.
Status attachEODBands(const Context& ctx, db::DB& db, reports::EODReport& report);

}  // namespace cv::pages::papers
