// Every worked case of the shop's pricing, stored as the tender stores it,
// signed, and refunded in parts on the real refund routes: each part's live
// total, its stored return and its fiscal ask, and all the parts together,
// to the minor unit; and once refunded, never voided.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/l10n/currency.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/papers/eod_method_bands.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/refunds/refund.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/signing/scripted_signer_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/eod_tax_bands.h"
#include "internal/pos/pricing_cases_testing.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/void_sale.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/pos/totals.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/settings/store.h"

namespace cv::pos {
// In the sale engine's own tests; here for the failures' sake.
inline void PrintTo(const VATBand& b, std::ostream* os) {
  *os << "{" << b.RateBP << ": net " << b.Net << ", tax " << b.Tax << ", gross " << b.Gross << "}";
}
}  // namespace cv::pos

namespace cv::pages::refunds {
namespace {

using money::Money;
using pos::VATBand;
using testing::Fields;
using testing::ScriptedSigner;

class RefundPricing : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.State.Currency = "GBP";
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    sale_services_.PaymentBus = std::make_shared<payments::testing::ScriptedBus>();
    // Sold by weight: the cases refund their lines in halves and quarters.
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(fx_->db().Exec(ctx_,
                                 "INSERT INTO items (id, sku, name, base_price, stock_untracked, is_weighed) "
                                 "VALUES (?, ?, ?, 0, 1, 1)",
                                 "item-" + std::to_string(i), "item-" + std::to_string(i), "Item " + std::to_string(i)));
    }
    signer_->On("fiscal.sign.ask", {.answer = R"({"status":"not-this-terminal"})"});
    sale_services_.Signer = signer_;
    registerRefund(router_, deps_, devices_, sale_services_);
    Serve();
  }

  // The sale as the tender makes it of the case's basket: the goods at their
  // rates, the vouchers as issues, the discount as the basket applied it and
  // the charges of the shop's rule.
  pos::SaleInput SaleOf(const pos::postest::PricingCase& c, int n) {
    auto location = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
    EXPECT_TRUE(location);
    std::unique_ptr<pos::TaxRateAsker> asker;
    if (c.plugin_rate) asker = std::make_unique<pos::postest::ItemRate>(c.plugin_rate->first, c.plugin_rate->second);
    pos::SaleInput in;
    in.ActorID = in.CashierID = cashier_;
    in.Currency = "GBP";
    in.TaxInclusive = c.inclusive;
    in.AllowNegativeInventory = true;
    in.Discount = Money::FromMinor(c.want.discount);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const pos::BasketLine line = pos::postest::PricingLine(c.lines[i], i);
      const int64_t rate = pos::EffectiveRate(asker.get(), line, c.default_rate).RateBP;
      if (line.GiftVoucher) {
        const bool single = line.GiftVoucher->IsSinglePurpose();
        in.VoucherIssues.push_back({.VoucherID = fmt::format("V{}-{}", i, n),
                                    .Amount = line.PriceCents.MulQty(line.Qty),
                                    .Purpose = single ? "single_purpose" : "",
                                    .VATRateBasisPoints = single ? rate : 0});
        continue;
      }
      in.Lines.push_back(pos::SaleLineOf(line, rate, *location));
    }
    in.Charges = pos::SaleCharges(in, {.ServiceChargeRateBP = c.service_rate,
                                       .Forbidden = c.forbidden,
                                       .Policy = c.policy});
    return in;
  }

  sales::SaleDetail Detail(const std::string& id) {
    auto d = sales::SaleDetailRepo().GetSaleDetailByID(ctx_, fx_->db(), id);
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : sales::SaleDetail{};
  }
  std::string LatestReturn(const std::string& sale_id) {
    auto id = fx_->db()
                  .QueryRow(ctx_,
                            "SELECT s.id FROM sales s JOIN sale_links l ON l.sale_id = s.id WHERE "
                            "l.original_sale_id = ? ORDER BY s.rowid DESC LIMIT 1",
                            sale_id)
                  .Get<std::string>();
    return id.value_or("");
  }

  // The ask's total and its bands, as the books' bands read: the amount at a
  // rate is with its tax when the ask says prices include it.
  static void ExpectAsked(const nlohmann::json& ask, int64_t total, const std::vector<VATBand>& bands) {
    EXPECT_EQ(ask["total"], total);
    const bool inclusive = ask["tax_inclusive"].get<bool>();
    ASSERT_EQ(ask["vat_breakdown"].size(), bands.size()) << ask.dump();
    for (size_t i = 0; i < bands.size(); ++i) {
      const auto& v = ask["vat_breakdown"][i];
      EXPECT_EQ(v["rate_bp"], bands[i].RateBP);
      EXPECT_EQ(v["net"], inclusive ? bands[i].Gross : bands[i].Net) << "at " << bands[i].RateBP;
      EXPECT_EQ(v["tax"], bands[i].Tax) << "at " << bands[i].RateBP;
    }
  }

  std::shared_ptr<ScriptedSigner> signer_ = std::make_shared<ScriptedSigner>();
};

