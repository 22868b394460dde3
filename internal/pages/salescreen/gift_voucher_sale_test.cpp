// Selling a gift voucher through the sale screen's scan route, on the real
// server over a real database, with a catalogue of two gift-voucher items.

#include "internal/pages/salescreen/gift_voucher_sale.h"

#include <gtest/gtest.h>

#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/tender/tender.h"
#include "internal/pos/service.h"
#include "internal/pos/totals.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::salescreen {
namespace {

using testing::PagesTest;

// "GV" sells vouchers at a suggested 25.00, "GV0" at no suggested value,
// "TEA" is an ordinary item.
class voucherResolver : public pos::PriceResolver, public pos::ExactResolver {
 public:
  // Both lookups share one answer, so it makes no difference to these tests which of the two the
  // service calls.
  std::optional<pos::BasketLine> Resolve(std::string_view code) override { return ResolveExact(code); }
  // A code outside the three gives no line at all, as CARD-9 does when it is scanned later in the
  // payment test.
  std::optional<pos::BasketLine> ResolveExact(std::string_view code) override {
    // The last argument sets the item type, which is what separates the two voucher items from TEA
    // and its empty type.
    if (code == "GV") return line("GV", "Gift voucher", "item-gv", 2500, "gift_voucher");
    if (code == "GV0") return line("GV0", "Gift card", "item-gv0", 0, "gift_voucher");
    if (code == "TEA") return line("TEA", "Tea", "item-tea", 300, "");
    return std::nullopt;
  }

 private:
  static pos::BasketLine line(std::string sku, std::string name, std::string item, int64_t price, std::string type) {
    pos::BasketLine l;
    l.SKU = std::move(sku);
    l.Name = std::move(name);
    l.ItemID = std::move(item);
    // Prices are given in minor units, so 2500 becomes 25.00 and TEA's 300 becomes 3.00.
    l.PriceCents = money::Money::FromMinor(price);
    l.ItemType = std::move(type);
    return l;
  }
};

// Replaces the base fixture's engine with one over voucherResolver and registers the scan, basket
// and tender routes on its router. The base SetUp has to run first, and Serve comes last, once the
// routes and the state are in place.
class GiftVoucherSaleTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // With tax included at 2000 basis points, the tea's 300 holds 300 * 2000 / 12000 = 50 of tax,
    // the £0.50 the receipt test expects.
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
        pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::make_shared<voucherResolver>()));
    registerPOSAPI(router_, deps_, sale_services_);
    registerBasket(router_, deps_);
    tender::registerTender(router_, deps_, sale_services_);
    // The page state holds its own copy of the tax settings given to the engine, so a change to
    // one must be made to both.
    deps_.State.TaxInclusive = true;
    deps_.State.TaxRateBP = 2000;
    deps_.State.Currency = "GBP";
    deps_.State.AllowNegativeInventory = true;
    // The resolver is separate from the database, so the tea also needs an items row with the same
    // id and price.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES ('item-tea', 'TEA', 'Tea', 300)"));
    Serve();
  }

  // Posts the filled-in popup for GV. The field gv = 1 marks it as the popup's own post rather
  // than a first scan, which would only open the popup. The fields are taken by value because the
  // fixed three are put in front of them.
  http::testing::CurlResult Sell(std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {{"code", "GV"}, {"src", "tile"}, {"gv", "1"}});
    return PostForm("/api/pos/scan", cashier_token_, fields, {"HX-Request: true"});
  }
  // Returns copies of the voucher lines only, so ordinary goods such as the tea never count
  // towards the sizes checked below.
  std::vector<pos::BasketLine> VoucherLines() {
    std::vector<pos::BasketLine> out;
    for (auto& l : deps_.Engine->Lines()) {
      if (l.IsGiftVoucherLine()) out.push_back(l);
    }
    return out;
  }
};

