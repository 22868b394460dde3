#include "internal/pos/returns.h"

#include <algorithm>
#include <set>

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

// A part that does not complete the sale gives back at no rate more than
// the sale has left there, in amount, in net or in tax: rounding on earlier
// parts may already have taken it. What it would pay beyond stays with the
// shop as discount (with tax on top, tax not given is not paid back either).
void keepWithinLeft(std::vector<VATBand>& bands, std::span<const VATBand> left, bool inclusive) {
  for (auto& b : bands) {
    auto it = std::find_if(left.begin(), left.end(), [&](const VATBand& l) { return l.RateBP == b.RateBP; });
    VATBand room{.RateBP = b.RateBP};
    if (it != left.end()) {
      room.Net = std::max<int64_t>(it->Net, 0);
      room.Tax = std::max<int64_t>(it->Tax, 0);
      room.Gross = std::max<int64_t>(std::min(it->Gross, room.Net + room.Tax), 0);
    }
    if (inclusive) {
      b.Gross = std::clamp<int64_t>(b.Gross, 0, room.Gross);
      b.Tax = std::clamp<int64_t>(std::min(b.Tax, room.Tax), std::max<int64_t>(b.Gross - room.Net, 0),
                                  std::max<int64_t>(std::min(room.Tax, b.Gross), 0));
      b.Net = b.Gross - b.Tax;
    } else {
      b.Net = std::clamp<int64_t>(b.Net, 0, room.Net);
      b.Tax = std::clamp<int64_t>(b.Tax, 0, room.Tax);
      b.Gross = b.Net + b.Tax;
    }
  }
}

// Takes excess off the bands, the highest rate first: the part would pay
// more than the sale has left in all (returns stored before parts added up
// may have left a band below nothing, which no part's band can go to).
void takeOff(std::vector<VATBand>& bands, int64_t excess, bool inclusive) {
  for (auto b = bands.rbegin(); b != bands.rend() && excess > 0; ++b) {
    const int64_t cut = std::min(excess, std::max<int64_t>(b->Gross, 0));
    excess -= cut;
    b->Gross -= cut;
    if (inclusive) {
      b->Net -= cut;
      if (b->Net < 0) {
        b->Tax += b->Net;
        b->Net = 0;
      }
    } else {
      const int64_t from_net = std::min(cut, std::max<int64_t>(b->Net, 0));
      b->Net -= from_net;
      b->Tax -= cut - from_net;
    }
  }
}

// a × b ÷ c truncated, the product in 128 bits; 0 for c not above 0.
int64_t timesOver(int64_t a, int64_t b, int64_t c) {
  if (c <= 0) return 0;
  const __int128 p = static_cast<__int128>(a) * b / c;
  return p > INT64_MAX ? INT64_MAX : p < INT64_MIN ? INT64_MIN : static_cast<int64_t>(p);
}

// What unit costs for thousandths of a unit, the fraction dropped.
int64_t grossOf(int64_t unit, int64_t thousandths) {
  return timesOver(unit, thousandths, sales::kQtyThousandthsPerUnit);
}

// What unit costs for thousandths of a unit, rounded halves away from zero
// as a line rounds what it costs.
int64_t grossRoundedOf(int64_t unit, int64_t thousandths) {
  constexpr int64_t k = sales::kQtyThousandthsPerUnit;
  const __int128 p = static_cast<__int128>(unit) * thousandths;
  const __int128 r = p >= 0 ? (p + k / 2) / k : (p - k / 2) / k;
  return r > INT64_MAX ? INT64_MAX : r < INT64_MIN ? INT64_MIN : static_cast<int64_t>(r);
}

int64_t grossDue(const ReturnGoods& g, int64_t taken) { return ShelfGrossDue(g.UnitPrice, g.Sold, g.Gross, taken); }

// Of goods' discount, what is due once taken (thousandths) of them have come
// back: all of it with the last of them, else their share by what they cost,
// the fraction dropped (a part never takes a rounding unit it may not be
// due; the last part takes what is left).
int64_t discountDue(const ReturnGoods& g, int64_t taken) {
  if (taken >= g.Sold) return g.Discount;
  return timesOver(g.Discount, grossOf(g.UnitPrice, taken), grossOf(g.UnitPrice, g.Sold));
}