void AddBands(std::vector<VATBand>& into, const std::vector<VATBand>& bands, int64_t sign) {
  for (const auto& b : bands) {
    auto it = std::find_if(into.begin(), into.end(), [&](const VATBand& x) { return x.RateBP == b.RateBP; });
    if (it == into.end()) {
      it = std::lower_bound(into.begin(), into.end(), b.RateBP,
                            [](const VATBand& x, int64_t r) { return x.RateBP < r; });
      it = into.insert(it, VATBand{.RateBP = b.RateBP});
    }
    it->Net += sign * b.Net;
    it->Tax += sign * b.Tax;
    it->Gross += sign * b.Gross;
  }
}

// What the parts of a stored sale must give back together: its goods and
// charges, not the vouchers it sold.
struct Owed {
  int64_t total = 0, tax = 0;
  std::vector<VATBand> bands;
};
Owed OwedFor(const sales::SaleDetail& sale, const pos::SaleInput& in) {
  Owed owed{sale.Total - sale.VoucherIssueTotal, sale.TaxTotal, pos::StoredSaleBands(sale)};
  for (const auto& v : in.VoucherIssues) {
    if (v.Purpose != "single_purpose") continue;
    const pos::VATLine l = pos::SinglePurposeVoucherVATLine(v.VATRateBasisPoints, v.Amount.Minor(), in.TaxInclusive);
    owed.total -= l.LineTotal;
    owed.tax -= l.TaxAmount;
    AddBands(owed.bands, {{l.RateBP, l.LineTotal - l.TaxAmount, l.TaxAmount, l.LineTotal}}, -1);
  }
  return owed;
}

