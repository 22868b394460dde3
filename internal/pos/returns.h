#pragma once
// A return priced by the engine, beside PriceSale: what a refund of part or
// all of a stored sale pays back, its tax and its bands. A sale refunded in
// parts gives back in sum exactly what it took and exactly its tax, band by
// band: each part is priced as a sale of what it takes back would be, never
// beyond what the sale has left to give (rounding on earlier parts can only
// take that much), and the part that takes the last of the sale's goods takes
// what is left of every band and of the money, whatever rounding did before.
// Vouchers the sale sold are never refunded, so neither their amount nor
// their tax is given back; a charge is the goods', so what the sale put of
// it on a single-purpose voucher goes back with the goods, at the voucher's
// rate.
//
// PriceReturn is pure; PriceToStore reads the books, unless given them.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sales.h"
#include "internal/pos/tax.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::db {
class Querier;
}

namespace cv::pos {

// Goods of one item or variant at one price, whatever their order type: a
// return may be moved to takeaway as it is stored, and still takes back the
// same goods. Item and variant ids are the shop's own, the same on every
// till, so the key reads alike in every till's books.
std::string ReturnGoodsKey(std::string_view item_id, std::string_view variant_id, int64_t unit_price);

// What goods sold (thousandths) at unit_price, for gross at the shelf in
// all, cost once taken (thousandths) of them have come back: all of gross
// with the last of them, else unit_price times taken rounded as a line
// rounds it, never beyond gross. A return's part gives back at the shelf
// what is due once it is back less what came back before it, so the parts
// of a weighed line add up to the line, none rounding a unit on its own.
int64_t ShelfGrossDue(int64_t unit_price, int64_t sold, int64_t gross, int64_t taken);

// The goods of one ReturnGoodsKey at one rate in a stored sale, and what its
// returns took back of them. Quantities in thousandths (sales/quantities.h).
struct ReturnGoods {
  int64_t UnitPrice = 0;
  int64_t Sold = 0;
  // Of the sale discount the sale took at the rate, these goods' part: the
  // rate's share split over its goods by what they came to.
  int64_t Discount = 0;
  // What they came to after their line discounts, and their net, by which
  // the sale apportioned its charges.
  int64_t CameTo = 0;
  int64_t Weight = 0;
  // Of each charge (by key), these goods' part at each rate the sale put it,
  // ascending: the charge's share at their own rate as the sale apportions
  // it over its goods and single-purpose vouchers, split over the rate's
  // goods and vouchers by their net; and, at each voucher's rate, their part
  // by net among all the goods of what fell on the voucher there.
  std::map<std::string, std::vector<RateAmount>> Charges;
  int64_t Given = 0;  // what the returns counted took back
  int64_t Gross = 0;  // what they cost at the shelf, as the sale's lines rounded it
  bool operator==(const ReturnGoods&) const = default;
};

// A stored sale as its returns see it.
struct ReturnBasis {
  bool Inclusive = false;              // the sale's prices held their tax
  std::vector<VATBand> Took;           // its bands for its goods and charges, rates ascending
  int64_t TookTotal = 0;               // what it took for them
  std::vector<VATBand> GaveBack;       // what its completed returns gave back, per rate
  int64_t GaveBackTotal = 0;
  // Per refund line key of its lines that cost something, the quantity (in
  // thousandths) no return has taken back yet.
  std::map<std::string, int64_t> LeftByKey;
  // Per ReturnGoodsKey and rate.
  std::map<std::pair<std::string, int64_t>, ReturnGoods> Goods;
  // The sale's charges, one per key in its order, and what its returns gave
  // back of each (a return's charge of a key the sale lacks, as a hold
  // carries its charges, counts against the sale's in their order).
  std::vector<ChargeInput> Charges;
  std::map<std::string, int64_t> ChargesGaveBack;
  bool operator==(const ReturnBasis&) const = default;
};

// The basis of sale given its completed returns.
ReturnBasis ReturnBasisOf(const sales::SaleDetail& sale, std::span<const sales::SaleDetail> returns);

// Whether in takes back the last of the basis's goods.
bool CompletesSale(const SaleInput& in, const ReturnBasis& basis);

// What the return in pays back, its tax and its bands. A part that leaves
// goods behind gives back, at each rate, its goods' own share of the
// discount the sale took there and of each charge the sale put there (in's
// Discount and Charges, the shares the refund screen works out over the
// whole sale, are not read; the totals' Charges are the return's): the goods
// of a rate taken back whole give back exactly their part of that band, and
// its paper shows the discount and charges the sale put in it. No part gives
// back at any rate more than the band has left, nor more money than the sale
// has left; what rounding would have it pay beyond stays with the shop until
// the last part. The part that completes the sale pays exactly what is left,
// band by band, and what is left of each charge. Its Discount is the
// sale-discount share that makes its header read as every sale's does (below
// zero only to give back what rounding kept on earlier parts stored by an
// earlier version, which rounded each part's weighed goods on their own).
// Each of its lines gives back at the shelf what the sale's line
// rounds to for all of its goods that have come back with it, less what it
// rounds to for those the returns before took back (LineGross): a weighed
// line refunded in parts so gives back in sum exactly what the sale took for
// it, each part's paper showing no discount the sale did not give, and the
// part that takes the last of it takes what is left. Refuses what PriceSale
// refuses.
Result<SaleTotals> PriceReturn(const SaleInput& in, const ReturnBasis& basis);

// What CompleteSale stores for in: a return of a sale these books hold is
// priced by PriceReturn over the sale's basis as q reads it now, anything else
// by PriceSale. The basis is the sale and every return counted against it but
// in's own, and of those, where in's id holds a place in the order of the
// sale's refund holds, only the ones made before it: each part is priced
// after the parts made before it, wherever its return is stored and in
// whatever order the returns reach these books. The refund screen, the fiscal
// signer and the replay of another till's sales ask this, so each tells the
// same figures the books keep.
Result<SaleTotals> PriceToStore(const Context& ctx, db::Querier& q, const SaleInput& in);
// The same over the books of in's sale read once (ReadReturnBooks for in's
// OriginalSaleID and SaleID); reads nothing.
Result<SaleTotals> PriceToStore(const SaleInput& in, const ReturnBooks& books);
// The return in of the stored sale over the returns counted against it, read
// once, where place is that of the hold of in's own id.
Result<SaleTotals> PriceReturnOf(const SaleInput& in, const sales::SaleDetail& sale, const CountedReturns& counted,
                                 std::optional<int64_t> place);

}  // namespace cv::pos
