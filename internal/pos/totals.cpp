#include "internal/pos/totals.h"

#include <algorithm>

#include "internal/money/amount_bound.h"
#include "internal/pos/charges.h"
#include "internal/pos/pooled_list.h"
#include "internal/pos/sales.h"
#include "internal/pos/tax.h"

namespace cv::pos {

namespace {

Money maxZero(Money m) { return m.IsNegative() ? Money() : m; }

// A basket line's place in the sale PriceSale prices. Ids and stock do not
// enter a price, so every line goes by one placeholder item at one
// placeholder location; what the basket lets in and a sale line refuses is
// held within it here (a price below 0 as 0, a line discount beyond the
// line as the line), so that the basket shows what its line totals say.
constexpr std::string_view kPricedItem = "basket";

// Answers the line's total: its gross less its discount.
Money pricedLine(const BasketLine& line, int64_t rate_bp, SaleLineInput& l) {
  l.ItemID = kPricedItem;
  l.LocationID = kPricedItem;
  l.Qty = line.Qty;
  l.UnitPrice = maxZero(line.PriceCents);
  const Money gross = l.UnitPrice.MulQty(l.Qty);
  l.LineDiscount = std::min(maxZero(line.LineDiscount), gross);
  l.TaxRateBasisPoints = rate_bp;
  return gross.Sub(l.LineDiscount);
}

// The voucher a gift-voucher line sells, as a sale issues it.
VoucherIssueInput pricedVoucher(const BasketLine& line, Money value, int64_t rate_bp) {
  VoucherIssueInput v;
  v.Amount = value;
  if (line.GiftVoucher->IsSinglePurpose()) {
    v.Purpose = std::string(kSinglePurpose);
    v.VATRateBasisPoints = std::clamp<int64_t>(rate_bp, 0, 10000);
  } else {
    v.Purpose = std::string(kMultiPurpose);
  }
  return v;
}

}  // namespace

LineTaxRate EffectiveRate(TaxRateAsker* asker, const BasketLine& line, int64_t default_rate_bp) {
  bool broken = false;
  if (asker) {
    const TaxRateAnswer a = asker->AskTaxRateBP(line, line.OrderType);
    if (a.Answered) return {a.RateBP, false};
    broken = a.Broken;
  }
  if (!line.TaxCodeID.empty() || line.TaxRateBP != 0) return {line.TaxRateBP, broken};
  return {default_rate_bp, broken};
}

Totals ComputeTotals(TotalsInput& in) {
  SaleInput sale;
  sale.TaxInclusive = in.Cfg.TaxInclusive;
  // The lines' list is borrowed and given back with its room; their texts
  // are short placeholders.
  PooledList<SaleLineInput> lines;
  sale.Lines.swap(*lines);
  struct giveBack {
    SaleInput& sale;
    PooledList<SaleLineInput>& lines;
    ~giveBack() { sale.Lines.swap(*lines); }
  } back{sale, lines};
  Money goods;
  for (auto& line : in.Lines) {
    const int64_t rate = EffectiveRate(in.TaxAsker.get(), line, in.Cfg.TaxRateBasisPoints).RateBP;
    if (line.GiftVoucher) {
      // A voucher is sold at its value, never discounted.
      line.LineTotal = line.PriceCents.MulQty(line.Qty);
      if (line.LineTotal.IsPositive()) sale.VoucherIssues.push_back(pricedVoucher(line, line.LineTotal, rate));
      continue;
    }
    if (!(line.Qty > 0)) {
      line.LineTotal = Money();
      continue;
    }
    line.LineTotal = pricedLine(line, rate, sale.Lines.emplace_back());
    goods = goods.Add(line.LineTotal);
  }

  if (in.DiscountType == kDiscountPercent) {
    if (in.DiscountPercentBP > 0 && goods.IsPositive()) {
      // The percentage of the goods, rounded up to the next minor unit.
      const __int128 d = (__int128(in.DiscountPercentBP) * goods.Minor() + 9999) / 10000;
      sale.Discount = d > INT64_MAX ? Money::FromMinor(INT64_MAX) : Money::FromMinor(static_cast<int64_t>(d));
    }
  } else {
    sale.Discount = maxZero(in.DiscountValue);
  }
  std::optional<ChargePolicy> policy;
  if (in.ChargeAsker) policy = in.ChargeAsker->AskChargePolicy();
  sale.Charges = SaleCharges(goods, sale.Discount,
                             {.ServiceChargeRateBP = in.Cfg.ServiceChargeRateBasisPoints,
                              .Forbidden = in.Cfg.ChargesForbidden,
                              .Policy = std::move(policy)});

  Totals out;
  auto priced = PriceSale(sale);
  // The lines above keep to what a sale line and a voucher issue allow, so
  // a refusal here would be a fault in that translation: the basket then
  // shows its lines and nothing to pay, and the tender, which prices the
  // sale itself, refuses it.
  if (!priced) return out;
  out.Subtotal = priced->Subtotal.Add(priced->VoucherIssueTotal);
  out.Discount = priced->Discount;
  out.Tax = priced->TaxTotal;
  out.ServiceCharge = priced->ChargesTotal;
  out.Total = priced->Total;
  out.Charges = sale.Charges;
  out.Bands = std::move(priced->Bands);
  return out;
}

Status CheckLineDiscount(Money discount, double qty, const BasketLine& line) {
  if (qty == 0 || line.GiftVoucher) return Ok();
  const Money limit = std::min(line.PriceCents.MulQty(qty), Money::FromMinor(money::kMaxAmountMinor));
  if (!LineDiscountExceeds(line.PriceCents, discount, qty) && discount <= limit) return Ok();
  return Fail(Error(fmt::format("line discount above line total {} for line {}", limit.Minor(), line.LineKey))
                  .WithDetail(LineDiscountTooLargeError{line.LineKey, limit}));
}

}  // namespace cv::pos
