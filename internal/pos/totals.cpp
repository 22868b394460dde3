#include "internal/pos/totals.h"

#include <algorithm>

#include "internal/pos/charges.h"
#include "internal/pos/tax.h"

namespace cv::pos {

namespace {

// The working lists of one computation, reused so that a recomputation
// allocates little beyond its copy of the lines. Per thread, so no lock; a
// computation nested inside an asker simply takes another list.
template <class T>
class PooledList {
 public:
  PooledList() {
    auto& pool = free();
    if (pool.empty()) {
      list_.reserve(16);
    } else {
      list_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~PooledList() {
    list_.clear();
    auto& pool = free();
    if (pool.size() < 4) pool.push_back(std::move(list_));
  }
  PooledList(const PooledList&) = delete;
  PooledList& operator=(const PooledList&) = delete;

  std::vector<T>& operator*() { return list_; }
  std::vector<T>* operator->() { return &list_; }

 private:
  static std::vector<std::vector<T>>& free() {
    thread_local std::vector<std::vector<T>> pool;
    return pool;
  }
  std::vector<T> list_;
};

Money maxZero(Money m) { return m.IsNegative() ? Money() : m; }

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
  const bool inclusive = in.Cfg.TaxInclusive;
  PooledList<VATLine> vat;
  PooledList<ChargeTaxLine> charge_lines;
  Money goods, vouchers, untaxed_vouchers, taxed;
  bool has_voucher = false;

  for (auto& line : in.Lines) {
    const Money gross = line.PriceCents.MulQty(line.Qty);
    if (line.GiftVoucher) {
      has_voucher = true;
      line.LineTotal = gross;
      if (line.GiftVoucher->IsSinglePurpose()) {
        const int64_t rate = EffectiveRate(in.TaxAsker.get(), line, in.Cfg.TaxRateBasisPoints).RateBP;
        const auto t = ComputeTaxBasisPoints(gross, rate, inclusive);
        vat->push_back({rate, t.Total.Minor(), t.Tax.Minor(), true});
        charge_lines->push_back({rate, gross});
        vouchers = vouchers.Add(gross);
        taxed = taxed.Add(t.Total);
      } else {
        // A voucher for any purchase carries no tax until it is spent.
        untaxed_vouchers = untaxed_vouchers.Add(gross);
      }
      continue;
    }
    const Money total = maxZero(gross.Sub(line.LineDiscount));
    line.LineTotal = total;
    const int64_t rate = EffectiveRate(in.TaxAsker.get(), line, in.Cfg.TaxRateBasisPoints).RateBP;
    const auto t = ComputeTaxBasisPoints(total, rate, inclusive);
    vat->push_back({rate, t.Total.Minor(), t.Tax.Minor(), false});
    charge_lines->push_back({rate, total});
    goods = goods.Add(total);
    taxed = taxed.Add(t.Total);
  }

  Totals out;
  out.Subtotal = goods.Add(vouchers).Add(untaxed_vouchers);

  if (in.DiscountType == kDiscountPercent) {
    if (in.DiscountPercentBP > 0 && goods.IsPositive()) {
      // The percentage of the goods, rounded up to the next minor unit.
      const __int128 d = (__int128(in.DiscountPercentBP) * goods.Minor() + 9999) / 10000;
      out.Discount = d > INT64_MAX ? Money::FromMinor(INT64_MAX) : Money::FromMinor(static_cast<int64_t>(d));
    }
  } else {
    out.Discount = in.DiscountValue;
  }
  out.Discount = maxZero(out.Discount);
  // Vouchers are never discounted.
  if (has_voucher) out.Discount = std::min(out.Discount, goods);

  out.Bands = VATBandsForSale(*vat, out.Discount.Minor(), inclusive, {});
  Money band_tax;
  for (const auto& b : out.Bands) band_tax = band_tax.Add(Money::FromMinor(b.Tax));
  band_tax = maxZero(band_tax);

  std::optional<ChargePolicy> policy;
  if (in.ChargeAsker) policy = in.ChargeAsker->AskChargePolicy();
  static const ChargePolicy kNoPolicy;
  out.Charges = BuildCharges(goods.Sub(out.Discount), in.Cfg.ServiceChargeRateBasisPoints, in.Cfg.ChargesForbidden,
                             policy.has_value(), policy ? *policy : kNoPolicy);
  Money charge_tax;
  if (!out.Charges.empty()) {
    for (const auto& c : out.Charges) out.ServiceCharge = out.ServiceCharge.Add(c.Amount);
    // Apportioned once: the same parts give the charge tax and join the
    // bands, as the sale's receipt lists them.
    const auto charge_bands = ApportionChargesTax(out.Charges, *charge_lines, inclusive);
    for (const auto& cb : charge_bands) charge_tax = charge_tax.Add(cb.Tax);
    AddChargeBands(out.Bands, charge_bands, inclusive);
  }

  out.Tax = band_tax.Add(charge_tax);
  // With prices that include tax the charges already hold their tax. A
  // discount beyond the goods brings the payable part to 0 but never eats
  // into vouchers for any purchase.
  Money payable = taxed.Sub(out.Discount).Add(out.ServiceCharge);
  if (!inclusive) payable = payable.Add(charge_tax);
  out.Total = untaxed_vouchers.Add(maxZero(payable));
  return out;
}

Status CheckLineDiscount(Money discount, double qty, const BasketLine& line) {
  if (qty == 0 || line.GiftVoucher) return Ok();
  if (!LineDiscountExceeds(line.PriceCents, discount, qty)) return Ok();
  const Money limit = line.PriceCents.MulQty(qty);
  return Fail(Error(fmt::format("line discount above line total {} for line {}", limit.Minor(), line.LineKey))
                  .WithDetail(LineDiscountTooLargeError{line.LineKey, limit}));
}

}  // namespace cv::pos
