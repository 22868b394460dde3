// Every worked case of the shop's pricing, stored as the tender stores it,
// signed, and refunded in parts on the real refund routes: each part's live
// total, its stored return and its fiscal ask, and all the parts together,
// to the minor unit; and once refunded, never voided.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/l10n/currency.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/refunds/refund.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/signing/scripted_signer_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/pricing_cases_testing.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/void_sale.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/pos/totals.h"
#include "internal/pos/voucher_ledger_testing.h"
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

TEST_F(RefundPricing, EveryCaseIsStoredSignedAndRefundedInPartsToTheMinorUnit) {
  pos::postest::ScopedStoreVoucherLedger vouchers;
  int n = 0, given_back = 0;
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

    // What the parts must give back together: the goods and charges, not
    // the vouchers the sale sold.
    int64_t owed = sale.Total - sale.VoucherIssueTotal, owed_tax = sale.TaxTotal;
    std::vector<VATBand> owed_bands = c.bands;
    for (const auto& v : in.VoucherIssues) {
      if (v.Purpose != "single_purpose") continue;
      const pos::VATLine l = pos::SinglePurposeVoucherVATLine(v.VATRateBasisPoints, v.Amount.Minor(), c.inclusive);
      owed -= l.LineTotal;
      owed_tax -= l.TaxAmount;
      AddBands(owed_bands, {{l.RateBP, l.LineTotal - l.TaxAmount, l.TaxAmount, l.LineTotal}}, -1);
    }

    int64_t paid = 0, tax = 0;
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

      if (ret.DiscountTotal < 0) {
        // What rounding kept on earlier parts, given back: added on the
        // return's receipt, never printed as a discount.
        auto doc = papers::buildReceiptDocIn(ctx_, deps_, ret.ReceiptNo, "en");
        ASSERT_TRUE(doc) << doc.error();
        const std::string back = "+" + l10n::FormatMoneyPrint(-ret.DiscountTotal, "en", doc->Charset);
        EXPECT_NE(std::find_if(doc->Totals.begin(), doc->Totals.end(),
                               [&](const auto& t) { return t.Label == "Rounding given back" && t.Amount == back; }),
                  doc->Totals.end());
        for (const auto& t : doc->Totals) EXPECT_NE(t.Label, "Discount");
        ++given_back;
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
    EXPECT_EQ(paid, owed) << "the parts give back what the sale took for its goods";
    EXPECT_EQ(tax, owed_tax) << "and exactly its tax";
    EXPECT_EQ(bands, owed_bands) << "band by band";
  }
  EXPECT_GT(given_back, 0) << "a case gives back what rounding kept";
}

// A café's sale over the three rates, £1.16 off and a 12.5 % service charge
// of £1.90, refunded a band at a time: each part's paper shows the discount
// and service charge the sale itself put in that band, which its money gives
// back. At 0 % the sale took £0.37 of the discount and put £0.66 of the
// charge; after the 20 % part, the 0 % part's paper said £0.38 and £0.67 (its
// share of the charge worked out over the whole sale so far, a unit more than
// the band held, and a discount a unit more to pay the band's money).
TEST_F(RefundPricing, EachPartsPaperShowsTheSalesOwnDiscountAndChargeOfItsBand) {
  pos::postest::PricingCase c{.name = "café", .lines = {{.price = 528}, {.price = 588, .rate = 2000}, {.price = 517, .rate = 500}},
                              .inclusive = true, .discount_type = "amount", .discount = 116, .service_rate = 1250};
  c.want.discount = 116;
  pos::SaleInput in = SaleOf(c, 900);
  auto priced = pos::PriceSale(in);
  ASSERT_TRUE(priced) << priced.error();
  EXPECT_EQ(priced->ChargesTotal.Minor(), 190);
  in.Payments = {{.MethodID = "cash", .Amount = priced->Total}};
  auto id = pos::CompleteSale(ctx_, fx_->db(), in);
  ASSERT_TRUE(id) << id.error();
  const sales::SaleDetail sale = Detail(*id);
  // The sale's own split, band by band: the discount by what the goods cost
  // (£0.37 of £5.28 at 0 %, £0.36 of £5.17 at 5 %, the £0.43 left at 20 %),
  // the charge by their net (£0.66 of £5.28, £0.61 of £4.92, the £0.63 left).
  struct Part {
    std::vector<double> qty;
    std::string discount, charge;
  } parts[] = {{{0, 1, 0}, "-£0.43", "£0.63"}, {{1, 0, 0}, "-£0.37", "£0.66"}, {{0, 0, 1}, "-£0.36", "£0.61"}};
  for (const auto& part : parts) {
    SCOPED_TRACE("the part of " + part.discount);
    Fields form{{"receipt", sale.ReceiptNo}, {"method", "cash"}};
    for (size_t i = 0; i < part.qty.size(); ++i) {
      if (part.qty[i] != 0) form.emplace_back("qty_" + std::to_string(i), fmt::format("{}", part.qty[i]));
    }
    auto res = PostForm("/api/refund", manager_token_, form, {"HX-Request: true"});
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    const sales::SaleDetail ret = Detail(LatestReturn(*id));
    auto doc = papers::buildReceiptDocIn(ctx_, deps_, ret.ReceiptNo, "en");
    ASSERT_TRUE(doc) << doc.error();
    std::map<std::string, std::string> rows;
    for (const auto& t : doc->Totals) rows[t.Label] = t.Amount;
    EXPECT_EQ(rows["Discount"], part.discount);
    EXPECT_EQ(rows["Service charge"], part.charge);
    // The money of the band, the paper's rows and its total agree.
    const auto bands = pos::StoredSaleBands(ret);
    int64_t gross = 0;
    for (const auto& b : bands) gross += b.Gross;
    EXPECT_EQ(gross, ret.Total);
    EXPECT_EQ(ret.Subtotal - ret.DiscountTotal + ret.ServiceCharge, ret.Total);
  }
}

// Discounted sales drawn at random over three rates, stored and refunded in
// parts on the real routes: no part gives back at any rate more than the
// band has left, none a band below nothing (nor asks the signer to sign
// one), each part's live total is what it pays, and the parts together give
// back each band of the sale exactly.
TEST_F(RefundPricing, RandomDiscountedSalesRefundedInPartsStayWithinEachBand) {
  int n = 0;
  for (const auto& r : pos::postest::RandomDiscountedSales(20270102, 150)) {
    SCOPED_TRACE(r.name);
    ++n;
    pos::postest::PricingCase c{.name = r.name, .lines = r.lines, .inclusive = r.inclusive,
                                .discount_type = "amount", .discount = r.discount};
    c.want.discount = r.discount;
    pos::SaleInput in = SaleOf(c, 1000 + n);
    auto priced = pos::PriceSale(in);
    ASSERT_TRUE(priced) << priced.error();
    if (priced->Total.IsPositive()) in.Payments = {{.MethodID = "cash", .Amount = priced->Total}};
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(id) << id.error();
    const sales::SaleDetail sale = Detail(*id);
    std::vector<VATBand> left = pos::StoredSaleBands(sale);
    int64_t paid = 0;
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
      AddBands(left, bands, -1);
      ExpectAsked(nlohmann::json::parse(signer_->Calls("fiscal.sign.ask").back().payload), ret.Total, bands);
      paid += ret.Total;
    }
    EXPECT_EQ(paid, sale.Total) << "the parts give back what the sale took";
    for (const auto& l : left) EXPECT_EQ(l, (VATBand{.RateBP = l.RateBP})) << "every band given back in full";
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace cv::pages::refunds
