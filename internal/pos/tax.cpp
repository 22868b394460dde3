#include "internal/pos/tax.h"

#include <algorithm>
#include <limits>

#include "internal/pos/charges.h"

namespace cv::pos {

namespace {

using i128 = __int128;

int64_t clamp64(i128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// a × b / c with the product in 128 bits, truncating toward zero.
int64_t mulDiv(int64_t a, int64_t b, int64_t c) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product) && !(c == -1 && product == std::numeric_limits<int64_t>::min())) {
    return product / c;
  }
  return clamp64(i128(a) * b / c);
}

// The entry of a rate in a list kept in rate order, made when missing. A sale
// has few rates, so a sorted list beats a map here.
template <class T, class RateOf>
T& entryAt(std::vector<T>& list, int64_t rate, RateOf rate_of) {
  auto it = std::lower_bound(list.begin(), list.end(), rate,
                             [&](const T& e, int64_t r) { return rate_of(e) < r; });
  if (it == list.end() || rate_of(*it) != rate) {
    T fresh{};
    rate_of(fresh) = rate;
    it = list.insert(it, std::move(fresh));
  }
  return *it;
}

constexpr auto kRateBP = [](auto& e) -> auto& { return e.RateBP; };

struct RateWeight {
  int64_t RateBP = 0;
  int64_t Weight = 0;
};

}  // namespace

TaxAndTotal ComputeTaxBasisPoints(Money amount, int64_t rate_bp, bool inclusive) {
  const int64_t a = amount.Minor();
  if (rate_bp < 1 || a == 0) return {Money(), amount};
  // Every figure a till meets fits 64 bits on the way; only amounts near the
  // ends of the range need the wide arithmetic, which costs a library call.
  int64_t product = 0;
  if (inclusive) {
    int64_t net = 0;
    if (rate_bp < (int64_t{1} << 32) && !__builtin_mul_overflow(a, int64_t{10000}, &product) &&
        !__builtin_add_overflow(product, (rate_bp + 10000) / 2, &product)) {
      net = product / (rate_bp + 10000);
    } else {
      const i128 divisor = i128(rate_bp) + 10000;
      net = clamp64((i128(a) * 10000 + divisor / 2) / divisor);
    }
    return {Money::FromMinor(clamp64(i128(a) - net)), amount};
  }
  int64_t tax = 0;
  if (!__builtin_mul_overflow(a, rate_bp, &product) && !__builtin_add_overflow(product, int64_t{5000}, &product)) {
    tax = product / 10000;
  } else {
    tax = clamp64((i128(a) * rate_bp + 5000) / 10000);
  }
  return {Money::FromMinor(tax), amount.Add(Money::FromMinor(tax))};
}

bool LineDiscountExceeds(Money unit_price, Money discount, double qty) {
  return discount.IsNegative() || discount > unit_price.MulQty(qty);
}

Money TrueNetWeight(Money amount, int64_t rate_bp, bool inclusive) {
  if (amount.IsNegative()) return Money();
  if (!inclusive) return amount;
  return amount.Sub(ComputeTaxBasisPoints(amount, rate_bp, true).Tax);
}

std::vector<ServiceChargeTaxBand> ApportionServiceChargeTax(Money amount, std::span<const ChargeTaxLine> lines,
                                                            bool inclusive, int64_t tax_basis_bp) {
  if (!amount.IsPositive()) return {};
  if (tax_basis_bp > 0) {
    return {{tax_basis_bp, amount, ComputeTaxBasisPoints(amount, tax_basis_bp, inclusive).Tax}};
  }
  std::vector<RateWeight> weights;
  int64_t total = 0;
  for (const auto& l : lines) {
    const int64_t w = TrueNetWeight(l.Net, l.RateBP, inclusive).Minor();
    auto& rw = entryAt(weights, l.RateBP, kRateBP);
    rw.Weight = clamp64(i128(rw.Weight) + w);
    total = clamp64(i128(total) + w);
  }
  std::vector<ServiceChargeTaxBand> out;
  out.reserve(weights.size());
  int64_t left = amount.Minor();
  for (size_t i = 0; i < weights.size(); ++i) {
    const auto& [rate, weight] = weights[i];
    int64_t share = 0;
    if (i + 1 == weights.size()) {
      share = left;
    } else if (total > 0) {
      share = mulDiv(amount.Minor(), weight, total);
    }
    left = clamp64(i128(left) - share);
    const Money m = Money::FromMinor(share);
    out.push_back({rate, m, ComputeTaxBasisPoints(m, rate, inclusive).Tax});
  }
  return out;
}