// The entry of rate in amounts kept in rate order, made when missing.
RateAmount& amountAt(std::vector<RateAmount>& amounts, int64_t rate) {
  auto it = std::lower_bound(amounts.begin(), amounts.end(), rate,
                             [](const RateAmount& a, int64_t r) { return a.RateBP < r; });
  if (it == amounts.end() || it->RateBP != rate) it = amounts.insert(it, RateAmount{.RateBP = rate});
  return *it;
}

using goodsAsked = std::map<std::pair<std::string, int64_t>, int64_t>;

// What in takes back of each of the sale's goods (thousandths), by
// ReturnGoodsKey and rate.
goodsAsked askedOf(const SaleInput& in) {
  goodsAsked asked;
  for (const auto& l : in.Lines) {
    asked[{ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice.Minor()), l.TaxRateBasisPoints}] +=
        sales::QtyThousandths(l.Qty);
  }
  return asked;
}

// What each line of in gives back at the shelf: of its goods, what is due
// once it is back less what was due once the returns before it (and in's
// lines before it) were back. Read off the quantities alone, as the refund
// screen reads it and as a hold, which keeps no amounts per line, is priced
// again. A line of goods the sale lacks costs its unit price times its
// quantity; a line's own discount never comes to more than it gives back.
std::vector<Money> partGross(const SaleInput& in, const ReturnBasis& basis) {
  struct progress {
    int64_t taken = 0, given = 0;
  };
  std::map<std::pair<std::string, int64_t>, progress> at;
  std::vector<Money> out;
  out.reserve(in.Lines.size());
  for (const auto& l : in.Lines) {
    const Money own = l.UnitPrice.MulQty(l.Qty);
    const std::pair<std::string, int64_t> key{ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice.Minor()),
                                              l.TaxRateBasisPoints};
    auto it = basis.Goods.find(key);
    if (it == basis.Goods.end()) {
      out.push_back(own);
      continue;
    }
    const ReturnGoods& g = it->second;
    auto [p, fresh] = at.try_emplace(key);
    if (fresh) {
      const int64_t before = std::clamp<int64_t>(g.Given, 0, g.Sold);
      p->second = {before, grossDue(g, before)};
    }
    const int64_t asked = std::max<int64_t>(p->second.taken + sales::QtyThousandths(l.Qty), 0);
    const int64_t after = std::min(asked, g.Sold);
    // Beyond what the sale sold (a return the checks then refuse as more
    // than the sale), goods cost their unit price, as they would on their own.
    int64_t gross =
        std::max<int64_t>(0, grossDue(g, after) - p->second.given) + grossRoundedOf(g.UnitPrice, asked - after);
    // The screen caps a line's discount by what the line costs on its own;
    // where that is more than the line now gives back (goods discounted to
    // nearly nothing), the line gives back its discount and later parts
    // take that much less.
    if (l.LineDiscount.Minor() > gross && l.LineDiscount <= own) gross = l.LineDiscount.Minor();
    p->second = {after, p->second.given + gross};
    out.push_back(Money::FromMinor(gross));
  }
  return out;
}

// Per rate, ascending, the share of the sale discount the goods asked take
// back: of each, what is due once they are back less what was due before
// them.
std::vector<RateAmount> partDiscounts(const goodsAsked& asked, const ReturnBasis& basis) {
  std::vector<RateAmount> out;
  for (const auto& [key, qty] : asked) {
    auto it = basis.Goods.find(key);
    if (it == basis.Goods.end()) continue;
    const ReturnGoods& g = it->second;
    const int64_t before = std::clamp<int64_t>(g.Given, 0, g.Sold);
    const int64_t after = std::clamp<int64_t>(g.Given + qty, 0, g.Sold);
    const int64_t share = std::max<int64_t>(0, discountDue(g, after) - discountDue(g, before));
    if (share != 0) amountAt(out, key.second).Amount += share;
  }
  return out;
}