TEST_F(GiftVoucherSaleTest, ScanningTheItemOpensThePopupPrefilledFromItsPrice) {
  struct row {
    std::string code;
    std::string prefill;
  };
  // A price of 2500 is written into the value field as it stands, while a price of zero must leave
  // the field empty instead of showing 0.
  for (const auto& c : std::vector<row>{{"GV", "value=\"2500\""}, {"GV0", "name=\"gv_value_minor\" value=\"\""}}) {
    SCOPED_TRACE(c.code);
    auto res = PostForm("/api/pos/scan", cashier_token_, {{"code", c.code}, {"src", "tile"}}, {"HX-Request: true"});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("HX-Retarget"), "#modifier-modal");
    EXPECT_EQ(res.Header("HX-Reswap"), "innerHTML");
    EXPECT_EQ(res.Header("HX-Trigger-After-Swap"), "open-modifier-modal");
    // The empty header tells an opened popup from an accepted post, which answers "ok" here; the
    // status is 200 in both cases.
    EXPECT_EQ(res.Header("X-CV-Response"), "");
    EXPECT_NE(res.body.find("data-testid=\"gift-voucher-popup\""), std::string::npos);
    EXPECT_NE(res.body.find(c.prefill), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("name=\"src\" value=\"tile\""), std::string::npos);
  }
  // The tile of a gift-voucher item with options opens the popup the same way.
  auto picker = Get("/ui/pos/modifiers?item=item-gv&code=GV&src=tile", cashier_token_);
  EXPECT_EQ(picker.status, 200);
  EXPECT_NE(picker.body.find("data-testid=\"gift-voucher-popup\""), std::string::npos);
  // Neither way of opening the popup may add a line; that waits for the popup's post.
  EXPECT_TRUE(VoucherLines().empty());
}

TEST_F(GiftVoucherSaleTest, RefusalsShowThePopupAgainAndLeaveTheBasket) {
  // CARD-A goes into the basket first. It is the number the duplicate row collides with, and the
  // single line that must still be there after each refusal.
  ASSERT_EQ(Sell({{"gv_value_minor", "500"}, {"gv_code", "CARD-A"}}).Header("X-CV-Response"), "ok");
  // CARD-SOLD exists only in the vouchers table, so its row gets past the check against the sale
  // and is refused by the store lookup.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO vouchers (id, holder_label) VALUES ('CARD-SOLD', NULL)"));
  // The cap of £1,000,000.00 is 100000000 minor units, so 100000001 in the rows below is the
  // smallest value above it.
  const std::string value_msg = "Enter a value above zero and no more than £1,000,000.00.";
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string message;
    bool value_cleared;
  };
  // The entry " card-a " must match CARD-A, which shows that numbers are trimmed and compared
  // without regard to case. The messages hold &#39; because the template escapes the apostrophe.
  const std::vector<row> rows = {
      {"zero", {{"gv_value_minor", "0"}}, value_msg, true},
      {"letters", {{"gv_value_minor", "abc"}}, value_msg, true},
      {"above the cap", {{"gv_value_minor", "100000001"}}, value_msg, true},
      {"a number of 65 bytes", {{"gv_value_minor", "100"}, {"gv_code", std::string(65, '7')}},
       "This card number can&#39;t be used", false},
      {"a number with a tab", {{"gv_value_minor", "100"}, {"gv_code", "12\t34"}}, "This card number can&#39;t be used",
       false},
      {"a number already in the sale, other case", {{"gv_value_minor", "100"}, {"gv_code", " card-a "}},
       "This card number is already in this sale.", false},
      {"a number a voucher already has", {{"gv_value_minor", "100"}, {"gv_code", "CARD-SOLD"}},
       "A voucher with this card number already exists.", false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = Sell(c.form);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("X-CV-Response"), "");
    EXPECT_EQ(res.Header("HX-Retarget"), "#modifier-modal");
    EXPECT_NE(res.body.find(c.message), std::string::npos) << res.body;
    // Comparing with the flag tests both directions: a refused value comes back as an empty field,
    // while a good value of 100 survives a refusal of the card number.
    EXPECT_EQ(res.body.find("name=\"gv_value_minor\" value=\"\"") != std::string::npos, c.value_cleared);
    EXPECT_EQ(VoucherLines().size(), 1u);
  }
}