std::vector<ServiceChargeTaxBand> ApportionChargesTax(std::span<const ChargeInput> charges,
                                                      std::span<const ChargeTaxLine> lines, bool inclusive) {
  std::vector<ServiceChargeTaxBand> out;
  for (const auto& c : charges) {
    for (const auto& b : ApportionServiceChargeTax(c.Amount, lines, inclusive, c.TaxBasisBP)) {
      auto& r = entryAt(out, b.RateBP, kRateBP);
      r.Amount = r.Amount.Add(b.Amount);
      r.Tax = r.Tax.Add(b.Tax);
    }
  }
  return out;
}

std::vector<ServiceChargeTaxBand> ChargesTaxAtRates(std::span<const ChargeInput> charges,
                                                    std::span<const std::vector<RateAmount>> at,
                                                    std::span<const ChargeTaxLine> lines, bool inclusive) {
  std::vector<ServiceChargeTaxBand> out;
  for (size_t i = 0; i < charges.size(); ++i) {
    const ChargeInput& c = charges[i];
    if (c.TaxBasisBP > 0 || i >= at.size() || at[i].empty()) {
      for (const auto& b : ApportionServiceChargeTax(c.Amount, lines, inclusive, c.TaxBasisBP)) {
        auto& r = entryAt(out, b.RateBP, kRateBP);
        r.Amount = r.Amount.Add(b.Amount);
        r.Tax = r.Tax.Add(b.Tax);
      }
      continue;
    }
    // Each rate's part taxed on its own, as the apportioned parts are.
    for (const auto& part : at[i]) {
      if (part.Amount <= 0) continue;
      const Money m = Money::FromMinor(part.Amount);
      auto& r = entryAt(out, part.RateBP, kRateBP);
      r.Amount = r.Amount.Add(m);
      r.Tax = r.Tax.Add(ComputeTaxBasisPoints(m, part.RateBP, inclusive).Tax);
    }
  }
  return out;
}

Money ChargesTax(std::span<const ChargeInput> charges, std::span<const ChargeTaxLine> lines, bool inclusive) {
  if (charges.empty()) return Money();
  Money sum;
  for (const auto& b : ApportionChargesTax(charges, lines, inclusive)) sum = sum.Add(b.Tax);
  return sum;
}

std::vector<int64_t> splitSaleDiscount(int64_t discount, std::span<const int64_t> weights,
                                       std::span<const int64_t> caps) {
  const size_t n = weights.size();
  std::vector<int64_t> shares(n, 0);
  i128 total = 0;
  for (int64_t w : weights) {
    if (w > 0) total += w;
  }
  if (total <= 0) return shares;
  auto cap = [&](size_t i) { return i < caps.size() ? std::max<int64_t>(caps[i], 0) : 0; };
  i128 given = 0;
  for (size_t i = 0; i < n; ++i) {
    if (weights[i] <= 0) continue;
    const int64_t part = total <= std::numeric_limits<int64_t>::max()
                             ? mulDiv(discount, weights[i], static_cast<int64_t>(total))
                             : clamp64(i128(discount) * weights[i] / total);
    shares[i] = std::min(cap(i), part);
    given += shares[i];
  }
  i128 rest = i128(discount) - given;
  for (size_t i = n; i-- > 0 && rest > 0;) {
    if (weights[i] <= 0) continue;
    const i128 room = i128(cap(i)) - shares[i];
    if (room <= 0) continue;
    const i128 take = std::min(room, rest);
    shares[i] = clamp64(i128(shares[i]) + take);
    rest -= take;
  }
  if (rest > 0) {
    for (size_t i = n; i-- > 0;) {
      if (weights[i] > 0) {
        shares[i] = clamp64(i128(shares[i]) + rest);
        break;
      }
    }
  }
  return shares;
}