// The part's total is what its bands come to, within what the sale has left.
void settleTotal(SaleTotals& out, Money left_total, bool inclusive) {
  Money total;
  for (const auto& b : out.Bands) total = plusMinor(total, b.Gross);
  if (total > left_total) {
    takeOff(out.Bands, total.Sub(left_total).Minor(), inclusive);
    total = left_total;
  }
  out.TaxTotal = Money::FromMinor(taxOf(out.Bands));
  out.Total = total.IsNegative() ? Money() : total;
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

// The sale's goods per key and rate, each with its part of the discount
// the sale took at its rate: the rate's share as the sale spread it, split
// over its goods by what they came to, in the order the sale sold them.
void shareDiscountOverGoods(ReturnBasis& b, const sales::SaleDetail& sale) {
  std::vector<VATLine> lines;
  std::vector<std::pair<std::string, int64_t>> order;
  std::map<std::pair<std::string, int64_t>, int64_t> came_to;
  for (const auto& l : sale.Lines) {
    lines.push_back({l.TaxRateBP, l.LineTotal, l.TaxAmount, false});
    const std::pair<std::string, int64_t> key{ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice), l.TaxRateBP};
    auto [it, fresh] = b.Goods.try_emplace(key, ReturnGoods{.UnitPrice = l.UnitPrice});
    if (fresh) order.push_back(key);
    it->second.Sold += sales::QtyThousandths(l.Qty);
    came_to[key] += StoredShelfLineTotal(l, !b.Inclusive);
    it->second.Gross += StoredShelfLineTotal(l, !b.Inclusive) + l.LineDiscount;
  }
  for (const auto& v : sale.VoucherIssues) {
    if (v.Purpose == kSinglePurpose && v.VATRateBP) {
      lines.push_back(SinglePurposeVoucherVATLine(*v.VATRateBP, v.Amount, b.Inclusive));
    }
  }
  for (const auto& rate : SaleDiscountByRate(lines, sale.DiscountTotal, b.Inclusive)) {
    if (rate.Amount <= 0) continue;
    std::vector<int64_t> weights;
    std::vector<ReturnGoods*> goods;
    for (const auto& key : order) {
      if (key.second != rate.RateBP) continue;
      weights.push_back(std::max<int64_t>(came_to[key], 0));
      goods.push_back(&b.Goods[key]);
    }
    const auto shares = splitSaleDiscount(rate.Amount, weights, weights);
    for (size_t i = 0; i < goods.size(); ++i) goods[i]->Discount = shares[i];
  }
}

// Weights by net, or, where none weighs (goods discounted to nothing), by
// what the goods cost at the shelf.
std::vector<int64_t> netWeights(std::span<ReturnGoods* const> goods) {
  std::vector<int64_t> weights;
  bool weighs = false;
  for (const ReturnGoods* g : goods) {
    weights.push_back(std::max<int64_t>(g->Weight, 0));
    weighs = weighs || weights.back() > 0;
  }
  for (size_t i = 0; !weighs && i < goods.size(); ++i) weights[i] = grossOf(goods[i]->UnitPrice, goods[i]->Sold);
  return weights;
}