TEST_F(GiftVoucherSaleTest, AcceptedPostsAddOneLineEach) {
  // 250 bytes whose 200th byte falls inside a two-byte letter.
  const std::string holder = std::string(199, 'h') + "\xC3\xA9" + std::string(49, 'x');
  // The value is exactly the cap, which is still accepted, and the spaces around the card number
  // must be gone from the stored code.
  auto res = Sell({{"gv_value_minor", "100000000"}, {"gv_code", " 4000-1 "}, {"gv_holder", holder},
                   {"gv_purpose", "single_purpose"}});
  EXPECT_EQ(res.Header("X-CV-Response"), "ok");
  EXPECT_NE(res.body.find("id=\"basket\""), std::string::npos);
  // No card number is sent, so the till has to make one. The purpose in capitals is not recognised
  // and falls back to multi_purpose, as checked below.
  res = Sell({{"gv_value_minor", "750"}, {"gv_purpose", "SINGLE_PURPOSE"}});
  EXPECT_EQ(res.Header("X-CV-Response"), "ok");

  auto lines = VoucherLines();
  ASSERT_EQ(lines.size(), 2u);
  // Lines are read by index in the order they were posted: the typed number first, the generated
  // one second.
  EXPECT_EQ(lines[0].PriceCents.Minor(), 100000000);
  EXPECT_EQ(lines[0].GiftVoucher->Code, "4000-1");
  // A cut at 200 bytes would keep half of the two-byte letter, so the label stops before it, at
  // 199.
  EXPECT_EQ(lines[0].GiftVoucher->HolderLabel, std::string(199, 'h'));
  EXPECT_EQ(lines[0].GiftVoucher->Purpose, "single_purpose");
  EXPECT_EQ(lines[1].PriceCents.Minor(), 750);
  EXPECT_EQ(lines[1].GiftVoucher->Purpose, "multi_purpose");
  // A generated number is 99, ten more digits and a check digit over the first twelve, 13
  // characters in all.
  const std::string& made = lines[1].GiftVoucher->Code;
  ASSERT_EQ(made.size(), 13u);
  EXPECT_EQ(made.substr(0, 2), "99");
  EXPECT_EQ(made.back(), ean13CheckDigit(made.substr(0, 12)));
}

TEST_F(GiftVoucherSaleTest, TheFiftyFirstVoucherOfASaleIsRefused) {
  // No card numbers are sent, so each round also needs a generated number that is not yet in the
  // sale. The refusal below spells out 50, so changing the constant means changing this test.
  for (int i = 0; i < pos::kGiftVoucherLinesPerSale; ++i) {
    ASSERT_EQ(Sell({{"gv_value_minor", "100"}}).Header("X-CV-Response"), "ok") << i;
  }
  auto res = Sell({{"gv_value_minor", "100"}});
  EXPECT_EQ(res.Header("X-CV-Response"), "");
  EXPECT_NE(res.body.find("One sale can sell at most 50 vouchers."), std::string::npos);
  EXPECT_EQ(VoucherLines().size(), 50u);
}