TEST_F(RefundPricing, EveryCaseIsStoredSignedAndRefundedInPartsToTheMinorUnit) {
  pos::postest::ScopedStoreVoucherLedger vouchers;
  int n = 0;
  for (const auto& c : pos::postest::PricingCases()) {
    SCOPED_TRACE(c.name);
    ++n;
    bool sellable = true, goods = false;
    for (const auto& l : c.lines) {
      if (!l.voucher.empty()) continue;
      goods = true;
      sellable = sellable && Money::FromMinor(l.discount) <= Money::FromMinor(l.price).MulQty(l.qty);
    }
    if (!sellable) {
      EXPECT_TRUE(c.refunds.empty()) << "a sale no basket holds is never refunded";
      continue;
    }
    pos::SaleInput in = SaleOf(c, n);
    if (c.want.total > 0) in.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(c.want.total)}};
    if (!c.refused.empty()) {
      auto refused = pos::CompleteSale(ctx_, fx_->db(), in);
      ASSERT_FALSE(refused) << "a sale beyond the bound is never stored";
      EXPECT_NE(refused.error().message().find(c.refused), std::string::npos) << refused.error();
      continue;
    }
    EXPECT_EQ(c.refunds.empty(), !goods) << "every sale with goods is refunded in parts";

    // The stored sale and its ask.
    auto priced = signing::priceForSigning(ctx_, fx_->db(), in);
    ASSERT_TRUE(priced) << priced.error();
    ExpectAsked(nlohmann::json::parse(signing::buildFiscalSignPayload(in, *priced, Time{})), c.want.total, c.bands);
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(id) << id.error();
    const sales::SaleDetail sale = Detail(*id);
    // The books keep vouchers for any purchase beside the subtotal, which
    // the screen counts them in.
    EXPECT_EQ((std::array{sale.Subtotal + sale.VoucherIssueTotal, sale.DiscountTotal, sale.ServiceCharge,
                          sale.TaxTotal, sale.Total}),
              (std::array{c.want.subtotal, c.want.discount, c.want.charges, c.want.tax, c.want.total}));
    EXPECT_EQ(pos::StoredSaleBands(sale), c.bands) << "stored with the bands the screen showed";
    if (c.refunds.empty()) continue;

    const Owed owed = OwedFor(sale, in);

    int64_t paid = 0, tax = 0, discount = 0;
    std::vector<VATBand> bands;
    for (size_t p = 0; p < c.refunds.size(); ++p) {
      SCOPED_TRACE("part " + std::to_string(p + 1));
      const auto& part = c.refunds[p];
      Fields form{{"receipt", sale.ReceiptNo}, {"method", "cash"}};
      for (size_t i = 0; i < part.qty.size(); ++i) {
        if (part.qty[i] != 0) form.emplace_back("qty_" + std::to_string(i), fmt::format("{}", part.qty[i]));
      }
      EXPECT_EQ(PostForm("/api/refund/preview", manager_token_, form).body,
                l10n::FormatMoneyDisplay(part.total, "en"))
          << "the live total is what the part pays";
      const size_t asked = signer_->Calls("fiscal.sign.ask").size();
      auto res = PostForm("/api/refund", manager_token_, form, {"HX-Request: true"});
      ASSERT_EQ(res.status, 200) << res.body;
      ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));

      const sales::SaleDetail ret = Detail(LatestReturn(*id));
      EXPECT_EQ(ret.Total, part.total);
      EXPECT_EQ(ret.TaxTotal, part.tax);
      EXPECT_EQ(pos::StoredSaleBands(ret), part.bands);
      int64_t paid_out = 0;
      for (const auto& leg : ret.Payments) paid_out += leg.Amount - leg.ChangeGiven;
      EXPECT_EQ(paid_out, part.total) << "paid out what it stores";
      auto asks = signer_->Calls("fiscal.sign.ask");
      ASSERT_EQ(asks.size(), asked + 1);
      const auto ask = nlohmann::json::parse(asks.back().payload);
      EXPECT_EQ(ask["sale_type"], "return");
      ExpectAsked(ask, part.total, part.bands);

      // Each part gives back at the shelf what the sale took for its goods,
      // so none keeps rounding for a later one to give back, and its paper
      // shows no discount where the sale gave none.
      EXPECT_GE(ret.DiscountTotal, 0) << "no rounding kept on an earlier part";
      discount += ret.DiscountTotal;
      if (sale.DiscountTotal == 0) {
        auto doc = papers::buildReceiptDocIn(ctx_, deps_, ret.ReceiptNo, "en");
        ASSERT_TRUE(doc) << doc.error();
        for (const auto& t : doc->Totals) {
          EXPECT_TRUE(t.Label != "Discount" && t.Label != "Rounding given back") << t.Label << " " << t.Amount;
        }
      }
      paid += ret.Total;
      tax += ret.TaxTotal;
      AddBands(bands, pos::StoredSaleBands(ret), 1);
    }
    // Refunded, the sale can no longer be voided: a void would take its
    // money out of the drawer a second time.
    auto voided = pos::VoidSale(ctx_, fx_->db(), {.SaleID = *id, .ActorID = cashier_, .Reason = "after its refunds"});
    ASSERT_FALSE(voided) << "a void after the refunds";
    EXPECT_TRUE(Is(voided.error(), pos::ErrSaleHasRefunds)) << voided.error();
    EXPECT_EQ(Detail(*id).Status, "completed");
    EXPECT_EQ(paid, owed.total) << "the parts give back what the sale took for its goods";
    EXPECT_EQ(tax, owed.tax) << "and exactly its tax";
    EXPECT_EQ(bands, owed.bands) << "band by band";
    EXPECT_EQ(discount, sale.DiscountTotal) << "and the sale's discount";
  }
}