// Each charge of the sale apportioned over its rates as the sale apportions
// it, over its goods and the single-purpose vouchers it sold by their net,
// and each rate's part split over the goods and vouchers there by their net.
// The charge was the goods' (a share of what they came to; the vouchers bore
// none of it), so the goods carry all of it back: what the sale put on the
// vouchers is split over every goods line by its net and stays at the
// voucher's rate, where the sale booked it and its tax. Goods refunded whole
// so give back exactly the charge the sale put in each band for them, and
// the vouchers, never refunded, keep none of it.
void shareChargesOverGoods(ReturnBasis& b, const sales::SaleDetail& sale) {
  std::vector<ChargeTaxLine> lines;
  std::vector<std::pair<std::string, int64_t>> order;
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& l : sale.Lines) {
    const Money net = Money::FromMinor(StoredShelfLineTotal(l, !b.Inclusive));
    lines.push_back({l.TaxRateBP, net});
    const std::pair<std::string, int64_t> key{ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice), l.TaxRateBP};
    if (seen.insert(key).second) order.push_back(key);
    ReturnGoods& g = b.Goods[key];
    g.CameTo += net.Minor();
    g.Weight += TrueNetWeight(net, l.TaxRateBP, b.Inclusive).Minor();
  }
  std::vector<RateAmount> vouchers;  // their weight per rate
  for (const auto& v : sale.VoucherIssues) {
    if (v.Purpose != kSinglePurpose || !v.VATRateBP || v.TopUp) continue;
    const Money net = Money::FromMinor(v.Amount);
    lines.push_back({*v.VATRateBP, net});
    amountAt(vouchers, *v.VATRateBP).Amount += TrueNetWeight(net, *v.VATRateBP, b.Inclusive).Minor();
  }
  // Every goods line, rates ascending: what rounding leaves of a voucher's
  // part goes to the highest, as the sale's own apportioning leaves it.
  std::vector<ReturnGoods*> all;
  std::vector<std::pair<std::string, int64_t>> by_rate = order;
  std::stable_sort(by_rate.begin(), by_rate.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  for (const auto& key : by_rate) all.push_back(&b.Goods[key]);
  const std::vector<int64_t> all_weights = netWeights(all);
  for (const auto& c : b.Charges) {
    // By the rates whatever the charge's own tax basis: the goods bring it
    // back as they come back.
    for (const auto& at : ApportionServiceChargeTax(c.Amount, lines, b.Inclusive, 0)) {
      const int64_t share = at.Amount.Minor();
      if (share <= 0) continue;
      std::vector<ReturnGoods*> goods;
      for (const auto& key : order) {
        if (key.second == at.RateBP) goods.push_back(&b.Goods[key]);
      }
      std::vector<int64_t> weights = netWeights(goods);
      // The vouchers sold at the rate hold their part of it first, so that
      // rounding leaves the rest to its goods; beside them, goods discounted
      // to nothing weigh nothing.
      auto v = std::find_if(vouchers.begin(), vouchers.end(), [&](const RateAmount& r) { return r.RateBP == at.RateBP; });
      const size_t first = v != vouchers.end() && v->Amount > 0 ? 1 : 0;
      if (first) {
        if (std::none_of(goods.begin(), goods.end(), [](const ReturnGoods* g) { return g->Weight > 0; })) {
          weights.assign(goods.size(), 0);
        }
        weights.insert(weights.begin(), v->Amount);
      }
      const auto shares = splitSaleDiscount(share, weights, std::vector<int64_t>(weights.size(), share));
      for (size_t i = 0; i < goods.size(); ++i) amountAt(goods[i]->Charges[c.Key], at.RateBP).Amount += shares[i + first];
      const int64_t on_vouchers = first ? shares[0] : 0;
      if (on_vouchers <= 0) continue;
      const auto spread = splitSaleDiscount(on_vouchers, all_weights, std::vector<int64_t>(all.size(), on_vouchers));
      for (size_t i = 0; i < all.size(); ++i) {
        if (spread[i] != 0) amountAt(all[i]->Charges[c.Key], at.RateBP).Amount += spread[i];
      }
    }
  }
}

// The charges of a stored sale, one per key in its order.
std::vector<ChargeInput> chargesByKey(const sales::SaleDetail& sale) {
  std::vector<ChargeInput> out;
  for (auto& c : StoredSaleCharges(sale)) {
    auto it = std::find_if(out.begin(), out.end(), [&](const ChargeInput& o) { return o.Key == c.Key; });
    if (it == out.end()) {
      out.push_back(std::move(c));
    } else {
      it->Amount = it->Amount.Add(c.Amount);
    }
  }
  return out;
}

// What r gave back of each of the sale's charges.
void countChargesGivenBack(ReturnBasis& b, const sales::SaleDetail& r) {
  for (const auto& c : StoredSaleCharges(r)) {
    int64_t amount = c.Amount.Minor();
    auto own = std::find_if(b.Charges.begin(), b.Charges.end(), [&](const ChargeInput& s) { return s.Key == c.Key; });
    if (own != b.Charges.end()) {
      b.ChargesGaveBack[c.Key] += amount;
      continue;
    }
    for (const auto& s : b.Charges) {
      if (amount <= 0) break;
      const int64_t room = std::max<int64_t>(0, s.Amount.Minor() - b.ChargesGaveBack[s.Key]);
      const int64_t take = std::min(room, amount);
      b.ChargesGaveBack[s.Key] += take;
      amount -= take;
    }
    if (amount > 0 && !b.Charges.empty()) b.ChargesGaveBack[b.Charges.back().Key] += amount;
  }
}