namespace {

// One rate of a sale as its lines add up, before the sale discount: its band,
// whether any goods line has the rate, and the part of it that single-purpose
// vouchers hold (never discounted while the sale has goods).
struct rateSum {
  VATBand band;
  bool goods = false;
  int64_t voucher_gross = 0;
  int64_t voucher_tax = 0;
};

struct rateSums {
  std::vector<rateSum> rates;  // ascending by rate
  int64_t goods_gross = 0;
};

rateSums sumByRate(std::span<const VATLine> lines) {
  rateSums out;
  for (const auto& l : lines) {
    rateSum& a = entryAt(out.rates, l.RateBP, [](auto& e) -> auto& { return e.band.RateBP; });
    a.band.Gross = clamp64(i128(a.band.Gross) + l.LineTotal);
    a.band.Tax = clamp64(i128(a.band.Tax) + l.TaxAmount);
    a.band.Net = clamp64(i128(a.band.Net) + l.LineTotal - l.TaxAmount);
    if (l.SinglePurposeVoucher) {
      a.voucher_gross = clamp64(i128(a.voucher_gross) + l.LineTotal);
      a.voucher_tax = clamp64(i128(a.voucher_tax) + l.TaxAmount);
    } else {
      a.goods = true;
      out.goods_gross = clamp64(i128(out.goods_gross) + l.LineTotal);
    }
  }
  return out;
}

// A rate's share of the sale discount comes off its goods. With prices that
// include tax the goods' tax is that of what they now cost, as the tax of any
// amount is; with prices that exclude it, the discount comes off the net and
// the gross, and the tax charged on the lines stands as it was (the shop's tax
// rule for such prices, which receipts, the books and the day's bands all
// follow, so it must not be "corrected" here alone).
void takeDiscountShare(rateSum& a, int64_t share, bool inclusive, DiscountedTax rule) {
  VATBand& b = a.band;
  if (!inclusive) {
    b.Net = clamp64(i128(b.Net) - share);
    b.Gross = clamp64(i128(b.Net) + b.Tax);
    return;
  }
  const int64_t goods_gross = clamp64(i128(b.Gross) - a.voucher_gross - share);
  int64_t goods_net = 0;
  if (rule == DiscountedTax::kNearest) {
    goods_net = clamp64(i128(goods_gross) - ComputeTaxBasisPoints(Money::FromMinor(goods_gross), b.RateBP, true).Tax.Minor());
  } else {
    // A rate below 0 carries no tax anywhere else either; it must not
    // divide by zero or invent tax here.
    goods_net = mulDiv(goods_gross, 10000, 10000 + std::max<int64_t>(b.RateBP, 0));
  }
  b.Gross = clamp64(i128(goods_gross) + a.voucher_gross);
  b.Net = clamp64(i128(goods_net) + a.voucher_gross - a.voucher_tax);
  b.Tax = clamp64(i128(b.Gross) - b.Net);
}

// A sale of vouchers alone takes its discount on the vouchers as if they
// were goods.
void vouchersAsGoodsWhenNoGoods(rateSums& sums) {
  if (sums.goods_gross > 0) return;
  sums.goods_gross = 0;
  for (auto& a : sums.rates) {
    a.goods = true;
    a.voucher_gross = 0;
    a.voucher_tax = 0;
    sums.goods_gross = clamp64(i128(sums.goods_gross) + a.band.Gross);
  }
}

// The most of a sale discount a rate's goods can take: what they come to
// (with tax on top, before their tax, which stands).
int64_t discountRoom(const rateSum& a, bool inclusive) {
  if (!a.goods) return 0;
  const int64_t gross = clamp64(i128(a.band.Gross) - a.voucher_gross);
  return inclusive ? gross : clamp64(i128(a.band.Net) + a.voucher_tax - a.voucher_gross);
}

// The sale discount spread over the goods rates by their gross, within what
// each holds. No rate gives more than its goods: a discount beyond them only
// brings what is paid to nothing, and leaves no band below zero.
std::vector<int64_t> discountShares(rateSums& sums, int64_t discount, bool inclusive) {
  vouchersAsGoodsWhenNoGoods(sums);
  std::vector<int64_t> weights(sums.rates.size(), 0), caps(sums.rates.size(), 0);
  if (sums.goods_gross <= 0 || discount <= 0) return weights;
  i128 room = 0;
  for (size_t i = 0; i < sums.rates.size(); ++i) {
    const rateSum& a = sums.rates[i];
    if (!a.goods) continue;
    weights[i] = clamp64(i128(a.band.Gross) - a.voucher_gross);
    caps[i] = discountRoom(a, inclusive);
    if (weights[i] > 0) room += weights[i];
  }
  const int64_t given = static_cast<int64_t>(std::min<i128>(discount, room));
  return splitSaleDiscount(given, weights, caps);
}

void spreadSaleDiscount(rateSums& sums, int64_t discount, bool inclusive, DiscountedTax rule) {
  const auto shares = discountShares(sums, discount, inclusive);
  if (sums.goods_gross <= 0) return;
  for (size_t i = 0; i < sums.rates.size(); ++i) {
    if (sums.rates[i].goods) takeDiscountShare(sums.rates[i], shares[i], inclusive, rule);
  }
}

// The amounts of the lines over which the charges' tax is spread: what each
// costs with tax inside it, or before tax.
std::vector<ChargeTaxLine> chargeLinesOf(std::span<const VATLine> lines, bool inclusive) {
  std::vector<ChargeTaxLine> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    out.push_back({l.RateBP, Money::FromMinor(inclusive ? l.LineTotal : clamp64(i128(l.LineTotal) - l.TaxAmount))});
  }
  return out;
}

}  // namespace