// Every case sold, closed and voided the next day, after the close: the
// close of the sale's window counts it with its bands, its tax and its
// takings (the goods and charges, not the multi-purpose vouchers it sold),
// and the close after the void takes off exactly those, as it would a
// refund of the whole sale, its cash going out again. The cloud's rollup of
// each of the two days holds what that day's close holds, the bands and the
// cash, and so does the range download of each day. The figures are the
// case's own, worked by hand.
TEST_F(RefundPricing, EveryCaseVoidedAfterItsCloseComesOffTheNextClose) {
  pos::postest::ScopedStoreVoucherLedger vouchers;
  reports::ReportsRepo repo;
  Time at = ParseRFC3339("2026-05-01T08:00:00Z")->time;
  int n = 500;
  for (const auto& c : pos::postest::PricingCases()) {
    SCOPED_TRACE(c.name);
    if (!c.refused.empty() || c.want.total == 0) continue;
    bool sellable = true;
    int64_t vouchers_sold = 0;
    for (const auto& l : c.lines) {
      if (l.voucher == "multi_purpose") vouchers_sold += Money::FromMinor(l.price).MulQty(l.qty).Minor();
      if (l.voucher.empty()) sellable = sellable && Money::FromMinor(l.discount) <= Money::FromMinor(l.price).MulQty(l.qty);
    }
    if (!sellable) continue;
    const Time opened = at;
    clock::ScopedPin pin(at + std::chrono::minutes(10));
    pos::SaleInput in = SaleOf(c, ++n);
    in.Payments = {{.MethodID = "cash", .Amount = Money::FromMinor(c.want.total)}};
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(id) << id.error();
    const Time closed = at + std::chrono::hours(12);
    pin.Set(at + std::chrono::hours(25));
    ASSERT_TRUE(pos::VoidSale(ctx_, fx_->db(), {.SaleID = *id, .ActorID = manager_, .Reason = "after the close"}));
    const Time next_closed = at + std::chrono::hours(36);
    at += std::chrono::hours(48);
    auto day = [&](std::string_view column) {
      return fx_->db().QueryRow(ctx_, fmt::format("SELECT {} FROM sales WHERE id = ?", column), *id)
          .Get<std::string>()
          .value_or("");
    };
    const std::string sold_on = day("local_date"), voided_on = day("voided_local_date");
    ASSERT_NE(sold_on, voided_on);
    struct Want {
      std::string name;
      Time from, to;
      std::string day;
      int64_t sign;
    } const windows[] = {{"the close of the sale", opened, closed, sold_on, 1},
                         {"the close after the void", closed, next_closed, voided_on, -1}};
    for (const Want& w : windows) {
      SCOPED_TRACE(w.name);
      auto figures = repo.EODWindowInstant(ctx_, fx_->db(), w.from, w.to);
      ASSERT_TRUE(figures) << figures.error();
      const auto& z = figures->Report;
      EXPECT_EQ(z.SalesCount, w.sign > 0 ? 1 : 0);
      EXPECT_EQ(z.VoidedEarlierCount, w.sign > 0 ? 0 : 1);
      EXPECT_EQ(z.Net, w.sign * (c.want.total - vouchers_sold)) << "its takings";
      EXPECT_EQ(z.TaxNet, w.sign * c.want.tax);
      std::vector<VATBand> bands;
      AddBands(bands, c.bands, w.sign);
      auto banded = [](const std::vector<sales::EODTaxBandSale>& sales) {
        std::vector<VATBand> got;
        for (const auto& b : pos::EODTaxBandsFromSales(sales)) got.push_back({b.RateBP, b.Net, b.Tax, b.Gross});
        return got;
      };
      EXPECT_EQ(banded(figures->BandSales), bands) << "band by band";
      int64_t cash = 0;
      for (const auto& m : z.Methods) cash += m.Method == "cash" ? m.In - m.Out : 0;
      EXPECT_EQ(cash, w.sign * c.want.total) << "the cash taken, and given back";

      auto keys = repo.SalesAggregateKeys(ctx_, fx_->db(), w.day, w.day, "own");
      ASSERT_TRUE(keys) << keys.error();
      ASSERT_EQ(keys->size(), 1u) << "the cloud's day of the till";
      const std::string& till = keys->front().TillID;
      auto rollup = repo.SalesAggregateForTill(ctx_, fx_->db(), w.day, till, "own", false);
      ASSERT_TRUE(rollup) << rollup.error();
      int64_t rolled = 0;
      for (const auto& p : rollup->Payments) rolled += p.Method == "cash" ? p.Amount : 0;
      EXPECT_EQ(rolled, w.sign * c.want.total) << "the cloud's day: its cash";
      auto sales = repo.SalesForTaxBandsForTill(ctx_, fx_->db(), w.day, till, "own");
      ASSERT_TRUE(sales) << sales.error();
      EXPECT_EQ(banded(*sales), bands) << "the cloud's day: band by band";

      auto range = repo.dateRangeSummary(ctx_, fx_->db(), w.day, w.day);
      ASSERT_TRUE(range) << range.error();
      range->From = range->To = w.day;
      ASSERT_TRUE(papers::attachEODBands(ctx_, fx_->db(), *range));
      EXPECT_EQ(range->Net, w.sign * (c.want.total - vouchers_sold)) << "the day's range download: its takings";
      std::vector<VATBand> downloaded;
      for (const auto& b : range->TaxBands) downloaded.push_back({b.RateBP, b.Net, b.Tax, b.Gross});
      EXPECT_EQ(downloaded, bands) << "the day's range download: band by band";
    }
  }
}

