#include "internal/pos/returns.h"

#include <algorithm>

#include "internal/pos/basket_line.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/return_guard.h"
#include "internal/sales/quantities.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/refunds_repo.h"

namespace cv::pos {

namespace {

Money plusMinor(Money a, int64_t b) { return a.Add(Money::FromMinor(b)); }

VATBand& bandAt(std::vector<VATBand>& bands, int64_t rate) {
  auto it = std::lower_bound(bands.begin(), bands.end(), rate,
                             [](const VATBand& b, int64_t r) { return b.RateBP < r; });
  if (it == bands.end() || it->RateBP != rate) it = bands.insert(it, VATBand{.RateBP = rate});
  return *it;
}

void addBands(std::vector<VATBand>& into, std::span<const VATBand> bands, int64_t sign) {
  for (const auto& b : bands) {
    VATBand& d = bandAt(into, b.RateBP);
    d.Net = plusMinor(Money::FromMinor(d.Net), b.Net * sign).Minor();
    d.Tax = plusMinor(Money::FromMinor(d.Tax), b.Tax * sign).Minor();
    d.Gross = plusMinor(Money::FromMinor(d.Gross), b.Gross * sign).Minor();
  }
}

int64_t taxOf(std::span<const VATBand> bands) {
  Money sum;
  for (const auto& b : bands) sum = plusMinor(sum, b.Tax);
  return sum.Minor();
}

// What the sale has left to give back, per rate.
std::vector<VATBand> leftOf(const ReturnBasis& b) {
  std::vector<VATBand> left = b.Took;
  addBands(left, b.GaveBack, -1);
  return left;
}

// A part that does not complete the sale gives back no more tax at a rate
// than the sale has left there: rounding on earlier parts may already have
// taken it. The band's amount paid stays; its net takes the difference (with
// tax on top, the tax not given is not paid back either).
void keepTaxWithinLeft(std::vector<VATBand>& bands, std::span<const VATBand> left, bool inclusive) {
  for (auto& b : bands) {
    auto it = std::find_if(left.begin(), left.end(), [&](const VATBand& l) { return l.RateBP == b.RateBP; });
    const int64_t room = std::max<int64_t>(it == left.end() ? 0 : it->Tax, 0);
    if (b.Tax <= room) continue;
    b.Tax = room;
    if (inclusive) {
      b.Net = b.Gross - b.Tax;
    } else {
      b.Gross = b.Net + b.Tax;
    }
  }
}

// The sale discount that makes a return of these figures pay total: the
// stored header reads subtotal - discount + charges (+ tax when it is added
// on top) = total, as every sale's does.
Money discountFor(const SaleTotals& t, Money total, bool inclusive) {
  Money before = t.Subtotal.Add(t.ChargesTotal);
  if (!inclusive) before = before.Add(t.TaxTotal);
  return before.Sub(total);
}

// The bands of a part that completes the sale: what is left of each
// band, with a band for every rate the part itself has.
std::vector<VATBand> completingBands(const SaleTotals& own, std::span<const VATBand> left) {
  std::vector<VATBand> out;
  for (const auto& l : left) {
    if (l.Net != 0 || l.Tax != 0 || l.Gross != 0) out.push_back(l);
  }
  for (const auto& b : own.Bands) bandAt(out, b.RateBP);
  return out;
}

}  // namespace

std::string ReturnGoodsKey(std::string_view item_id, std::string_view variant_id, int64_t unit_price) {
  return sales::RefundLineKey(variant_id.empty() ? item_id : std::string_view(), variant_id, unit_price, "");
}

ReturnBasis ReturnBasisOf(const sales::SaleDetail& sale, std::span<const sales::SaleDetail> returns) {
  ReturnBasis b;
  b.Inclusive = StoredPricesIncludeTax(sale.TaxTotal, sale.Total, sale.Subtotal, sale.DiscountTotal,
                                       sale.ServiceCharge, sale.VoucherIssueTotal);
  b.Took = StoredSaleBands(sale);
  // The vouchers it sold: not goods, never given back.
  Money took = Money::FromMinor(sale.Total).Sub(Money::FromMinor(sale.VoucherIssueTotal));
  for (const auto& v : sale.VoucherIssues) {
    if (v.Purpose != kSinglePurpose || !v.VATRateBP || v.TopUp) continue;
    const VATLine l = SinglePurposeVoucherVATLine(*v.VATRateBP, v.Amount, b.Inclusive);
    const VATBand voucher{l.RateBP, l.LineTotal - l.TaxAmount, l.TaxAmount, l.LineTotal};
    addBands(b.Took, std::span(&voucher, 1), -1);
    took = took.Sub(Money::FromMinor(l.LineTotal));
  }
  b.TookTotal = std::max<int64_t>(took.Minor(), 0);
  for (const auto& l : sale.Lines) {
    if (l.UnitPrice > 0) b.LeftByKey[ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice)] += sales::QtyThousandths(l.Qty);
  }
  Money gave;
  for (const auto& r : returns) {
    addBands(b.GaveBack, StoredSaleBands(r), 1);
    gave = plusMinor(gave, r.Total);
    for (const auto& l : r.Lines) {
      auto it = b.LeftByKey.find(ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice));
      if (it != b.LeftByKey.end()) it->second = std::max<int64_t>(0, it->second - sales::QtyThousandths(l.Qty));
    }
  }
  b.GaveBackTotal = gave.Minor();
  return b;
}

