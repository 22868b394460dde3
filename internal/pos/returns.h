#pragma once
// A return priced by the engine, beside PriceSale: what a refund of part or
// all of a stored sale pays back, its tax and its bands. A sale refunded in
// parts gives back in sum exactly what it took and exactly its tax, band by
// band: each part is priced as a sale of what it takes back would be, never
// beyond what the sale has left to give (rounding on earlier parts can only
// take that much), and the part that takes the last of the sale's goods takes
// what is left of every band and of the money, whatever rounding did before.
// Vouchers the sale sold are never refunded, so neither their amount nor
// their tax is given back.
//
// PriceReturn is pure; LoadReturnBasis and PriceToStore read the books.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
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

// The goods of one ReturnGoodsKey at one rate in a stored sale, and what its
// returns took back of them. Quantities in thousandths (sales/quantities.h).
struct ReturnGoods {
  int64_t UnitPrice = 0;
  int64_t Sold = 0;
  // Of the sale discount the sale took at the rate, these goods' part: the
  // rate's share split over its goods by what they came to.
  int64_t Discount = 0;
  int64_t Given = 0;  // what the returns counted took back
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
  bool operator==(const ReturnBasis&) const = default;
};

// The basis of sale given its completed returns.
ReturnBasis ReturnBasisOf(const sales::SaleDetail& sale, std::span<const sales::SaleDetail> returns);

// The basis of the stored sale with that id as q reads it now: the sale and
// every return counted against it (CountedReturnsOf) but the return
// return_id, and of those, where return_id holds a place in the order of the
// sale's refund holds, only the ones made before it: each part is priced
// after the parts made before it, wherever its return is stored and in
// whatever order the returns reach these books. Nothing for a sale these
// books do not hold.
Result<std::optional<ReturnBasis>> LoadReturnBasis(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                                   std::string_view return_id = {});

// Whether in takes back the last of the basis's goods.
bool CompletesSale(const SaleInput& in, const ReturnBasis& basis);

// What the return in pays back, its tax and its bands. A part that leaves
// goods behind gives back, at each rate, its goods' own share of the
// discount the sale took there (in's Discount, the share the refund screen
// works out over the whole sale, is not read): the goods of a rate taken
// back whole give back exactly their part of that band. No part gives back
// at any rate more than the band has left, nor more money than the sale has
// left; what rounding would have it pay beyond stays with the shop until the
// last part. The part that completes the sale pays exactly what is left,
// band by band. Its Discount is the sale-discount share that makes its
// header read as every sale's does (below zero only to give back what
// rounding of weighed quantities kept on earlier parts). Refuses what
// PriceSale refuses.
Result<SaleTotals> PriceReturn(const SaleInput& in, const ReturnBasis& basis);

// What CompleteSale stores for in: a return of a sale these books hold is
// priced by PriceReturn over the sale's basis as q reads it now, anything else
// by PriceSale. The refund screen, the fiscal signer and the replay of another
// till's sales ask this, so each tells the same figures the books keep.
Result<SaleTotals> PriceToStore(const Context& ctx, db::Querier& q, const SaleInput& in);

}  // namespace cv::pos