std::vector<VATBand> VATBandsForSale(std::span<const VATLine> lines, int64_t discount, bool inclusive,
                                     std::span<const ChargeInput> charges, DiscountedTax rule) {
  rateSums sums = sumByRate(lines);
  if (discount > 0) spreadSaleDiscount(sums, discount, inclusive, rule);
  std::vector<VATBand> bands;
  bands.reserve(sums.rates.size());
  for (const auto& a : sums.rates) bands.push_back(a.band);
  if (!charges.empty()) AddChargeBands(bands, ApportionChargesTax(charges, chargeLinesOf(lines, inclusive), inclusive), inclusive);
  return bands;
}

std::vector<RateAmount> SaleDiscountByRate(std::span<const VATLine> lines, int64_t discount, bool inclusive) {
  rateSums sums = sumByRate(lines);
  const auto shares = discountShares(sums, discount, inclusive);
  std::vector<RateAmount> out;
  out.reserve(sums.rates.size());
  for (size_t i = 0; i < sums.rates.size(); ++i) out.push_back({sums.rates[i].band.RateBP, shares[i]});
  return out;
}

RateDiscountedBands VATBandsWithRateDiscounts(std::span<const VATLine> lines, std::span<const RateAmount> discounts,
                                              bool inclusive) {
  rateSums sums = sumByRate(lines);
  vouchersAsGoodsWhenNoGoods(sums);
  // Discounted at all, every goods rate's tax is that of what its goods now
  // cost, as a sale's is.
  const bool discounted = sums.goods_gross > 0 && std::any_of(discounts.begin(), discounts.end(),
                                                               [](const RateAmount& d) { return d.Amount > 0; });
  RateDiscountedBands out;
  out.Bands.reserve(sums.rates.size());
  for (auto& a : sums.rates) {
    int64_t asked = 0;
    for (const auto& d : discounts) {
      if (d.RateBP == a.band.RateBP) asked = clamp64(i128(asked) + std::max<int64_t>(d.Amount, 0));
    }
    if (discounted && a.goods) {
      const int64_t share = std::min(asked, std::max<int64_t>(discountRoom(a, inclusive), 0));
      takeDiscountShare(a, share, inclusive, DiscountedTax::kNearest);
      out.Taken = clamp64(i128(out.Taken) + share);
    }
    out.Bands.push_back(a.band);
  }
  return out;
}

void AddChargeBands(std::vector<VATBand>& bands, std::span<const ServiceChargeTaxBand> charge_bands, bool inclusive) {
  for (const auto& c : charge_bands) {
    VATBand& b = entryAt(bands, c.RateBP, kRateBP);
    const int64_t amount = c.Amount.Minor(), tax = c.Tax.Minor();
    if (inclusive) {
      b.Gross = clamp64(i128(b.Gross) + amount);
      b.Net = clamp64(i128(b.Net) + amount - tax);
    } else {
      b.Net = clamp64(i128(b.Net) + amount);
      b.Gross = clamp64(i128(b.Gross) + amount + tax);
    }
    b.Tax = clamp64(i128(b.Tax) + tax);
  }
}

VATLine SinglePurposeVoucherVATLine(int64_t rate_bp, int64_t amount, bool inclusive) {
  const auto t = ComputeTaxBasisPoints(Money::FromMinor(amount), rate_bp, inclusive);
  return {rate_bp, t.Total.Minor(), t.Tax.Minor(), true};
}

}  // namespace cv::pos