Result<std::optional<ReturnBasis>> LoadReturnBasis(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                                   std::string_view return_id) {
  auto sale = sales::SaleDetailRepo().GetSaleDetailByID(ctx, q, sale_id);
  if (!sale) return Fail(Wrap(sale.error(), "return basis"));
  if (!*sale) return std::optional<ReturnBasis>();
  std::optional<int64_t> before;
  if (!return_id.empty()) {
    auto seq = sales::RefundHoldsRepo().SeqOf(ctx, q, return_id);
    if (!seq) return Fail(Wrap(seq.error(), "return basis"));
    before = *seq;
  }
  auto returns = CountedReturnsOf(ctx, q, sale_id, return_id, before);
  if (!returns) return Fail(Wrap(returns.error(), "return basis"));
  return std::optional<ReturnBasis>(ReturnBasisOf(**sale, *returns));
}

bool CompletesSale(const SaleInput& in, const ReturnBasis& basis) {
  std::map<std::string, int64_t> left = basis.LeftByKey;
  for (const auto& l : in.Lines) {
    auto it = left.find(ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice.Minor()));
    if (it != left.end()) it->second -= sales::QtyThousandths(l.Qty);
  }
  return std::all_of(left.begin(), left.end(), [](const auto& kv) { return kv.second <= 0; });
}

Result<SaleTotals> PriceReturn(const SaleInput& in, const ReturnBasis& basis) {
  auto own = PriceSale(in);
  if (!own) return own;
  const bool inclusive = in.TaxInclusive;
  const std::vector<VATBand> left = leftOf(basis);
  const Money left_total = Money::FromMinor(std::max<int64_t>(basis.TookTotal - basis.GaveBackTotal, 0));
  SaleTotals out = *own;
  // What is left can be taken only when the earlier parts took no more money
  // and no more tax than the sale had (returns stored before parts added up
  // may have). A rate may still be left a minor unit below nothing, where an
  // earlier part's share of the sale discount fell on it a unit short: the
  // last part then takes that unit back there, so every band adds up.
  const bool whole = basis.TookTotal >= basis.GaveBackTotal && taxOf(left) >= 0;
  if (whole && CompletesSale(in, basis)) {
    out.Bands = completingBands(*own, left);
    out.TaxTotal = Money::FromMinor(taxOf(out.Bands));
    out.Total = left_total;
    out.Discount = discountFor(out, out.Total, inclusive);
    return out;
  }
  keepTaxWithinLeft(out.Bands, left, inclusive);
  out.TaxTotal = Money::FromMinor(taxOf(out.Bands));
  Money natural = out.Subtotal.Sub(out.Discount).Add(out.ChargesTotal);
  if (!inclusive) natural = natural.Add(out.TaxTotal);
  if (natural <= left_total) {
    if (!inclusive) out.Total = natural.IsNegative() ? Money() : natural;
    return out;
  }
  // Rounding on earlier parts already gave back what this one would pay
  // beyond what is left: the rest stays with the shop as sale discount, which
  // the part that completes the sale gives back.
  SaleInput more = in;
  more.Discount = discountFor(out, left_total, inclusive);
  auto again = PriceSale(more);
  if (!again) return again;
  out = *again;
  keepTaxWithinLeft(out.Bands, left, inclusive);
  out.TaxTotal = Money::FromMinor(taxOf(out.Bands));
  out.Total = left_total;
  out.Discount = discountFor(out, out.Total, inclusive);
  return out;
}

Result<SaleTotals> PriceToStore(const Context& ctx, db::Querier& q, const SaleInput& in) {
  if (in.SaleType != "return" || in.OriginalSaleID.empty()) return PriceSale(in);
  auto basis = LoadReturnBasis(ctx, q, in.OriginalSaleID, in.SaleID);
  if (!basis) return Fail(basis.error());
  if (!*basis) return PriceSale(in);
  return PriceReturn(in, **basis);
}

}  // namespace cv::pos
