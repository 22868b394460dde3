#pragma once
// The tax bands of a stored sale, as every paper, report and return reads
// them: the bands it was stored with; for a sale stored before sales kept
// their bands, its own rows banded again under the rounding that gives back
// the tax it was stored with, so nothing read later rewrites what was sold.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/pos/charges.h"
#include "internal/pos/tax.h"
#include "internal/sales/eod_tax_bands.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pos {

// How a stored sale shows its prices: with tax inside when it carries tax and
// its total is its subtotal less its discount, plus its charges and the
// vouchers it sold (no tax added on top).
bool StoredPricesIncludeTax(int64_t tax_total, int64_t total, int64_t subtotal, int64_t discount_total,
                            int64_t charges, int64_t voucher_issue_total);

// The same read from the whole stored sale: by its header, and where the
// header carries no tax to tell by (a sale discounted to nothing, whose
// prices held tax all the same), by its lines: a taxed line whose total is
// its price less its discount held its tax (with tax on top, its total is
// more by that tax).
bool StoredPricesIncludeTax(const sales::SaleDetail& sale);

// Whether a stored sale carries tax that its prices did not hold: tax added
// on top of them (by its header, as StoredPricesIncludeTax).
bool StoredTaxAddedOnTop(const sales::SaleDetail& sale);
// What a stored line cost at the shelf, as the basket showed it and the
// sale's subtotal adds it up: its total before tax where tax was added on
// top, else its total.
int64_t StoredShelfLineTotal(const sales::SaleDetailLine& line, bool tax_added_on_top);

std::vector<VATBand> StoredSaleBands(const sales::SaleDetail& sale);
// The charges of a stored sale: its rows, or for a sale stored before
// charges had rows of their own, its service charge from the header.
std::vector<ChargeInput> StoredSaleCharges(const sales::SaleDetail& sale);
std::vector<VATBand> StoredSaleBands(const sales::EODTaxBandSale& sale);

std::vector<sales::TaxBand> ToTaxBands(std::span<const VATBand> bands);
std::vector<VATBand> ToVATBands(std::span<const sales::TaxBand> bands);

}  // namespace cv::pos