TEST_F(GiftVoucherSaleTest, PayingTheSaleIssuesItsVouchers) {
  // The tea at 300 and the voucher at 2500 make the 2800 that the cash tender pays.
  ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", "TEA"}}, {"HX-Request: true"}).status, 200);
  ASSERT_EQ(Sell({{"gv_value_minor", "2500"}, {"gv_code", "CARD-9"}, {"gv_holder", "Sam"}}).Header("X-CV-Response"), "ok");
  // The same tender is sent twice, first without a voucher ledger and then with one, so the ledger
  // is what turns the refusal into a sale.
  auto tender = [&] {
    return client_.Do("POST", URL("/api/pos/tender"), R"({"payments":[{"method":"cash","amount":2800}]})",
                      {Cookie(cashier_token_), "Content-Type: application/json", "HX-Request: true"});
  };
  // A query that fails reads as -1, which cannot be mistaken for a true count of 0.
  auto count = [&](std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); };

  // Without a voucher store the voucher would be paid for and never exist.
  auto refused = tender();
  // The refusal must leave no sale behind and keep the voucher in the basket, otherwise the second
  // tender would have nothing to pay for.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(VoucherLines().size(), 1u);

  // The slip has to be switched on before paying, as the receipt is checked for it below.
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), "printer.voucher_slip", "true"));
  pos::SetVoucherLedger(pos::NewStoreVoucherLedger());
  // The ledger is installed for the whole process. A destructor removes it even when a failed
  // ASSERT leaves the test early, so later tests do not inherit it.
  struct uninstall {
    ~uninstall() { pos::SetVoucherLedger(nullptr); }
  } uninstall_ledger;
  auto paid = tender();
  ASSERT_EQ(paid.status, 200) << paid.body;
  // Status 200 alone does not prove the payment went through, so the answer must also carry no
  // basket toast.
  ASSERT_EQ(paid.body.find("basket-toast"), std::string::npos) << paid.body.substr(0, 3000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
  EXPECT_EQ(count("SELECT total FROM sales"), 2800) << "the tea and the voucher";
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_lines"), 1) << "a voucher is not sold as goods";
  EXPECT_EQ(count("SELECT amount FROM voucher_transactions WHERE voucher_id = 'CARD-9' AND type = 'issue'"), 2500);
  // Holder, status and id are all in the condition, so a wrong one finds no row and the check
  // fails.
  EXPECT_EQ(count("SELECT balance FROM vouchers WHERE id = 'CARD-9' AND holder_label = 'Sam' AND status = 'active'"),
            2500);
  EXPECT_TRUE(deps_.Engine->Lines().empty());
  // The receipt lists the voucher with its code as a barcode; with no
  // printer and slips wanted, the slip follows it for the browser's dialog.
  EXPECT_NE(paid.body.find("data-testid=\"receipt-voucher\""), std::string::npos);
  EXPECT_NE(paid.body.find("CARD-9"), std::string::npos);
  EXPECT_NE(paid.body.find("For Sam"), std::string::npos);
  EXPECT_NE(paid.body.find("data-testid=\"voucher-slips\""), std::string::npos);
  // Its totals add up as the paper's do: the voucher is money taken beside the sale.
  EXPECT_TRUE(testing::AppearInOrder(testing::ShownText(paid.body), {"Subtotal £3.00", "Tax £0.50", "Vouchers issued £25.00", "Total £28.00",
                                              "Cash £28.00"}))
      << testing::ShownText(paid.body);

  // Typed in the code box, the voucher is offered as the next sale's payment,
  // its balance written as money.
  auto scanned = PostForm("/api/pos/scan", cashier_token_, {{"code", "CARD-9"}, {"kind", "voucher"}}, {"HX-Request: true"});
  EXPECT_NE(scanned.body.find("data-level=\"success\""), std::string::npos) << scanned.body.substr(0, 2000);
  EXPECT_NE(scanned.body.find("Voucher CARD-9: £25.00 available"), std::string::npos) << scanned.body.substr(0, 2000);
  // The scan ties the voucher to the next sale's basket and not just to the message shown.
  EXPECT_EQ(deps_.Engine->Basket().VoucherID, "CARD-9");

  // Paid with it, the receipt says what the voucher still holds.
  ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", "TEA"}}, {"HX-Request: true"}).status, 200);
  // The voucher pays for a tea of 300 out of its 2500, which leaves 2200, the £22.00 on the
  // receipt.
  auto by_voucher = client_.Do("POST", URL("/api/pos/tender"),
                               R"({"payments":[{"method":"voucher","amount":300,"voucher_id":"CARD-9"}]})",
                               {Cookie(cashier_token_), "Content-Type: application/json", "HX-Request: true"});
  ASSERT_EQ(by_voucher.status, 200) << by_voucher.body;
  EXPECT_TRUE(testing::AppearInOrder(testing::ShownText(by_voucher.body), {"Total £3.00", "Voucher CARD-9 £3.00", "Balance left £22.00"}))
      << testing::ShownText(by_voucher.body);
}

TEST(GiftVoucherNumbers, CheckDigitAndCuts) {
  // Known EAN-13 codes, and one whose weighted sum is already a multiple of ten.
  EXPECT_EQ(ean13CheckDigit("400638133393"), '1');
  // With weights 1 and 3 in turn the digits give 17 + 3 * 22 = 83, and 7 more reach 90.
  EXPECT_EQ(ean13CheckDigit("590123412345"), '7');
  // The sum is 0, so the digit must be 0 and not the 10 that plain subtraction from ten would
  // give.
  EXPECT_EQ(ean13CheckDigit("000000000000"), '0');
}

}  // namespace
}  // namespace cv::pages::salescreen