// Of amount, goods' part of a charge at one rate, what is due once taken
// (thousandths) of them have come back: all of it with the last of them,
// else their share by the net of what they cost, the fraction dropped.
int64_t chargeDue(const ReturnGoods& g, int64_t amount, int64_t rate, bool inclusive, int64_t taken) {
  if (amount <= 0) return 0;
  if (taken >= g.Sold) return amount;
  const int64_t gross_taken = grossOf(g.UnitPrice, taken), gross_sold = grossOf(g.UnitPrice, g.Sold);
  if (g.Weight <= 0) return timesOver(amount, gross_taken, gross_sold);
  const int64_t came_to = timesOver(g.CameTo, gross_taken, gross_sold);
  return timesOver(amount, TrueNetWeight(Money::FromMinor(came_to), rate, inclusive).Minor(), g.Weight);
}

// Per rate, ascending, what the goods asked take back of a charge: of each
// of their parts of it, at the rate the sale put it, what is due once they
// are back less what was due before them.
std::vector<RateAmount> chargeTaken(const goodsAsked& asked, const ReturnBasis& basis, const std::string& charge) {
  std::vector<RateAmount> out;
  for (const auto& [key, qty] : asked) {
    auto it = basis.Goods.find(key);
    if (it == basis.Goods.end()) continue;
    const ReturnGoods& g = it->second;
    auto parts = g.Charges.find(charge);
    if (parts == g.Charges.end()) continue;
    const int64_t before = std::clamp<int64_t>(g.Given, 0, g.Sold);
    const int64_t after = std::clamp<int64_t>(g.Given + qty, 0, g.Sold);
    for (const auto& part : parts->second) {
      const int64_t share = std::max<int64_t>(0, chargeDue(g, part.Amount, key.second, basis.Inclusive, after) -
                                                     chargeDue(g, part.Amount, key.second, basis.Inclusive, before));
      if (share != 0) amountAt(out, part.RateBP).Amount += share;
    }
  }
  return out;
}

// What a part that leaves goods behind takes back: of the sale discount and
// of each charge, per rate, what is due once its goods are back less what
// was due before them; no charge beyond what the sale has left of it.
struct partShares {
  std::vector<RateAmount> Discounts;
  std::vector<ChargeInput> Charges;
  std::vector<std::vector<RateAmount>> ChargesAt;  // per entry of Charges
};

partShares sharesOf(const SaleInput& in, const ReturnBasis& basis) {
  partShares out;
  const goodsAsked asked = askedOf(in);
  out.Discounts = partDiscounts(asked, basis);
  for (const auto& c : basis.Charges) {
    std::vector<RateAmount> at = chargeTaken(asked, basis, c.Key);
    int64_t amount = 0;
    for (const auto& r : at) amount += r.Amount;
    auto gave = basis.ChargesGaveBack.find(c.Key);
    const int64_t left =
        std::max<int64_t>(0, c.Amount.Minor() - (gave == basis.ChargesGaveBack.end() ? 0 : gave->second));
    // Earlier parts stored before parts gave back charges this way may have
    // taken more: the excess comes off the highest rates first.
    for (auto r = at.rbegin(); r != at.rend() && amount > left; ++r) {
      const int64_t cut = std::min(r->Amount, amount - left);
      r->Amount -= cut;
      amount -= cut;
    }
    if (amount <= 0) continue;
    ChargeInput given = c;
    given.Amount = Money::FromMinor(amount);
    out.Charges.push_back(std::move(given));
    out.ChargesAt.push_back(c.TaxBasisBP > 0 ? std::vector<RateAmount>{} : std::move(at));
  }
  return out;
}

// What is left of each charge of the sale once its earlier returns took theirs.
std::vector<ChargeInput> chargesLeft(const ReturnBasis& basis) {
  std::vector<ChargeInput> out;
  for (const auto& c : basis.Charges) {
    auto gave = basis.ChargesGaveBack.find(c.Key);
    const int64_t left = c.Amount.Minor() - (gave == basis.ChargesGaveBack.end() ? 0 : gave->second);
    if (left <= 0) continue;
    ChargeInput rest = c;
    rest.Amount = Money::FromMinor(left);
    out.push_back(std::move(rest));
  }
  return out;
}

}  // namespace