// Cafés refunded a goods line at a time, in every order, each order on a
// sale of its own: each part's paper shows the discount and service charge
// the sale itself gave that line's goods, which its money gives back, and the
// parts together give back what the sale took for its goods, band by band.
TEST_F(RefundPricing, EachPartsPaperShowsTheSalesOwnDiscountAndChargeOfItsGoods) {
  struct Rows {
    std::string discount, charge;  // the paper's rows, empty where it has none
  };
  struct Case {
    pos::postest::PricingCase sale;
    int64_t charges = 0;
    std::vector<Rows> rows;  // per goods line, in the sale's order
  };
  const Case cases[] = {
      // Over the three rates, £1.16 off and a 12.5 % service charge of £1.90.
      // The sale's own split, band by band: the discount by what the goods
      // cost (£0.37 of £5.28 at 0 %, £0.36 of £5.17 at 5 %, the £0.43 left at
      // 20 %), the charge by their net (£0.66 of £5.28, £0.61 of £4.92, the
      // £0.63 left). The 0 % part refunded after the 20 % one said £0.38 and
      // £0.67 (its share of the charge worked out over the whole sale so far,
      // a unit more than the band held, and a discount a unit more to pay the
      // band's money).
      {{.name = "a café over three rates with £1.16 off",
        .lines = {{.price = 528}, {.price = 588, .rate = 2000}, {.price = 517, .rate = 500}},
        .inclusive = true, .discount_type = "amount", .discount = 116, .service_rate = 1250,
        .want = {.discount = 116}},
       190,
       {{"-£0.37", "£0.66"}, {"-£0.43", "£0.63"}, {"-£0.36", "£0.61"}}},
      // Two coffees at 20 % (£3.40, net £2.83; £3.10, net £2.58) and a scone
      // at 5 % (£2.95, net £2.81), beside a £15.00 voucher for a bag of beans
      // taxed at its 0 % when sold, no discount, and 12.5 % of the £9.45 of
      // goods as a service charge: £1.18, which the sale puts over the rates
      // by net with the voucher's: £0.76 at 0 % (1500 of 2322), £0.14 at 5 %
      // and the £0.28 left at 20 % (£0.14 and £0.14 of it the coffees'). The
      // voucher is never refunded; the charge was the goods', so each line's
      // share is its own at its rate and, at 0 %, its part of the voucher's
      // £0.76 by net (£0.26, £0.25 and, the unit left, £0.25): £0.40, £0.39 and
      // £0.39. Each part's share worked out over the goods alone and put at
      // its own rate went beyond what the sale put there, and the part paid
      // back what the band held, its paper calling what it kept a discount.
      {{.name = "a café's goods at two rates beside a single-purpose voucher, no discount",
        .lines = {{.price = 340, .rate = 2000}, {.price = 310, .rate = 2000}, {.price = 295, .rate = 500},
                  {.price = 1500, .voucher = "single_purpose"}},
        .inclusive = true, .service_rate = 1250},
       118,
       {{"", "£0.40"}, {"", "£0.39"}, {"", "£0.39"}}},
  };
  pos::postest::ScopedStoreVoucherLedger vouchers;
  int n = 900;
  for (const auto& c : cases) {
    std::vector<size_t> order(c.rows.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      SCOPED_TRACE(fmt::format("{}, lines refunded in the order {}", c.sale.name, fmt::join(order, ", ")));
      pos::SaleInput in = SaleOf(c.sale, ++n);
      auto priced = pos::PriceSale(in);
      ASSERT_TRUE(priced) << priced.error();
      EXPECT_EQ(priced->ChargesTotal.Minor(), c.charges);
      in.Payments = {{.MethodID = "cash", .Amount = priced->Total}};
      auto id = pos::CompleteSale(ctx_, fx_->db(), in);
      ASSERT_TRUE(id) << id.error();
      const sales::SaleDetail sale = Detail(*id);
      int64_t paid = 0, tax = 0;
      std::vector<VATBand> bands;
      for (size_t line : order) {
        SCOPED_TRACE(fmt::format("the part of line {}", line));
        Fields form{{"receipt", sale.ReceiptNo}, {"method", "cash"}, {"qty_" + std::to_string(line), "1"}};
        auto res = PostForm("/api/refund", manager_token_, form, {"HX-Request: true"});
        ASSERT_EQ(res.status, 200) << res.body;
        ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
        const sales::SaleDetail ret = Detail(LatestReturn(*id));
        auto doc = papers::buildReceiptDocIn(ctx_, deps_, ret.ReceiptNo, "en");
        ASSERT_TRUE(doc) << doc.error();
        std::map<std::string, std::string> rows;
        for (const auto& t : doc->Totals) rows[t.Label] = t.Amount;
        EXPECT_EQ(rows["Discount"], c.rows[line].discount);
        EXPECT_EQ(rows["Rounding given back"], "");
        EXPECT_EQ(rows["Service charge"], c.rows[line].charge);
        // The money of the bands, the paper's rows and its total agree.
        const auto part = pos::StoredSaleBands(ret);
        int64_t gross = 0;
        for (const auto& b : part) gross += b.Gross;
        EXPECT_EQ(gross, ret.Total);
        EXPECT_EQ(ret.Subtotal - ret.DiscountTotal + ret.ServiceCharge, ret.Total);
        paid += ret.Total;
        tax += ret.TaxTotal;
        AddBands(bands, part, 1);
      }
      const Owed owed = OwedFor(sale, in);
      EXPECT_EQ(paid, owed.total) << "the parts give back what the sale took for its goods";
      EXPECT_EQ(tax, owed.tax) << "and exactly its tax";
      EXPECT_EQ(bands, owed.bands) << "band by band";
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Discounted sales drawn at random over three rates, stored and refunded in
// parts on the real routes, and beside them sales that also sell a
// single-purpose voucher and carry a service charge: no part gives back at
// any rate more than the band has left, none a band below nothing (nor asks
// the signer to sign one), none more charge than the sale has left nor a
// discount beyond what it has left of its own, counted or weighed (none at
// all where it gave none, nor rounding given back), each part's live total
// is what it pays, and the parts together give back what the sale took for
// its goods, its discount and its charges whole, and each band exactly.
TEST_F(RefundPricing, RandomDiscountedSalesRefundedInPartsStayWithinEachBand) {
  pos::postest::ScopedStoreVoucherLedger vouchers;
  auto sales = pos::postest::RandomDiscountedSales(20270102, 150);
  for (auto& r : pos::postest::RandomDiscountedSales(20270103, 150, true)) sales.push_back(std::move(r));
  int n = 0;
  for (const auto& r : sales) {
    SCOPED_TRACE(r.name);
    ++n;
    pos::postest::PricingCase c{.name = r.name, .lines = r.lines, .inclusive = r.inclusive,
                                .discount_type = "amount", .discount = r.discount, .service_rate = r.service_rate};
    c.want.discount = r.discount;
    pos::SaleInput in = SaleOf(c, 1000 + n);
    auto priced = pos::PriceSale(in);
    ASSERT_TRUE(priced) << priced.error();
    if (priced->Total.IsPositive()) in.Payments = {{.MethodID = "cash", .Amount = priced->Total}};
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(id) << id.error();
    const sales::SaleDetail sale = Detail(*id);
    const Owed owed = OwedFor(sale, in);
    std::vector<VATBand> left = owed.bands;
    int64_t paid = 0, discount_left = sale.DiscountTotal, charge_left = sale.ServiceCharge;
    for (size_t p = 0; p < r.parts.size(); ++p) {
      Fields form{{"receipt", sale.ReceiptNo}, {"method", "cash"}};
      for (size_t i = 0; i < r.parts[p].size(); ++i) {
        if (r.parts[p][i] != 0) form.emplace_back("qty_" + std::to_string(i), fmt::format("{}", r.parts[p][i]));
      }
      if (form.size() == 2) continue;
      SCOPED_TRACE("part " + std::to_string(p + 1));
      const std::string shown = PostForm("/api/refund/preview", manager_token_, form).body;
      auto res = PostForm("/api/refund", manager_token_, form, {"HX-Request: true"});
      ASSERT_EQ(res.status, 200) << res.body;
      ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
      const sales::SaleDetail ret = Detail(LatestReturn(*id));
      EXPECT_EQ(shown, l10n::FormatMoneyDisplay(ret.Total, "en")) << "the live total is what the part pays";
      const auto bands = pos::StoredSaleBands(ret);
      for (const auto& b : bands) {
        auto it = std::find_if(left.begin(), left.end(), [&](const VATBand& l) { return l.RateBP == b.RateBP; });
        ASSERT_NE(it, left.end()) << "a rate the sale had: " << b.RateBP;
        EXPECT_TRUE(b.Net >= 0 && b.Tax >= 0 && b.Gross >= 0)
            << "no band below nothing: " << ::testing::PrintToString(b);
        EXPECT_TRUE(b.Net <= it->Net && b.Tax <= it->Tax && b.Gross <= it->Gross)
            << "within what the band has left: " << ::testing::PrintToString(b) << " of "
            << ::testing::PrintToString(*it);
      }
      EXPECT_LE(ret.DiscountTotal, discount_left) << "no discount the sale did not give";
      EXPECT_GE(ret.DiscountTotal, 0) << "no rounding given back: no part kept any";
      EXPECT_LE(ret.ServiceCharge, charge_left) << "no charge the sale has not left";
      discount_left -= ret.DiscountTotal;
      charge_left -= ret.ServiceCharge;
      AddBands(left, bands, -1);
      ExpectAsked(nlohmann::json::parse(signer_->Calls("fiscal.sign.ask").back().payload), ret.Total, bands);
      paid += ret.Total;
    }
    EXPECT_EQ(paid, owed.total) << "the parts give back what the sale took for its goods";
    EXPECT_EQ(discount_left, 0) << "and their discounts add up to the sale's";
    EXPECT_EQ(charge_left, 0) << "and its charges whole";
    for (const auto& l : left) EXPECT_EQ(l, (VATBand{.RateBP = l.RateBP})) << "every band given back in full";
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace cv::pages::refunds