int64_t ShelfGrossDue(int64_t unit_price, int64_t sold, int64_t gross, int64_t taken) {
  if (taken >= sold) return gross;
  return std::clamp<int64_t>(grossRoundedOf(unit_price, std::max<int64_t>(taken, 0)), 0, std::max<int64_t>(gross, 0));
}

std::string ReturnGoodsKey(std::string_view item_id, std::string_view variant_id, int64_t unit_price) {
  return sales::RefundLineKey(variant_id.empty() ? item_id : std::string_view(), variant_id, unit_price, "");
}

ReturnBasis ReturnBasisOf(const sales::SaleDetail& sale, std::span<const sales::SaleDetail> returns) {
  ReturnBasis b;
  b.Inclusive = StoredPricesIncludeTax(sale);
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
  shareDiscountOverGoods(b, sale);
  b.Charges = chargesByKey(sale);
  shareChargesOverGoods(b, sale);
  Money gave;
  for (const auto& r : returns) {
    addBands(b.GaveBack, StoredSaleBands(r), 1);
    countChargesGivenBack(b, r);
    gave = plusMinor(gave, r.Total);
    for (const auto& l : r.Lines) {
      const std::string key = ReturnGoodsKey(l.ItemID, l.VariantID, l.UnitPrice);
      const int64_t qty = sales::QtyThousandths(l.Qty);
      auto it = b.LeftByKey.find(key);
      if (it != b.LeftByKey.end()) it->second = std::max<int64_t>(0, it->second - qty);
      auto g = b.Goods.find({key, l.TaxRateBP});
      if (g != b.Goods.end()) g->second.Given += qty;
    }
  }
  b.GaveBackTotal = gave.Minor();
  return b;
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
  // may have). A rate may still be left a minor unit below nothing, where a
  // part stored before parts kept within each band gave a unit back there
  // beyond it: the last part then takes that unit back, so every band adds
  // up.
  const bool whole = basis.TookTotal >= basis.GaveBackTotal && taxOf(left) >= 0;
  const std::vector<Money> gross = partGross(in, basis);
  if (whole && CompletesSale(in, basis)) {
    SaleInput last = in;
    last.Charges = chargesLeft(basis);
    auto priced = PriceSale(last, gross);
    if (!priced) return priced;
    out = *priced;
    out.Charges = std::move(last.Charges);
    out.Bands = completingBands(*priced, left);
    out.TaxTotal = Money::FromMinor(taxOf(out.Bands));
    out.Total = left_total;
    out.Discount = discountFor(out, out.Total, inclusive);
    return out;
  }
  partShares shares = sharesOf(in, basis);
  SaleInput taken = in;
  taken.Charges = std::move(shares.Charges);
  auto part = PriceSaleWithRateShares(taken, shares.Discounts, shares.ChargesAt, gross);
  if (!part) return part;
  out = *part;
  out.Charges = std::move(taken.Charges);
  keepWithinLeft(out.Bands, left, inclusive);
  settleTotal(out, left_total, inclusive);
  out.Discount = discountFor(out, out.Total, inclusive);
  return out;
}

Result<SaleTotals> PriceToStore(const Context& ctx, db::Querier& q, const SaleInput& in) {
  if (in.SaleType != "return" || in.OriginalSaleID.empty()) return PriceSale(in);
  auto books = ReadReturnBooks(ctx, q, in.OriginalSaleID, in.SaleID);
  if (!books) return Fail(books.error());
  return PriceToStore(in, *books);
}

Result<SaleTotals> PriceToStore(const SaleInput& in, const ReturnBooks& books) {
  if (in.SaleType != "return" || in.OriginalSaleID.empty() || !books.Sale) return PriceSale(in);
  return PriceReturnOf(in, *books.Sale, books.Counted, books.Place);
}

Result<SaleTotals> PriceReturnOf(const SaleInput& in, const sales::SaleDetail& sale, const CountedReturns& counted,
                                 std::optional<int64_t> place) {
  return PriceReturn(in, ReturnBasisOf(sale, counted.Of(in.SaleID, place)));
}

}  // namespace cv::pos
