// The tender on the real server over a real database: the refusals that
// must leave no sale and the basket as it was, the legs a sale is stored
// with, what happens to card money a scripted payment plug-in took when the
// tender fails, the answers, and the sale status route.

#include <gtest/gtest.h>

#include "internal/pages/papers/receipt_builder.h"
#include "internal/print/paper.h"

#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/db/commit_count.h"
#include "internal/eventbus/bus.h"
#include "internal/pos/decline_refusal_testing.h"
#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/settings/store.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/plugin_asks.h"
#include "internal/pos/sales.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/service.h"
#include "internal/pos/till_register.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/sales/void_holds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/tables/tables_repo.h"

namespace cv::pages::tender {
namespace {

using testing::POSAPITest;

using payments::testing::InstallPaymentPlugin;
using payments::testing::Script;
using payments::testing::ScriptedBus;
using pos::postest::declineRefusal;

// Sends tenders and status changes over HTTP as a cashier or a manager and judges them by the
// answer, the stored rows and the calls the scripted payment bus recorded. The usual path is to
// script the bus, scan items into the engine's basket, tender, and read the payments back as
// StoredLeg values. Scripting an event again between two tenders changes how the plug-in answers,
// which is how a lost answer is followed by a retry. The engine and the database live through a
// whole test, so cases in a table clear rows, or count before and after. Tests that need two
// requests at once hold the card's answer open while a second thread waits for it.
struct StoredLeg {
  std::string method;
  int64_t amount = 0;
  int64_t change = 0;
  std::string trace;
  bool operator==(const StoredLeg&) const = default;
};
// Test failures print legs through this operator, so a mismatch reads as method, amount, change
// and trace instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const StoredLeg& l) {
  return os << l.method << " " << l.amount << " change " << l.change << " trace " << l.trace;
}

// Brings the shop, two payment plug-ins and one scripted bus together. The bus is shared with the
// services, so a test can change its answers while the server is running.
class TenderTest : public POSAPITest {
 protected:
  // Installing the plug-ins makes "card" and "gift" known methods, but nobody answers for them
  // yet. A test that wants card money taken has to subscribe to the authorize event first; without
  // that a card leg waits for the cashier's word.
  void SetUp() override {
    POSAPITest::SetUp();
    TenderShop();
    // Milk at 2.10 joins the shop's coffee at 12.00. The two prices explain most amounts below:
    // 1200 for a coffee, 210 for a milk and 1410 for both.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES ('item-milk', 'MILK', 'Milk', 210)"));
    sale_services_.PaymentBus = bus_;
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "gift-pay", "gift", "payment.gift.requested"));
  }

  // A failed ASSERT ends this helper and not the test that called it, so a bad scan is reported
  // here and usually again where the basket is checked.
  void Scan(std::string code) { ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", code}}).status, 200); }
  // The answer's form depends on the headers passed: with none the sale screen's markup or plain
  // text comes back, and with "Accept: application/json" the envelope. The tests use both for the
  // same tender.
  http::testing::CurlResult Tender(const std::string& json, const std::string& token,
                                   std::vector<std::string> headers = {}) {
    headers.push_back(Cookie(token));
    headers.push_back("Content-Type: application/json");
    headers.push_back("HX-Request: true");
    return client_.Do("POST", URL("/api/pos/tender"), json, headers);
  }
  // Returns -1 when the query fails, which no count can be, so an expected 0 really means that the
  // table was read.
  int64_t Count(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // Lists the legs of every stored sale in the order they were written. Tests about one sale's
  // legs therefore delete the payments first or compare the running list.
  std::vector<StoredLeg> Legs() {
    std::vector<StoredLeg> out;
    auto rows = fx_->db().Query(ctx_,
                                "SELECT method_id, amount, change_given, COALESCE(trace_id, '') FROM payments "
                                "ORDER BY rowid");
    while (rows && rows->Next()) {
      StoredLeg l;
      EXPECT_TRUE(rows->Scan(l.method, l.amount, l.change, l.trace));
      out.push_back(l);
    }
    return out;
  }
  // Returns copies, so a list taken before a retry stays as it was and can be compared with the
  // calls that follow.
  std::vector<ScriptedBus::Call> Calls(std::string_view event) {
    std::vector<ScriptedBus::Call> out;
    for (auto& c : bus_->Calls()) {
      if (c.event == event) out.push_back(c);
    }
    return out;
  }
  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
};

// One basket with one coffee serves all cases. That works because each refusal must leave it
// unchanged, and a case that altered it would fail its own check before it could upset the next.
TEST_F(TenderTest, RefusalsStoreNoSaleAndKeepTheBasket) {
  const std::string v65(65, 'v');
  // A case is either a JSON body or a form, chosen by use_form, because the two are read and
  // refused differently. The answer is matched as a part of the body, so it can name a sentence, a
  // code or a JSON member.
  struct Case {
    std::string name;
    std::string body;  // JSON unless form is set
    std::vector<std::pair<std::string, std::string>> form;
    bool use_form = false;
    std::vector<std::string> headers;
    long status;
    std::string answer;  // a part of the body
    std::string token = "cashier";
    std::string query;  // after the route's path
  };
  // What a caller that takes no JSON answers (the pay dialog) is told of an
  // amount the till does not take; a JSON caller is told the field.
  const std::string shop_bound = "That amount can't be taken: this till takes amounts from £0.00 to £1,000,000,000.00.";
  // The largest amount taken is 100000000000 minor units, and one more is refused. A leg of 1300
  // with change 100 leaves 1200, so a tip of 1201 is too high. For card legs, cash typed between
  // them does not count: 1200 less the first card's 1000 leaves 200, so 201 is refused with £2.00
  // named. Cash of 1199 is a short payment, which the sale screen is told with status 200.
  const std::vector<Case> cases = {
      {"a body that is not JSON", "{", {}, false, {}, 400, "invalid JSON body"},
      {"a field of the wrong type", R"({"payments":"cash"})", {}, false, {}, 400, "invalid JSON body"},
      {"a negative discount", R"({"discount":-1})", {}, false, {}, 400,
       shop_bound},
      {"a discount beyond the bound", R"({"discount":100000000001})", {}, false, {}, 400,
       shop_bound},
      {"a discount above the basket's without price_override", R"({"discount":1})", {}, false, {}, 403,
       R"("code":"forbidden")"},
      {"a voucher sold in the body", R"({"issue_vouchers":[{"amount":1000}]})", {}, false, {}, 400,
       "invalid voucher issue"},
      {"change above the leg", R"({"payments":[{"method":"cash","amount":1200,"change":1201}]})", {}, false, {}, 400,
       "invalid change amount"},
      {"a negative change", R"({"payments":[{"method":"cash","amount":1200,"change":-1}]})", {}, false, {}, 400,
       shop_bound},
      // Amounts the till cannot hold are refused, never read as "pay the total".
      {"a cash leg of the largest 64-bit number", R"({"payments":[{"method":"cash","amount":9223372036854775807}]})",
       {}, false, {}, 400, shop_bound},
      {"a leg beyond 64 bits", R"({"payments":[{"method":"cash","amount":9300000000000000000}]})", {}, false, {}, 400,
       shop_bound},
      {"a leg as a float", R"({"payments":[{"method":"card","amount":9.3e18}]})", {}, false, {}, 400,
       shop_bound},
      {"a second leg's tip beyond the bound",
       R"({"payments":[{"method":"cash","amount":600},{"method":"card","amount":600,"tip":100000000001}]})", {}, false,
       {}, 400, shop_bound},
      // The pay dialog's form is told the bound in the shop's money and the
      // screen's language; a program's JSON is told the field and the rule.
      {"a form amount beyond the money type", "", {{"method", "cash"}, {"amount", "92233720368547758.07"}}, true, {},
       400, shop_bound},
      {"a form amount one minor unit beyond the bound, in Arabic", "", {{"method", "cash"}, {"amount", "100000000001"}},
       true, {}, 400, "لا يمكن قبول هذا المبلغ: تقبل نقطة البيع هذه المبالغ من \u2068£٠٫٠٠\u2069 إلى \u2068£١٬٠٠٠٬٠٠٠٬٠٠٠٫٠٠\u2069.", "cashier", "?lang=ar"},
      {"a form amount that cannot be read", "", {{"method", "cash"}, {"amount", "twelve"}}, true, {}, 400,
       shop_bound},
      {"a JSON leg beyond the bound names its field for a JSON caller",
       R"({"payments":[{"method":"cash","amount":100000000001}]})", {}, false, {"Accept: application/json"}, 400,
       R"("detail":"payments[0].amount must be a whole number of minor units from 0 to 100000000000","field":"payments[0].amount")"},
      // The split dialog's 25.00 for a 12.00 sale never reaches the card.
      {"a card leg above what is due", R"({"payments":[{"method":"card","amount":2500}]})", {}, false, {}, 400,
       "can take at most what is left to pay, \u2068£12.00\u2069"},
      {"a card leg above what the card before it left, cash typed between them",
       R"({"payments":[{"method":"card","amount":1000},{"method":"cash","amount":500},{"method":"card","amount":201}]})",
       {}, false, {}, 400, "can take at most what is left to pay, \u2068£2.00\u2069"},
      {"a leg that names no method", R"({"payments":[{"amount":1200}]})", {}, false, {}, 400,
       "payments[0].method is required"},
      {"a method the till does not know", R"({"payments":[{"method":"bitcoin","amount":1200}]})", {}, false, {}, 400,
       "payments[0].method \"bitcoin\" is no way to pay on this till"},
      {"a tip above amount less change", R"({"payments":[{"method":"card","amount":1300,"change":100,"tip":1201}]})",
       {}, false, {}, 400, "invalid tip amount"},
      {"a voucher id of 65 bytes", R"({"payments":[{"method":"cash","amount":1200,"voucher_id":")" + v65 + R"("}]})",
       {}, false, {}, 400, "invalid voucher id"},
      {"a form voucher id of 65 bytes", "", {{"voucher_id", v65}}, true, {}, 400, "invalid voucher id"},
      {"an unknown register", R"({"registerId":"reg-nope"})", {}, false, {}, 400, "invalid register"},
      {"an unknown cashier", R"({"cashierId":"user-nope"})", {}, false, {}, 400, "invalid cashier"},
      {"another cashier without worker_allocation", R"({"cashierId":"@manager"})", {}, false, {}, 400,
       "invalid cashier"},
      {"an unknown customer", R"({"customerId":"cust-nope"})", {}, false, {}, 400, "invalid customer"},
      {"a form card leg above the amount due", "", {{"method", "card"}, {"amount", "1300"}}, true, {}, 400,
       "can take at most what is left to pay"},
      {"legs that do not cover the sale", R"({"payments":[{"method":"cash","amount":1199}]})", {}, false, {}, 200,
       "Amount received does not cover the sale total"},
      {"another site's post", R"({})", {}, false, {"Sec-Fetch-Site: cross-site"}, 403, ""},
  };
  Scan("COF");
  // The lines as they stand before the first refusal; the comparison in the loop covers the whole
  // lines, not just their number.
  const auto before = deps_.Engine->Lines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    // The manager's id is known only at run time, so the table holds a marker of eight characters
    // that is swapped for it here. The case thus names a cashier who exists, and is refused for
    // the missing right.
    if (auto at = body.find("@manager"); at != std::string::npos) body.replace(at, 8, manager_);
    http::testing::CurlResult res;
    if (c.use_form) {
      auto headers = c.headers;
      headers.push_back("HX-Request: true");
      res = PostForm("/api/pos/tender" + c.query, cashier_token_, c.form, headers);
    } else {
      res = Tender(body, cashier_token_, c.headers);
    }
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.answer), std::string::npos) << res.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM payments"), 0);
    EXPECT_EQ(deps_.Engine->Lines(), before) << "the basket stays as it was";
    // A tender left open would make the next one fail as already in flight, and the basket could
    // not be paid any more.
    EXPECT_FALSE(deps_.Engine->TenderInFlight()) << "every refusal ends the tender";
  }
  // Checked once after all cases: amounts, ids and rights are settled before money is asked for,
  // so none of these refusals needs a refund.
  EXPECT_TRUE(bus_->Calls().empty()) << "no refusal reaches a payment plug-in";
}

// These refusals come from what the basket holds and not from the request: it is empty, or it has
// a line that needs an age check. The second one is then cleared, to show that the same basket can
// be sold.
TEST_F(TenderTest, RefusalsOfTheBasketItself) {
  EXPECT_EQ(Get("/api/pos/tender", cashier_token_).status, 405) << "a tender changes the books: POST only";

  auto empty = Tender("{}", cashier_token_);
  EXPECT_EQ(empty.status, 409) << "nothing to sell is said in the cashier's words";
  EXPECT_EQ(empty.body, "The basket is empty: there is nothing to pay.\n");

  Scan("WINE");
  auto blocked = Tender("{}", cashier_token_);
  // The sale screen gets this refusal as markup with status 200, so the missing sale is proved by
  // the count below. The JSON caller's 409 for the same case is tested further down.
  EXPECT_EQ(blocked.status, 200);
  EXPECT_NE(blocked.body.find("Check the customer&#39;s ID for Red wine before taking payment"), std::string::npos)
      << blocked.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);

  // With the ID accepted the same basket sells.
  const std::string key = deps_.Engine->Lines().front().LineKey;
  ASSERT_EQ(Post("/api/pos/age-check", cashier_token_, {{"key", key}, {"outcome", "accepted"}}).status, 200);
  EXPECT_EQ(Tender("{}", cashier_token_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);
  // The accepted check is stored with the sale, so there is a record of the customer having been
  // checked for it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM age_verifications"), 1);
}

// Every case pays in full and must store its sale. The point is what becomes of the typed amounts:
// missing ones are filled with what is due, change is worked out, and card legs are put before
// cash.
TEST_F(TenderTest, StoresTheLegsTheCashierChose) {
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-42"})"});
  // When json is empty the form is posted instead, since the pay button and the split dialog send
  // different bodies to the same route.
  struct Case {
    std::string name;
    std::vector<std::string> codes;
    std::string json;  // empty: the form below
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<StoredLeg> legs;
    std::vector<std::string> receipt;  // texts the receipt shows
  };
  // Coffee and milk come to 1410. Cash of 2000 gives 590 change, and for the coffee alone 800. A
  // card of 910 leaves 500, so a note of 1000 gives 500 change in either order, and the card is
  // stored first both times. The stored cash amount is what was handed over; the change stands
  // beside it.
  const std::vector<Case> cases = {
      {"the pay button's cash: amount 0 pays the amount due", {"COF"}, "", {{"method", "cash"}, {"amount", "0"}},
       {{"cash", 1200, 0, ""}}, {"Coffee beans", "£12.00"}},
      {"an empty form amount takes the amount due", {"COF"}, "", {{"method", " CASH "}, {"amount", ""}},
       {{"cash", 1200, 0, ""}}, {}},
      {"a form cash leg above the amount due gives change", {"COF", "MILK"}, "", {{"method", "cash"}, {"amount", "2000"}},
       {{"cash", 2000, 590, ""}}, {"Change £5.90", "£14.10"}},
      {"no legs at all: cash for the amount due", {"COF"}, "{}", {}, {{"cash", 1200, 0, ""}}, {}},
      {"a JSON leg without an amount is its method's payment of what is due", {"COF"},
       R"({"payments":[{"method":"card"}]})", {}, {{"card", 1200, 0, "txn-42"}}, {}},
      {"a JSON cash leg above what is due gives change", {"COF"}, R"({"payments":[{"method":"cash","amount":2000}]})",
       {}, {{"cash", 2000, 800, ""}}, {"Change £8.00"}},
      {"split cash and card: the card is taken first", {"COF", "MILK"},
       R"({"payments":[{"method":"cash","amount":500},{"method":"card","amount":910}]})", {},
       {{"card", 910, 0, "txn-42"}, {"cash", 500, 0, ""}}, {"£5.00", "£9.10"}},
      // The customer's card for part and a note for the rest: only cash gives
      // change, whichever row the cashier typed first.
      {"a note typed before the card gives change", {"COF", "MILK"},
       R"({"payments":[{"method":"cash","amount":1000},{"method":"card","amount":910}]})", {},
       {{"card", 910, 0, "txn-42"}, {"cash", 1000, 500, ""}}, {"Change £5.00"}},
      {"the same note typed after the card", {"COF", "MILK"},
       R"({"payments":[{"method":"card","amount":910},{"method":"cash","amount":1000}]})", {},
       {{"card", 910, 0, "txn-42"}, {"cash", 1000, 500, ""}}, {"Change £5.00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Legs reads the whole table, so the legs of the case before have to go first.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payments"));
    for (const auto& code : c.codes) Scan(code);
    auto res = c.json.empty() ? PostForm("/api/pos/tender", cashier_token_, c.form, {"HX-Request: true"})
                              : Tender(c.json, cashier_token_);
    ASSERT_EQ(res.status, 200) << res.body;
    // The answer must begin with the receipt element. A refusal also answers 200 here, and this is
    // what tells the two apart.
    EXPECT_EQ(res.body.rfind(R"(<div class="basket receipt-view" id="basket">)", 0), 0u) << res.body;
    for (const auto& text : c.receipt) EXPECT_NE(res.body.find(text), std::string::npos) << text << "\n" << res.body;
    EXPECT_EQ(Legs(), c.legs);
    EXPECT_TRUE(deps_.Engine->Lines().empty()) << "a stored sale resets the basket";
  }
}

// A plug-in's charges that forbid a service charge: each charge is shown by
// its own label and amount on the basket, the receipt on screen and on
// paper, never summed as a service charge.
TEST_F(TenderTest, PlugInChargesGoByTheirOwnNames) {
  struct fixedPolicy : pos::ChargePolicyAsker {
    std::optional<pos::ChargePolicy> AskChargePolicy() override {
      pos::ChargePolicy p;
      p.ServiceChargePermitted = false;
      p.Charges = {{"bag_levy", "Bag levy", 500, 0, "net_lines"}, {"eco_fee", "Eco fee", 200, 0, "net_lines"}};
      return p;
    }
  };
  // The policy has to be in place before the scan, because the basket that the scan answers with
  // already shows the charges.
  deps_.Engine->SetChargePolicyAsker(std::make_shared<fixedPolicy>());
  auto basket = Post("/api/pos/scan", cashier_token_, {{"code", "COF"}});
  ASSERT_EQ(basket.status, 200);
  auto sold = PostForm("/api/pos/tender", cashier_token_, {{"method", "cash"}, {"amount", "0"}}, {"HX-Request: true"});
  ASSERT_EQ(sold.status, 200) << sold.body;
  // The paper receipt is built from the stored sale by its number, so it shows what was saved and
  // not what the screen still holds.
  const std::string receipt_no =
      fx_->db().QueryRow(ctx_, "SELECT receipt_no FROM sales").Get<std::string>().value_or("");
  auto doc = papers::customerReceiptDoc(ctx_, deps_, receipt_no, "en");
  ASSERT_TRUE(doc) << doc.error();
  // The totals are joined into one text so that the loop below can search the paper receipt in the
  // same way as the two pages.
  std::string paper;
  for (const auto& t : doc->Totals) paper += t.Label + " " + t.Amount + "\n";

  for (const auto& [where, body] : {std::pair<std::string, std::string>{"the basket", basket.body},
                                    {"the receipt on screen", sold.body},
                                    {"the receipt on paper", paper}}) {
    SCOPED_TRACE(where);
    const auto levy = body.find("Bag levy"), eco = body.find("Eco fee");
    ASSERT_NE(levy, std::string::npos) << body;
    ASSERT_NE(eco, std::string::npos) << body;
    EXPECT_LT(levy, eco) << "in the policy's order";
    // The search starts at the charge's own label, so an amount printed earlier on the page cannot
    // satisfy it.
    EXPECT_NE(body.find("0.60", levy), std::string::npos) << "5 % of 12.00";
    EXPECT_NE(body.find("0.24", eco), std::string::npos) << "2 % of 12.00";
    // Leaving out the first letter lets one search catch the word in both upper and lower case.
    EXPECT_EQ(body.find("ervice"), std::string::npos) << "no service charge: " << body;
  }
}

// A fiscal plug-in that permits only "ask" and "never" narrows the shop's
// "always" to "ask": the sale's receipt on screen asks the question, as the
// "ask" policy does everywhere.
TEST_F(TenderTest, AReceiptPolicyAPlugInNarrowsToAskIsAsked) {
  testing::InsertHookedPlugin(fx_->db(), "com.example.fiscal", "Fiscal", "1.0.0", "installed", {"receipt.policy.ask"},
                              {"events:receive"});
  // Keeps the shared bus for this database within the test, so the handler subscribed below goes
  // when the test ends.
  testing::SharedBusScope plugins(deps_.Db);
  // The handler answers with the policies it allows. Since "always" is not among them, the stored
  // setting cannot stand and the tender has to fall back on "ask".
  ASSERT_TRUE(eventbus::SharedBus(deps_.Db).SubscribeWithHandler(
      ctx_, "com.example.fiscal", {"receipt.policy.ask"},
      [](const Context&, const eventbus::Event&) -> Result<std::string> {
        return std::string(R"({"allowed_policies":["ask","never"]})");
      }));
  settings::Store store(fx_->db());
  // Written straight to the shop's settings, so the test can tell a narrowed policy from one that
  // was "ask" to begin with.
  ASSERT_TRUE(store.Set(ctx_, "printer.receipt_policy", "always"));
  Scan("COF");
  auto sold = PostForm("/api/pos/tender", cashier_token_, {{"method", "cash"}, {"amount", "0"}}, {"HX-Request: true"});
  ASSERT_EQ(sold.status, 200) << sold.body;
  EXPECT_NE(sold.body.find("data-receipt-ask"), std::string::npos) << sold.body;
  // The title is taken from the message catalogue, so rewording it does not break the test.
  EXPECT_NE(sold.body.find(l10n::T("en", "receipt.ask.title").str()), std::string::npos);
}

// Follows one coffee through three failures after the card was taken: a decline of the second leg,
// an unknown outcome, and a full disk. The steps build on one another, because the basket kept by
// one is what the next one tenders.
TEST_F(TenderTest, CardMoneyGoesBackWhenTheSaleCannotBeStored) {
  Scan("COF");
  // The two legs of 700 and 500 make up the 1200 due and go to two plug-ins, so the first can
  // succeed while the second fails.
  const std::string split = R"({"payments":[{"method":"card","amount":700},{"method":"gift","amount":500}]})";

  // A decline of the second leg gives the first back.
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-1"})"});
  bus_->Subscribe("payment.card.refund", {.answer = "{}"});
  bus_->Subscribe("payment.gift.authorize", {.refusal = declineRefusal("card_declined")});
  auto declined = Tender(split, cashier_token_);
  EXPECT_EQ(declined.status, 402);
  EXPECT_EQ(declined.body, "Payment declined — try another card or another way to pay\n");
  ASSERT_EQ(Calls("payment.card.refund").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  // The basket survives the decline, so the next tender below needs no new scan.
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);

  // An unknown outcome locks the basket on that tender: another tender is
  // refused before any plug-in hears of it, the same one repeats its keys.
  bus_->Subscribe("payment.gift.authorize", {.refusal = declineRefusal("outcome_unknown")});
  auto held = Tender(split, cashier_token_);
  EXPECT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("We don&#39;t know yet whether the card was charged"), std::string::npos) << held.body;
  // Holds the gift calls so far, including the declined one. The last of them is the call with the
  // unknown outcome, whose id the retry has to repeat.
  const auto keys_first = Calls("payment.gift.authorize");
  const size_t calls_before = bus_->Calls().size();
  // A body without legs would be a plain cash sale. It is refused all the same, because the card
  // may already have paid for this basket.
  auto other = Tender("{}", cashier_token_);
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("We don&#39;t know yet whether the card was charged"), std::string::npos);
  EXPECT_EQ(bus_->Calls().size(), calls_before) << "a different tender reaches no plug-in";
  bus_->Subscribe("payment.gift.authorize", {.answer = "{}"});
  // The body must be the same as the held one. With the gift plug-in now answering, the retry
  // settles the open leg under its old id, so a provider that did charge can recognise it.
  auto settled = Tender(split, cashier_token_);
  ASSERT_EQ(settled.status, 200) << settled.body;
  EXPECT_EQ(Calls("payment.gift.authorize").back().id, keys_first.back().id) << "a retry repeats the request id";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);

  // A sale that cannot be written gives the captured card back.
  Scan("COF");
  // Makes writes to the sales table fail, so the failure comes after the card has been charged, at
  // the last step of the tender.
  FillTheDiskFor("sales");
  const size_t refunds = Calls("payment.card.refund").size();
  auto full = Tender(R"({"payments":[{"method":"card","amount":1200}]})", cashier_token_);
  EXPECT_EQ(full.status, 507);
  EXPECT_NE(full.body.find("its storage isn't working right now"), std::string::npos) << full.body;
  // Exactly one more refund than before: the card leg of this tender, and nothing of the earlier
  // sale.
  EXPECT_EQ(Calls("payment.card.refund").size(), refunds + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
}

// A discount beyond the goods takes off what they cost, on the screen's
// basket and in the tender's JSON alike: the sale stores, the day's figures
// count and the receipt prints that, never the amount asked.
TEST_F(TenderTest, ADiscountBeyondTheGoodsIsWhatItTookOff) {
  Scan("MILK");
  // Set on the engine directly. Milk costs 210, so of the 500 asked the basket can take off 210
  // and its total becomes 0.
  ASSERT_TRUE(deps_.Engine->SetDiscount(money::Money::FromMinor(500)));
  EXPECT_EQ(deps_.Engine->Basket().Discount.Minor(), 210) << "the screen shows what it takes";
  // The manager tenders because a discount needs the right to override prices, which the cashier
  // was refused in the table above.
  auto screen = Tender("{}", manager_token_);
  ASSERT_EQ(screen.status, 200) << screen.body;
  EXPECT_NE(screen.body.find("−£2.10"), std::string::npos) << screen.body;
  EXPECT_EQ(screen.body.find("−£5.00"), std::string::npos) << screen.body;

  Scan("MILK");
  // The second sale brings the same 500 in the tender's body and not on the basket, so both ways
  // in have to be cut down to 210.
  auto json = Tender(R"({"discount":500})", manager_token_, {"Accept: application/json"});
  ASSERT_EQ(json.status, 200) << json.body;

  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE discount_total = 210 AND total = 0"), 2);
  // Two sales at 210 each. A sum of 1000 would mean that the asked amounts had reached the
  // reports.
  EXPECT_EQ(Count("SELECT SUM(amount) FROM sale_discounts"), 420) << "what the reports' discounts add up";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments"), 0) << "nothing was due";
}

// A payment plug-in switched off (itself or its entry) or uninstalled is a
// plug-in that cannot run: its method is refused in its own words, nothing
// is sent to it and no sale stands on it, whatever amount the legs name.
TEST_F(TenderTest, APlugInSwitchedOffOrRemovedRefusesItsMethod) {
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-1"})"});
  // A tender of its own that the plug-in brought, which outlives it.
  ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "zap-pay", "zap", "payment.zap.requested",
                                        {"payment.zap.authorize"}));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO payment_methods (id, name, type, is_active, plugin_id) VALUES "
                                   "('zap', 'Zap', 'card', 1, 'zap-pay')"));
  // The name staff know it by, which its release in the catalogue keeps.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET name = 'Zap Pay' WHERE id = 'zap-pay'"));
  // The name is changed in the installed row and in the catalogue, because the last case deletes
  // the installed row and the message must still be able to name the plug-in.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugin_catalog SET name = 'Zap Pay' WHERE id = 'zap-pay'"));
  struct Case {
    std::string name;
    std::string off;   // the registry change that stops the plug-in
    std::string body;  // JSON, or a form's fields when it starts with "method="
    std::string words;
  };
  // The second case says cardConfirmed and is still refused: the cashier's word covers a terminal
  // that no plug-in answers for, not a method whose plug-in is switched off. The uninstalled
  // plug-in comes last, as the updates that reset each case cannot bring back a deleted row.
  const std::vector<Case> cases = {
      {"the plug-in switched off", "UPDATE plugins SET is_active = 0 WHERE id = 'acme-pay'",
       R"({"payments":[{"method":"card","amount":1200}]})", "is switched off"},
      {"its entry switched off", "UPDATE plugin_entries SET is_active = 0 WHERE plugin_id = 'acme-pay'",
       R"({"payments":[{"method":"card","amount":1200}],"cardConfirmed":true})", "is switched off"},
      {"the sale screen's form", "UPDATE plugins SET is_active = 0 WHERE id = 'acme-pay'", "method=card&amount=0",
       "is switched off"},
      {"the plug-in uninstalled", "DELETE FROM plugins WHERE id = 'zap-pay'",
       R"({"payments":[{"method":"zap","amount":1200}]})",
       "\u2068Zap Pay\u2069 is no longer installed. Nothing was charged. Take another way to pay; a manager can "
       "install the plugin again from the Plugin Store."},
  };
  Scan("COF");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are turned on again before this case's change is made, so a case shows the
    // effect of one switch alone.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET is_active = 1"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugin_entries SET is_active = 1"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, c.off));
    const size_t calls = bus_->Calls().size();
    http::testing::CurlResult res;
    // The start of the body decides its type. The form is posted by hand and not through PostForm
    // so that it can ask for JSON, which lets all cases check the same error code.
    if (c.body.starts_with("method=")) {
      res = client_.Do("POST", URL("/api/pos/tender"), c.body,
                       {Cookie(cashier_token_), "Content-Type: application/x-www-form-urlencoded",
                        "Accept: application/json"});
    } else {
      res = Tender(c.body, cashier_token_, {"Accept: application/json"});
    }
    EXPECT_EQ(res.status, 409) << res.body;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_EQ(j["error"]["code"], "payment_plugin_stopped") << res.body;
    EXPECT_NE(j["error"]["message"].get<std::string>().find(c.words), std::string::npos) << res.body;
    EXPECT_EQ(bus_->Calls().size(), calls) << "nothing is sent to it";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM payments"), 0);
    // A lock would tie the basket to a payment that was never sent, and the cashier could not take
    // another way to pay.
    EXPECT_TRUE(deps_.Engine->TenderLock().empty()) << "nothing was sent, so nothing is held";
    EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  }
  // Switched on again, it takes the card.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET is_active = 1"));
  // The basket is still the one scanned before the loop, so this also shows that four refusals
  // left it fit to be paid.
  auto paid = Tender(R"({"payments":[{"method":"card","amount":1200}]})", cashier_token_, {"Accept: application/json"});
  EXPECT_EQ(paid.status, 200) << paid.body;
  // Exactly one leg, with the plug-in's reference: the sale went through the plug-in again and not
  // past it.
  EXPECT_EQ(Legs(), (std::vector<StoredLeg>{{"card", 1200, 0, "txn-1"}}));
}

// A tender held because its card leg's outcome is open, pressed again once
// the card's plug-in is switched off: nobody can be asked, so the outcome is
// as open as before; the basket stays held, no sale is stored on it, and the
// attempt stays for a person to settle.
TEST_F(TenderTest, AHeldTenderStaysHeldOnceItsPlugInIsSwitchedOff) {
  bus_->Subscribe("payment.card.authorize", {.refusal = declineRefusal("outcome_unknown")});
  Scan("COF");
  // The body says that the card was confirmed, so the test also covers that this flag cannot turn
  // an open plug-in payment into a paid one.
  const std::string card = R"({"payments":[{"method":"card","amount":1200}],"cardConfirmed":true})";
  auto first = Tender(card, cashier_token_, {"Accept: application/json"});
  ASSERT_EQ(first.status, 409) << first.body;
  ASSERT_FALSE(deps_.Engine->TenderLock().empty());
  ASSERT_EQ(Count("SELECT COUNT(*) FROM payment_attempts WHERE state = 'unknown'"), 1);

  // Switched off after the outcome became unknown. Without a held payment this would be the plain
  // "switched off" refusal of the test above; here it must not free the basket.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET is_active = 0 WHERE id = 'acme-pay'"));
  const size_t calls = bus_->Calls().size();
  auto again = Tender(card, cashier_token_, {"Accept: application/json"});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find("\"payment_outcome_unknown\""), std::string::npos) << again.body;
  // Whoever asks again hears why nobody was asked, and how to go on.
  const std::string off = "was not asked again: its plugin \u2068acme-pay\u2069 is switched off.";
  EXPECT_NE(again.body.find(off), std::string::npos) << again.body;
  // The panel's request names no leg and no amount, just "again"; what to pay is taken from the
  // tender the basket is held on.
  auto panel = PostForm("/api/pos/tender", cashier_token_, {{"again", "1"}}, {"HX-Request: true"});
  EXPECT_NE(panel.body.find(off), std::string::npos) << panel.body.substr(0, 800);
  EXPECT_EQ(bus_->Calls().size(), calls);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_FALSE(deps_.Engine->TenderLock().empty()) << "still held on the open card leg";
  // Still one open attempt: the second press neither settled it nor added another.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payment_attempts WHERE state = 'unknown'"), 1);
}

// "Ask the card again" on the held panel asks the tender the basket is held
// on, every leg with all it carried and the tender's own discount and note,
// under the keys the first press used: the provider, which keeps one charge
// per key, charges once, and the sale stores what the first press would
// have. A voucher leg is checked and spent in the sale's commit as on the
// first press.
TEST_F(TenderTest, AskingTheCardAgainStoresWhatTheFirstPressWould) {
  // Voucher legs need a ledger to check and spend them. This one works on the store's own tables
  // for as long as the test runs, so balances can be read with plain SQL.
  pos::postest::ScopedStoreVoucherLedger ledger;
  // A case describes the first press, what happens between the presses, and what must be stored
  // after the second. An empty want stands for a second press that is refused, and again_token
  // lets someone else press it.
  struct Case {
    std::string name;
    std::string body;  // the first press, whose card answer is lost
    std::string token;
    std::string before_again;  // SQL run between the presses, if any
    std::vector<StoredLeg> want;  // the stored legs; none: refused
    std::vector<int64_t> tips;    // the stored legs' tips
    std::string refusal;          // the refused press's text
    int64_t voucher = 0;          // GV-5's balance afterwards
    int64_t discount = 0;
    std::string note;
    std::string again_token;  // who asks again; "" for token
  };
  // GV-5 starts at 500, and paying 300 leaves 200. The tipped card leg of 450 holds 50 of tip, so
  // 400 and cash of 800 cover the 1200. With a discount of 100, 600 and 500 cover 1100. In the
  // refused case the voucher is emptied between the presses, so the card that was charged has to
  // be given back.
  const std::vector<Case> cases = {
      {"a voucher leg beside the card",
       R"({"payments":[{"method":"voucher","amount":300,"voucher_id":"GV-5"},{"method":"card","amount":900}]})",
       cashier_token_, "", {{"voucher", 300, 0, ""}, {"card", 900, 0, "txn-1"}}, {0, 0}, "", 200},
      {"a voucher emptied before the press",
       R"({"payments":[{"method":"voucher","amount":300,"voucher_id":"GV-5"},{"method":"card","amount":900}]})",
       cashier_token_, "UPDATE vouchers SET balance = 0, status = 'redeemed' WHERE id = 'GV-5'", {}, {},
       "Voucher not found or no longer active", 0},
      {"a tipped card leg beside cash",
       R"({"payments":[{"method":"card","amount":450,"tip":50},{"method":"cash","amount":800}]})", cashier_token_, "",
       {{"card", 450, 0, "txn-1"}, {"cash", 800, 0, ""}}, {50, 0}, "", 500},
      {"the tender's own discount and note",
       R"({"discount":100,"note":"window seat","payments":[{"method":"card","amount":600},{"method":"cash","amount":500}]})",
       manager_token_, "", {{"card", 600, 0, "txn-1"}, {"cash", 500, 0, ""}}, {0, 0}, "", 500, 100, "window seat"},
      // The manager's discount stands for the sale the card may already be
      // paying, whoever presses the panel.
      {"the tender's own discount, asked again by a cashier",
       R"({"discount":100,"payments":[{"method":"card","amount":600},{"method":"cash","amount":500}]})",
       manager_token_, "", {{"card", 600, 0, "txn-1"}, {"cash", 500, 0, ""}}, {0, 0}, "", 500, 100, "",
       cashier_token_},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payments"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM voucher_transactions"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM vouchers"));
    // The voucher is made anew with a balance of 500 for each case, so the expected balances do
    // not depend on the order of the cases.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO vouchers (id, original_amount, balance, currency, purpose, status) "
                                     "VALUES ('GV-5', 500, 500, 'GBP', 'multi_purpose', 'active')"));
    auto bus = std::make_shared<ScriptedBus>();
    // The bus keeps a book of charges by key, as a provider does, and n gives each case a file of
    // its own. In a shared book a charge of an earlier case would count here too.
    bus->Idempotent(fmt::format("{}/books-{}.jsonl", fx_->dir(), n++));
    sale_services_.PaymentBus = bus;
    // The charge is booked but its answer does not arrive, which is the case where asking under a
    // new key would charge twice. The marker in the reference becomes the number of the charge, so
    // the first one reads txn-1.
    bus->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-{charge}"})", .answer_lost = true});
    bus->Subscribe("payment.card.refund");
    Scan("COF");
    auto first = Tender(c.body, c.token, {"Accept: application/json"});
    ASSERT_EQ(first.status, 409) << first.body;
    ASSERT_NE(first.body.find("\"payment_outcome_unknown\""), std::string::npos) << first.body;
    ASSERT_TRUE(deps_.Engine->Basket().HeldPayment) << "the panel asks the card again";
    if (!c.before_again.empty()) {
      ASSERT_TRUE(fx_->db().Exec(ctx_, c.before_again));
    }

    // From here on the answer gets through. The book still knows the key, so the provider answers
    // for the charge it already made.
    bus->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-{charge}"})"});
    const int64_t sales_before = Count("SELECT COUNT(*) FROM sales");
    auto again = PostForm("/api/pos/tender", c.again_token.empty() ? c.token : c.again_token, {{"again", "1"}},
                          {"HX-Request: true"});
    std::vector<std::string> keys;
    for (const auto& call : bus->Calls()) {
      if (call.event == "payment.card.authorize") keys.push_back(call.id);
    }
    ASSERT_EQ(keys.size(), 2u);
    // Two calls were sent, and they must share an id; the next check shows what that achieves, two
    // calls but one charge.
    EXPECT_EQ(keys[0], keys[1]) << "asked again under its key";
    EXPECT_EQ(bus->Charged("payment.card.authorize").size(), 1u) << "the customer is charged once";
    EXPECT_EQ(Count("SELECT balance FROM vouchers WHERE id = 'GV-5'"), c.voucher);
    if (c.want.empty()) {
      EXPECT_NE(again.body.find(c.refusal), std::string::npos) << again.body;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before);
      EXPECT_EQ(bus->Charged("payment.card.refund").size(), 1u) << "the card is given back";
      EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions"), 0);
      // The refused press leaves the coffee in the basket, so it is cleared before the next case
      // scans its own.
      deps_.Engine->ResetBecause({});
      continue;
    }
    ASSERT_EQ(again.status, 200) << again.body.substr(0, 600);
    ASSERT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before + 1) << again.body;
    ASSERT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before + 1);
    EXPECT_EQ(Legs(), c.want);
    std::vector<int64_t> tips;
    // Tips are read separately because StoredLeg has no field for them; the same order by rowid
    // makes them line up with Legs.
    auto rows = fx_->db().Query(ctx_, "SELECT tip_amount FROM payments ORDER BY rowid");
    while (rows && rows->Next()) {
      int64_t tip = -1;
      EXPECT_TRUE(rows->Scan(tip));
      tips.push_back(tip);
    }
    EXPECT_EQ(tips, c.tips);
    auto sale = fx_->db().QueryRow(ctx_, "SELECT discount_total, COALESCE(note, '') FROM sales ORDER BY rowid DESC LIMIT 1");
    int64_t discount = -1;
    std::string note;
    ASSERT_TRUE(sale.Scan(discount, note));
    EXPECT_EQ(discount, c.discount);
    EXPECT_EQ(note, c.note);
    // A balance of 200 marks the one stored case that paid by voucher. There the payment and the
    // ledger must both show the same 300, each once.
    if (c.voucher == 200) {
      EXPECT_EQ(Count("SELECT COUNT(*) FROM payments WHERE voucher_id = 'GV-5' AND amount = 300"), 1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = 'GV-5' AND amount = 300"), 1);
    }
    EXPECT_TRUE(deps_.Engine->TenderLock().empty());
  }
}

// The basket kept on disk goes in the sale's own transaction: a till
// stopped right after the receipt, before its keeper writes the cleared
// basket, finds no sale open at its next start; a sale that is not stored
// keeps it.
TEST_F(TenderTest, AStoredSaleTakesItsKeptBasketWithIt) {
  auto keeper = std::make_shared<pos::BasketKeeper>(deps_.Db);
  // The keeper is attached before the scan, so the milk is a change it has to save.
  deps_.Engine->KeepWith(keeper, 0);
  auto kept = [&] { return KeptBasketText(); };
  Scan("MILK");
  // Written at once, so the test does not depend on when the keeper would next have saved by
  // itself.
  keeper->Flush(*deps_.Engine);
  ASSERT_NE(kept().find("Milk"), std::string::npos) << kept();

  FillTheDiskFor("sales");
  EXPECT_EQ(Tender("{}", cashier_token_).status, 507);
  // Clearing the kept basket belongs to the sale's transaction. When the sale cannot be written
  // the clearing is undone with it, and a restart would still find the milk.
  EXPECT_NE(kept().find("Milk"), std::string::npos) << "the sale was not stored: its basket stays kept";
  FreeTheDisk();

  ASSERT_EQ(Tender("{}", cashier_token_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);
  // Read before the keeper is flushed again, so an empty text can only come from the sale's own
  // commit. The flush below then shows that the keeper does not write the old basket back.
  EXPECT_EQ(kept(), "") << "settled with the sale, before any write of the keeper";
  keeper->Flush(*deps_.Engine);
  EXPECT_EQ(kept(), "");
}

TEST_F(TenderTest, ACashSaleThatFailsReversesNothing) {
  Scan("COF");
  FillTheDiskFor("sales");
  auto res = Tender("{}", cashier_token_);
  EXPECT_EQ(res.status, 507);
  // Cash is taken by hand, so there is no plug-in to ask for money back, and a failed sale makes
  // no call at all.
  EXPECT_TRUE(bus_->Calls().empty());
  const std::string attempt = deps_.Engine->TenderAttemptID();
  EXPECT_EQ(Tender("{}", cashier_token_).status, 507);
  // The second failure keeps the attempt's id as well. A new id is needed when captured money was
  // given back, not when none was taken.
  EXPECT_TRUE(deps_.Engine->TenderAttemptIs(attempt)) << "nothing was taken, so the attempt is kept";
}

// The till's own bus, nobody subscribed: a tender's sale, its stock, the
// record of every event it told and the order's tracking token reach the
// disk in one commit, whether it answers JSON or the receipt screen, and
// each event still leaves its row.
TEST_F(TenderTest, ATenderReachesTheDiskOnce) {
  // A real bus over the same database takes the place of the scripted one, because the record of
  // each published event is part of what has to fit into the one commit.
  eventbus::EventBus bus(deps_.Db);
  sale_services_.PaymentBus = eventbus::PaymentBusOver(bus);
  // The till's first sale also records its register.
  Scan("MILK");
  ASSERT_EQ(Tender("{}", cashier_token_).status, 200);
  // Background work of the first sale must be finished, or one of its commits could fall into the
  // stretch that is counted below.
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));

  struct Case {
    std::string name;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"the JSON answer", {"Accept: application/json"}},
      {"the receipt screen", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the warm-up sale or the case before would otherwise be found among this sale's
    // events.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log WHERE action = 'event_published'"));
    // Three scans but two lines, as the second coffee joins the first. That is why two sale lines
    // and two stock events are expected.
    Scan("COF");
    Scan("MILK");
    Scan("COF");
    // Read after the scans, so the difference covers the tender alone, with the background work
    // that is waited for below.
    const uint64_t before = db::CommitsSoFar();
    auto res = Tender("{}", cashier_token_, c.headers);
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    EXPECT_EQ(db::CommitsSoFar() - before, 1u);

    const std::string sale =
        fx_->db().QueryRow(ctx_, "SELECT id FROM sales ORDER BY rowid DESC LIMIT 1").Get<std::string>().value_or("");
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM sale_lines WHERE sale_id = '{}'", sale)), 2);
    // The token must be there after the one commit; giving it to the sale in a later update would
    // cost a second one.
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM sales WHERE id = '{}' AND length(tracking_token) = 32", sale)),
              1)
        << "the receipt offers tracking, so the sale is stored with its token";
    // A multiset, because the two stock events have the same text and a plain set would fold them
    // into one.
    std::multiset<std::string> told;
    for (const auto& row : AuditRows("event_published")) {
      // The details may be a JSON string or bare text. Either way the message itself is compared,
      // without quotes.
      auto text = nlohmann::json::parse(row.DataJSON, nullptr, false);
      told.insert(text.is_string() ? text.get<std::string>() : row.DataJSON);
    }
    EXPECT_EQ(told.count("event_type=sale.completed, subscribers=0"), 1u);
    EXPECT_EQ(told.count("event_type=stock.adjusted, subscribers=0"), 2u) << "one per line";
    // One sale event and two stock events; a larger number would mean that an event was recorded
    // twice or that another one was told.
    EXPECT_EQ(told.size(), 3u);
  }
}

// Where no cloud link waits for the stored sale, it is read back only for
// a plug-in that hears "sale.completed": one that subscribes is still told
// the sale as it was stored, its number, lines and legs; the rest of the
// till still prints and links it by its receipt number.
TEST_F(TenderTest, APlugInThatHearsTheSaleIsToldItAsStored) {
  eventbus::EventBus bus(deps_.Db);
  sale_services_.PaymentBus = eventbus::PaymentBusOver(bus);
  // The plug-in is installed with the hook and its permissions before it subscribes. The payments
  // permission is among them, and the payments are among the members checked below.
  testing::InsertHookedPlugin(fx_->db(), "com.example.books", "Books", "1.0.0", "installed", {"sale.completed"},
                              {"events:receive", "payments:reconciliation"});
  // Subscribing without a handler gives a queue, so the event waits until the test takes it out
  // and can be compared with the answer.
  auto heard = bus.SubscribeWithHandler(ctx_, "com.example.books", {"sale.completed"}, nullptr);
  ASSERT_TRUE(heard) << heard.error();
  Scan("COF");
  Scan("MILK");
  auto res = Tender(R"({"payments":[{"method":"cash","amount":1410}]})", cashier_token_, {"Accept: application/json"});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = nlohmann::json::parse(res.body)["data"];
  // The sale's events are handed over before the answer leaves.
  ASSERT_EQ((*heard)->Size(), 1u);
  auto event = (*heard)->Pop();
  ASSERT_TRUE(event);
  auto told = nlohmann::json::parse(event->Payload, nullptr, false);
  ASSERT_TRUE(told.is_object()) << event->Payload;
  // The id and the number are compared with the answer's, so plug-in and caller can speak of the
  // same sale.
  EXPECT_EQ(told.value("sale_id", ""), answer["saleId"].get<std::string>());
  EXPECT_EQ(told.value("receipt_no", ""), answer["receiptNo"].get<std::string>());
  EXPECT_EQ(told.value("total_cents", int64_t{0}), 1410);
  ASSERT_TRUE(told.contains("line_items")) << event->Payload;
  EXPECT_EQ(told["line_items"].size(), 2u);
  ASSERT_TRUE(told.contains("payments")) << event->Payload;
  EXPECT_EQ(told["payments"].size(), 1u);
}

TEST_F(TenderTest, OnlyExactlyApplicationJSONGetsTheEnvelope) {
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-7"})"});
  Scan("COF");
  // The leg carries a reader and the sale a note. The note must come back in the answer, while the
  // reader must not.
  auto json = Tender(R"({"payments":[{"method":"card","amount":1200,"reader":"r1"}],"note":"gift wrap"})",
                     cashier_token_, {"Accept: application/json"});
  ASSERT_EQ(json.status, 200) << json.body;
  auto doc = nlohmann::json::parse(json.body);
  EXPECT_TRUE(doc["error"].is_null());
  // The envelope has both members at all times in this exchange: data filled and error null for a
  // stored sale, the other way round for a refusal.
  const auto& data = doc["data"];
  EXPECT_EQ(data["total"], 1200);
  EXPECT_EQ(data["note"], "gift wrap");
  EXPECT_FALSE(data["receiptNo"].get<std::string>().empty());
  ASSERT_EQ(data["payments"].size(), 1u);
  // The leg is compared as a whole object, so any additional member, such as the reader, would
  // fail it.
  EXPECT_EQ(data["payments"][0],
            (nlohmann::json{{"method_id", "card"}, {"amount", 1200}, {"change_given", 0}, {"tip_amount", 0},
                            {"tip_recipient", "employee"}, {"trace_id", "txn-7"}}))
      << "reader fields are never written";

  Scan("COF");
  // The same media type with a parameter is not an exact match, so the caller gets the receipt's
  // markup. Anyone who wants JSON must send the header without additions.
  auto html = Tender("{}", cashier_token_, {"Accept: application/json; charset=utf-8"});
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.body.rfind("<div class=\"basket receipt-view\"", 0), 0u) << html.body;
}

TEST_F(TenderTest, ARaisedDiscountIsAuditedOnce) {
  Scan("COF");
  // The basket has no discount and the body asks for 200, so this is a raise. The coffee then
  // costs 1000, and the body without legs is paid with that much cash.
  ASSERT_EQ(Tender(R"({"discount":200})", manager_token_).status, 200);
  auto rows = AuditRows("sale_discount");
  ASSERT_EQ(rows.size(), 1u);
  auto details = nlohmann::json::parse(rows[0].DataJSON);
  // The audit keeps the old and the new discount, so a reader sees what changed and not just the
  // result.
  EXPECT_EQ(details, (nlohmann::json{{"from", 0}, {"to", 200}}));
  EXPECT_EQ(Legs(), (std::vector<StoredLeg>{{"cash", 1000, 0, ""}}));

  Scan("COF");
  ASSERT_EQ(Tender(R"({"discount":0})", manager_token_).status, 200);
  // The second tender names a discount equal to the basket's own 0. That is no change, so the
  // count stays at the one row of the first sale.
  EXPECT_EQ(AuditRows("sale_discount").size(), 1u) << "the basket's own discount writes none";
}

// A flat white of 3.10 with 0.20 off costs 2.90, which holds 0.48 of VAT
// (2.90 x 20/120 = 0.483): the sale stores it, its bands carry it and its
// receipt prints it.
TEST_F(TenderTest, ASaleDiscountLeavesEachBandTheTaxOfWhatWasPaid) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES "
                                   "('item-fw', 'FW', 'Flat white', 310)"));
  ASSERT_EQ(Post("/api/pos/scan", manager_token_, {{"code", "FW"}}).status, 200);
  // The request says which discount the screen was showing, here 0, along with the new one of 20.
  ASSERT_EQ(Post("/api/pos/discount", manager_token_, {{"discount", "20"}, {"from_discount", "0"}}).status, 200);
  auto paid = PostForm("/api/pos/tender", manager_token_, {{"method", "cash"}}, {"HX-Request: true"});
  ASSERT_EQ(paid.status, 200) << paid.body;
  auto row = fx_->db().QueryRow(ctx_, "SELECT id, receipt_no, total, tax_total FROM sales ORDER BY rowid DESC LIMIT 1");
  std::string id, receipt;
  int64_t total = 0, tax = 0;
  ASSERT_TRUE(row.Scan(id, receipt, total, tax));
  EXPECT_EQ(total, 290);
  EXPECT_EQ(tax, 48);
  // The band must agree with the sale: net 242 and tax 48 make the gross 290 that was paid. A band
  // that still held the full price would give 310.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sale_tax_bands WHERE sale_id = '" + id +
                  "' AND rate_bp = 2000 AND net = 242 AND tax = 48 AND gross = 290"),
            1);
  auto doc = papers::buildReceiptDoc(ctx_, deps_, receipt);
  ASSERT_TRUE(doc) << doc.error();
  // Rendered as plain text so that the printed figure itself can be searched for, not just the
  // number behind it.
  const std::string paper = print::RenderText(*doc);
  EXPECT_NE(paper.find("£0.48"), std::string::npos) << paper;
  EXPECT_EQ(paper.find("£0.49"), std::string::npos) << paper;
}

TEST_F(TenderTest, SaleStatusVoidNeedsTheRefundRight) {
  Scan("COF");
  auto sold = Tender("{}", cashier_token_, {"Accept: application/json"});
  ASSERT_EQ(sold.status, 200);
  const std::string sale = nlohmann::json::parse(sold.body)["data"]["saleId"];
  // Posts a status change as the given user, so that each case picks who asks and what for.
  auto status = [&](const std::string& token, const std::string& body) {
    return client_.Do("POST", URL("/api/pos/sale/status"), body,
                      {Cookie(token), "Content-Type: application/json"});
  };
  struct Case {
    std::string name;
    std::string token;
    std::string body;
    long code;
    std::string answer;
  };
  // The order matters. The refused attempts run while the sale is still completed, the manager's
  // PIN then voids it for the cashier, and the last case needs a voided sale to show that it
  // cannot be opened again.
  const std::vector<Case> cases = {
      {"not JSON", cashier_token_, "[", 400, "invalid payload"},
      {"no status", cashier_token_, R"({"saleId":")" + sale + R"("})", 400, "saleId and status required"},
      {"a cashier without a PIN", cashier_token_, R"({"saleId":")" + sale + R"(","status":"voided"})", 403,
       "Manager or admin required"},
      {"an unknown sale", manager_token_, R"({"saleId":"nope","status":"voided"})", 404, "Sale not found"},
      {"a manager's PIN approves the cashier's void", cashier_token_,
       R"({"saleId":")" + sale + R"(","status":"voided","override_pin":"2222","reason":"wrong basket"})", 204, ""},
      {"a voided sale stays voided", manager_token_, R"({"saleId":")" + sale + R"(","status":"open"})", 409,
       "This sale can't be changed that way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = status(c.token, c.body);
    EXPECT_EQ(res.status, c.code) << res.body;
    EXPECT_NE(res.body.find(c.answer), std::string::npos) << res.body;
  }
  // Read after the last case, so it shows that the PIN worked and also that the refused "open"
  // changed nothing.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT status FROM sales WHERE id = ?", sale).Get<std::string>().value_or(""),
            "voided");
}

// A void takes a sale out of the books and gives nothing back: a sale whose
// money a card or a payment plug-in holds is refused with the way to give it
// back (a refund), asks no plug-in and stays as it was stored; a cash sale
// is voided as before.
TEST_F(TenderTest, AVoidOfASaleACardPaidIsRefusedWithTheWayToRefundIt) {
  // All four events are scripted to succeed. If a void did ask for money back, the call would go
  // through and be recorded, so the empty lists at the end mean something.
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-v"})"});
  bus_->Subscribe("payment.gift.authorize", {.answer = R"({"transaction_ref":"gift-v"})"});
  bus_->Subscribe("payment.card.refund", {.answer = "{}"});
  bus_->Subscribe("payment.gift.refund", {.answer = "{}"});
  // A card terminal beside the till, which no plug-in answers for.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO payment_methods (id, name, type, is_active) VALUES "
                                   "('terminal', 'Terminal', 'card', 1)"));
  struct Case {
    std::string name;
    std::string payments;
    std::string after;  // the registry change after the sale, if any
    long code;
    std::string status;  // of the sale afterwards
    std::vector<StoredLeg> legs;
  };
  const std::string refused = l10n::T("en", "pos.error.void_paid_by_card").str();
  // The four refused cases have at least one leg that is not cash, whether a plug-in answered for
  // it, has been switched off since, or was never there. Cash of 1500 for 1200 gives 300 change
  // and can be voided, as the money is in the drawer.
  const std::vector<Case> cases = {
      {"a plug-in's card", R"([{"method":"card","amount":1200}])", "", 409, "completed", {{"card", 1200, 0, "txn-v"}}},
      {"cash and a plug-in's tender", R"([{"method":"cash","amount":500},{"method":"gift","amount":700}])", "", 409,
       "completed", {{"gift", 700, 0, "gift-v"}, {"cash", 500, 0, ""}}},
      {"a card terminal beside the till", R"([{"method":"terminal","amount":1200}])", "", 409, "completed",
       {{"terminal", 1200, 0, ""}}},
      {"a card whose plug-in is switched off since", R"([{"method":"card","amount":1200}])",
       "UPDATE plugins SET is_active = 0 WHERE id = 'acme-pay'", 409, "completed", {{"card", 1200, 0, "txn-v"}}},
      {"cash", R"([{"method":"cash","amount":1500}])", "", 204, "voided", {{"cash", 1500, 300, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have switched the card's plug-in off, and this sale needs it to charge.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET is_active = 1"));
    Scan("COF");
    // The confirmation is sent with every case for the sake of the terminal, which no plug-in
    // answers for and which would otherwise be held back with a question.
    auto sold = Tender(R"({"payments":)" + c.payments + R"(,"cardConfirmed":true})", cashier_token_,
                       {"Accept: application/json"});
    ASSERT_EQ(sold.status, 200) << sold.body;
    const std::string sale = nlohmann::json::parse(sold.body)["data"]["saleId"];
    if (!c.after.empty()) {
      // The change is made between sale and void, so what decides is how the sale was paid and not
      // what is installed now.
      ASSERT_TRUE(fx_->db().Exec(ctx_, c.after));
    }
    const size_t calls = bus_->Calls().size();
    auto res = client_.Do("POST", URL("/api/pos/sale/status"), R"({"saleId":")" + sale + R"(","status":"voided"})",
                          {Cookie(manager_token_), "Content-Type: application/json"});
    EXPECT_EQ(res.status, c.code) << res.body;
    if (c.code == 409) {
      EXPECT_EQ(res.body, refused + "\n");
    }
    EXPECT_EQ(bus_->Calls().size(), calls) << "no plug-in is asked to give anything back";
    EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT status FROM sales WHERE id = ?", sale).Get<std::string>().value_or(""),
              c.status);
    // Read by sale id, because the payments of earlier cases stay in the table.
    std::vector<StoredLeg> legs;
    auto rows = fx_->db().Query(ctx_, "SELECT method_id, amount, change_given, COALESCE(trace_id, '') FROM payments "
                                      "WHERE sale_id = ? ORDER BY rowid", sale);
    while (rows && rows->Next()) {
      StoredLeg l;
      ASSERT_TRUE(rows->Scan(l.method, l.amount, l.change, l.trace));
      legs.push_back(l);
    }
    EXPECT_EQ(legs, c.legs) << "the sale keeps its payments";
  }
  EXPECT_TRUE(Calls("payment.card.refund").empty());
  EXPECT_TRUE(Calls("payment.gift.refund").empty());
}

// A void is made only where its money can be put right. The main till voids
// no sale another till made (that till's drawer, shift and Z took its money;
// the main till refunds it instead), nor one another till is voiding; a till
// that follows a main till voids no sale a gift voucher paid for (the
// voucher lives on the main till); a till of its own gives the voucher its
// money back. Each refused void leaves the sale as it was.
TEST_F(TenderTest, AVoidIsMadeOnlyWhereItsMoneyCanBePutRight) {
  pos::postest::ScopedStoreVoucherLedger ledger;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO tills (id, name) VALUES ('till-r', 'Rear')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO vouchers (id, original_amount, balance, currency, purpose, status) "
                                   "VALUES ('GV-77', 2000, 2000, 'GBP', 'multi_purpose', 'active')"));
  // The stock location is looked up in the database, since a sale line stored directly has to name
  // one.
  const std::string location = *pos::ResolveStockLocationID(ctx_, fx_->db(), "");
  // Milk at 2.10, paid by legs.
  auto sell = [&](std::vector<pos::PaymentInput> legs) {
    // Stores the sale without the tender route, so a case can use any legs. Selling beyond stock
    // is allowed here, because the milk has no stock and the test is not about that.
    pos::SaleInput in{.CashierID = cashier_,
                      .TaxInclusive = true,
                      .Lines = {{.ItemID = "item-milk", .Name = "Milk", .Qty = 1,
                                 .UnitPrice = money::Money::FromMinor(210), .LocationID = location}},
                      .Payments = std::move(legs),
                      .ActorID = cashier_,
                      .AllowNegativeInventory = true};
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  };
  // One leg of 210 covers the milk exactly, once as cash and once from the voucher, so no change
  // is involved.
  const pos::PaymentInput cash{.MethodID = "cash", .Amount = money::Money::FromMinor(210)};
  const pos::PaymentInput by_voucher{.MethodID = "voucher", .Amount = money::Money::FromMinor(210),
                                     .VoucherID = "GV-77"};
  // The arrange step runs after the sale is stored and bends it into the case's situation, for it
  // gets the sale's id. The answer is matched as a part of the body.
  struct Case {
    std::string name;
    std::vector<pos::PaymentInput> legs;
    std::function<void(const std::string& sale)> arrange;
    long code;
    std::string answer;
    std::string status;    // of the sale afterwards
    int64_t voucher = 0;   // GV-77's balance afterwards
  };
  // The five cash cases leave GV-77 at 2000. The sixth pays 210 by voucher and its void is
  // refused, so 1790 remains. The last one takes another 210, down to 1580, and its void gives
  // that back, so 1790 again. The order of the cases is therefore part of the expected numbers.
  const std::vector<Case> cases = {
      {"another till's sale", {cash},
       [&](const std::string& sale) {
         ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sales SET till_id = 'till-r' WHERE id = ?", sale));
       },
       409, "This sale was made on \u2068Rear\u2069", "completed", 2000},
      {"a sale of a till that left the roster", {cash},
       [&](const std::string& sale) {
         ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO retired_tills (id, name, retired_at, why) VALUES ('till-gone', "
                                          "'Deli', '2027-01-01T10:00:00Z', 'revoked')"));
         ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sales SET till_id = 'till-gone' WHERE id = ?", sale));
       },
       409, "This sale was made on \u2068Deli\u2069", "completed", 2000},
      {"a sale of the main till a promoted till replaced, named by the sales copy", {cash},
       [&](const std::string& sale) {
         // The copy of the sale carries the old till's name, and neither of the till tables has
         // that till. So the name in the refusal has to come from the copy.
         ASSERT_TRUE(fx_->db().Exec(
             ctx_,
             "INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, origin_till_name, receipt_no, status, "
             "sale_type, tender_type, currency, subtotal, discount_total, tax_total, total, rounding, "
             "service_charge_amount, service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, "
             "local_date, received_at) SELECT id, 1, 'e', 'till-old-main', 'Front counter', receipt_no, status, "
             "sale_type, tender_type, currency, 0, 0, 0, 0, 0, 0, 0, 0, 0, created_at, local_date, created_at "
             "FROM sales WHERE id = ?",
             sale));
         ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sales SET till_id = 'till-old-main' WHERE id = ?", sale));
       },
       409, "This sale was made on \u2068Front counter\u2069", "completed", 2000},
      {"a sale of a till nothing here names", {cash},
       [&](const std::string& sale) {
         // No table has a name for this till, so the refusal falls back on a sentence without one.
         ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sales SET till_id = 'reg-default' WHERE id = ?", sale));
       },
       409, "This sale was made on another till, whose drawer", "completed", 2000},
      {"a sale another till is voiding", {cash},
       [&](const std::string& sale) {
         // Puts down another till's hold on this sale. The sale itself is the main till's own, so
         // the hold alone is what refuses the void.
         ASSERT_TRUE(sales::VoidHoldsRepo().Put(ctx_, fx_->db(), sale, "till-r", "2027-01-01T10:00:00Z"));
       },
       409, "Another till is voiding this sale right now", "completed", 2000},
      {"a voucher's sale on a till that follows a main till", {by_voucher},
       [&](const std::string&) {
         deps_.Settings = std::make_shared<settings::Store>(fx_->db());
         // A main till's address in the settings is what makes this till a follower; the voucher's
         // balance must then not be changed here.
         ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://127.0.0.1:1"));
       },
       409, "Refund it instead", "completed", 1790},
      {"a voucher's sale on a till of its own", {by_voucher}, nullptr, 204, "", "voided", 1790},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the address set by the case before, so the last case runs on a till of its own
    // again.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'sync.primary_url'"));
    const std::string sale = sell(c.legs);
    if (c.arrange) c.arrange(sale);
    auto res = client_.Do("POST", URL("/api/pos/sale/status"), R"({"saleId":")" + sale + R"(","status":"voided"})",
                          {Cookie(manager_token_), "Content-Type: application/json"});
    EXPECT_EQ(res.status, c.code) << res.body;
    EXPECT_NE(res.body.find(c.answer), std::string::npos) << res.body;
    EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT status FROM sales WHERE id = ?", sale).Get<std::string>().value_or(""),
              c.status);
    // Checked after refused voids too, so a void that was refused but had already credited the
    // voucher would be found.
    EXPECT_EQ(Count("SELECT balance FROM vouchers WHERE id = 'GV-77'"), c.voucher);
  }
}

// A sale refunded in full, then voided, would leave the drawer expected to
// hold its money less twice over: once refunded, it is not voided.
TEST_F(TenderTest, ASaleWithARefundIsNotVoided) {
  Scan("COF");
  auto sold = Tender("{}", cashier_token_, {"Accept: application/json"});
  ASSERT_EQ(sold.status, 200);
  const std::string sale = nlohmann::json::parse(sold.body)["data"]["saleId"];
  // The return is built from the stored line and not from fixed numbers, so it gives back exactly
  // what was sold, at the same price and tax rate.
  auto detail = sales::SaleDetailRepo().GetSaleDetailByID(ctx_, fx_->db(), sale);
  ASSERT_TRUE(detail && *detail);
  const auto& l = (*detail)->Lines.front();
  // A refund is a sale of type "return" that names the sale it belongs to. That link is what the
  // void has to find.
  pos::SaleInput back{.SaleType = "return", .CashierID = cashier_,
                      .Lines = {{.ItemID = l.ItemID, .VariantID = l.VariantID, .Name = l.Name, .Qty = l.Qty,
                                 .UnitPrice = money::Money::FromMinor(l.UnitPrice), .TaxRateBasisPoints = l.TaxRateBP,
                                 .LocationID = *pos::ResolveStockLocationID(ctx_, fx_->db(), "")}},
                      .OriginalSaleID = sale, .ActorID = cashier_, .AllowNegativeInventory = true};
  // The whole total is paid back in cash, so nothing of the sale is left that a void could take
  // out.
  back.Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor((*detail)->Total)}};
  ASSERT_TRUE(pos::CompleteSale(ctx_, fx_->db(), back));
  auto res = client_.Do("POST", URL("/api/pos/sale/status"), R"({"saleId":")" + sale + R"(","status":"voided"})",
                        {Cookie(manager_token_), "Content-Type: application/json"});
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.body, "This sale has refunds, so it can't be voided. Refund what is left instead.\n");
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT status FROM sales WHERE id = ?", sale).Get<std::string>().value_or(""),
            "completed");
}

}  // namespace
}  // namespace cv::pages::tender

namespace cv::pages::tender {
namespace {

// Two requests run at once here: the tender waits in the plug-in while the basket is cleared
// behind its back. The charge arrives after the reset, so the reset could not refund it, and the
// tender has to do so itself.
TEST_F(TenderTest, AResetWhileTheCardIsBeingTakenGivesItBackOnce) {
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-9"})", .hold = true});
  bus_->Subscribe("payment.card.refund", {.answer = "{}"});
  Scan("COF");
  http::testing::CurlResult res;
  std::thread tender([&] {
    http::testing::CurlClient own;
    // The second thread uses a client of its own, since client_ is busy with the other requests at
    // the same time.
    res = own.Do("POST", URL("/api/pos/tender"), R"({"payments":[{"method":"card","amount":1200}]})",
                 {Cookie(cashier_token_), "Content-Type: application/json"});
  });
  // Returns once the card is being asked. Without it the requests below might run before the
  // tender has started, and the second one would be an ordinary sale.
  bus_->WaitHeld();
  auto second = Tender("{}", cashier_token_);
  EXPECT_EQ(second.status, 409) << "one tender of a basket at a time";
  EXPECT_NE(second.body.find("tender_in_flight"), std::string::npos) << second.body;
  deps_.Engine->ResetBecause("the basket was cleared");
  bus_->Release();
  // The join comes before res is read, because the other thread writes it.
  tender.join();
  EXPECT_EQ(res.status, 200) << res.body;
  // One refund and not two: the reset and the returning tender must not both give the same capture
  // back.
  EXPECT_EQ(Calls("payment.card.refund").size(), 1u) << "the capture the abandon never saw is given back once";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_TRUE(deps_.Engine->Lines().empty());
}

// The sale cleared or put on hold from another screen while its card is
// being asked: the paying screen hears what became of the card, given back,
// never charged, or open and listed for a manager.
TEST_F(TenderTest, AnAbandonedTenderSaysWhatBecameOfItsCard) {
  const std::string given_back = "Its card payment was given back to the customer";
  const std::string nothing = "Nothing was charged";
  const std::string may_stand = "A card payment for this sale may still stand";
  // The card's script says how the held charge ends, and path is what the other screen does
  // meanwhile. The sentence and the number of refunds both follow from the script, not from the
  // path.
  struct Case {
    std::string name;
    Script card;
    std::string path;  // the other screen's request
    std::string token;
    std::string said;
    size_t refunds;
  };
  // A charge that succeeds is refunded once. A decline took nothing, so there is nothing to
  // refund. When the answer is lost nobody knows, so no refund is sent and the text says that the
  // payment may still stand.
  const std::vector<Case> cases = {
      {"the new-sale button while the card is charged", {.answer = "{}", .hold = true}, "/api/pos/reset",
       manager_token_, given_back, 1},
      {"a hold while the card is charged", {.answer = "{}", .hold = true}, "/api/pos/hold", cashier_token_,
       given_back, 1},
      {"a hold while the card is declined", {.refusal = declineRefusal("card_declined"), .hold = true},
       "/api/pos/hold", cashier_token_, nothing, 0},
      {"the new-sale button while the card's answer is lost", {.answer = "{}", .hold = true, .answer_lost = true},
       "/api/pos/reset", manager_token_, may_stand, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus for each case, so the refunds counted at the end are this case's own.
    auto bus = std::make_shared<ScriptedBus>();
    sale_services_.PaymentBus = bus;
    bus->Subscribe("payment.card.authorize", c.card);
    bus->Subscribe("payment.card.refund", {.answer = "{}"});
    Scan("COF");
    http::testing::CurlResult paying;
    std::thread tender([&] {
      http::testing::CurlClient own;
      paying = own.Do("POST", URL("/api/pos/tender"), R"({"payments":[{"method":"card","amount":1200}]})",
                      {Cookie(cashier_token_), "Content-Type: application/json", "Accept: application/json"});
    });
    bus->WaitHeld();
    // Sent while the charge is held open, and it must succeed at once: the other screen does not
    // wait for the card.
    auto other = Post(c.path, c.token, {});
    EXPECT_EQ(other.status, 200) << other.body.substr(0, 400);
    bus->Release();
    tender.join();
    EXPECT_EQ(paying.status, 409) << paying.body;
    auto j = nlohmann::json::parse(paying.body, nullptr, false);
    EXPECT_EQ(j["error"]["code"], "tender_abandoned") << paying.body;
    EXPECT_NE(j["error"]["message"].get<std::string>().find(c.said), std::string::npos) << paying.body;
    size_t refunds = 0;
    for (const auto& call : bus->Calls()) refunds += call.event == "payment.card.refund";
    EXPECT_EQ(refunds, c.refunds);
    // The two hold cases leave a held sale behind, which the next case should not find.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM held_sales"));
  }
}

TEST_F(TenderTest, AStoredSaleGivesItsTableBack) {
  auto table = tables::TablesRepo().CreateTable(ctx_, fx_->db(), "T4", "Hall", 4, "rect", 100, 100);
  ASSERT_TRUE(table) << table.error().message();
  Scan("COF");
  ASSERT_EQ(Post("/api/pos/table", cashier_token_, {{"table_id", *table}}).status, 200);
  // The claim is the row that keeps the table taken; the rest of the test follows this one row.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM table_claims"), 1);

  // A refused tender keeps the table; a stored sale gives it back.
  EXPECT_EQ(Tender(R"({"payments":[{"method":"cash","amount":1}]})", cashier_token_).status, 200);
  // The cash of 1 does not cover the sale, so the guests are still sitting there unpaid and the
  // claim has to stay.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims"), 1);
  EXPECT_EQ(Tender("{}", cashier_token_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims"), 0);
  // The claim is gone, but the sale still says at which table it was made.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT table_id FROM sales").Get<std::string>().value_or(""), *table);
}

TEST_F(TenderTest, AStoredSaleTellsThePaymentPlugins) {
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-5"})"});
  // This event is separate from the authorisation: it goes out after the sale is stored, which is
  // why it can name the sale's id. Subscribing makes the bus record it.
  bus_->Subscribe("payment.card.requested", {});
  Scan("COF");
  auto res = Tender(R"({"payments":[{"method":"cash","amount":200},{"method":"card","amount":1000,"reference":"t4"}]})",
                    cashier_token_, {"Accept: application/json"});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string sale = nlohmann::json::parse(res.body)["data"]["saleId"];
  auto events = Calls("payment.card.requested");
  ASSERT_EQ(events.size(), 1u) << "cash has no plug-in to tell";
  auto payload = nlohmann::json::parse(events[0].payload);
  EXPECT_EQ(payload["sale_id"], sale);
  EXPECT_EQ(payload["amount"], 1000);
  EXPECT_EQ(payload["reference"], "t4");
  EXPECT_EQ(payload["plugin_id"], "acme-pay");
  // The reference from the authorisation and the id it was asked under both come back in the
  // event, so the plug-in can match the stored sale to its own charge.
  EXPECT_EQ(payload["transaction_ref"], "txn-5");
  EXPECT_EQ(payload["authorize_request_id"], Calls("payment.card.authorize").back().id);
}


// Goods short of stock: the refusal names each with its level and offers the
// way on, before any card is charged.
TEST_F(TenderTest, ShortStockNamesEachItemAndTheWayOn) {
  // The shop's own setting is switched off, as with it on the goods would simply be sold below
  // zero.
  deps_.State.AllowNegativeInventory = false;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO inventory (id, item_id, location_id, quantity) "
                                   "VALUES ('inv-milk', 'item-milk', 'loc_main', 1)"));
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-s"})"});
  Scan("COF");  // never stocked
  Scan("MILK");
  Scan("MILK");  // 2 of the 1 on hand
  const auto before = deps_.Engine->Lines();
  // Sends the pay button's form for a card, with amount 0 for what is due; extra adds the field by
  // which the screen asks to sell anyway.
  auto form = [&](const std::string& token, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields{{"method", "card"}, {"amount", "0"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return PostForm("/api/pos/tender", token, fields, {"HX-Request: true"});
  };

  // A cashier may not sell beyond stock, even asking to: told who may.
  for (const auto& extra : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"allow_negative_inventory", "1"}}}) {
    auto res = form(cashier_token_, extra);
    EXPECT_EQ(res.status, 200) << res.body;
    // Cuts the panel out of the page, so that the names and levels are found there and not in the
    // basket lines, which hold the same names.
    const std::string panel = Between(res.body, R"(data-testid="stock-short")", "</ul>");
    EXPECT_NE(panel.find("Not enough stock to complete this sale"), std::string::npos) << res.body;
    EXPECT_NE(panel.find("Coffee beans</bdi> <span class=\"stock-short-level\">in stock: 0, in this sale: 1"),
              std::string::npos) << panel;
    EXPECT_NE(panel.find("Milk</bdi> <span class=\"stock-short-level\">in stock: 1, in this sale: 2"),
              std::string::npos) << panel;
    EXPECT_EQ(res.body.find("stock-sell-anyway"), std::string::npos);
    // The people named are those who have the right to sell beyond stock, so the cashier knows
    // whom to fetch. No button is offered, since this user's press would be refused.
    EXPECT_NE(res.body.find("Selling beyond stock needs someone who may: ask ada, max."), std::string::npos) << res.body;
  }
  EXPECT_TRUE(Calls("payment.card.authorize").empty()) << "no card is charged for a sale that is refused";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(deps_.Engine->Lines(), before);

  // A caller of the JSON API hears the same, as data.
  auto json = Tender(R"({"payments":[{"method":"card","amount":0}]})", cashier_token_, {"Accept: application/json"});
  EXPECT_EQ(json.status, 409) << json.body;
  auto doc = nlohmann::json::parse(json.body, nullptr, false);
  EXPECT_TRUE(doc["data"].is_null());
  EXPECT_EQ(doc["error"]["code"], "insufficient_stock");
  // Numbers and not sentences: coffee was never stocked and counts as 0, milk has 1 of the 2
  // wanted. The same panel content reaches a program in this form.
  EXPECT_EQ(doc["error"]["items"],
            nlohmann::json::parse(R"([{"name":"Coffee beans","itemId":"item-cof","variantId":"","inStock":0.0,"inSale":1.0},
                                      {"name":"Milk","itemId":"item-milk","variantId":"","inStock":1.0,"inSale":2.0}])"));
  EXPECT_EQ(doc["error"]["maySellAnyway"], false);
  EXPECT_EQ(doc["error"]["whoCan"], (nlohmann::json{"ada", "max"}));

  // A manager is offered to sell anyway, and doing so sells.
  auto offered = form(manager_token_);
  EXPECT_EQ(offered.status, 200);
  // For someone with the right, the panel has a button that repeats the tender from the pay dialog
  // with one more field set.
  EXPECT_NE(offered.body.find(R"(data-tender-again="allowNegativeInventory")"), std::string::npos) << offered.body;
  EXPECT_EQ(offered.body.find("stock-short-ask"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  auto sold = form(manager_token_, {{"allow_negative_inventory", "1"}});
  ASSERT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(sold.body.rfind(R"(<div class="basket receipt-view")", 0), 0u) << sold.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);
  // One milk on hand less two sold gives -1: selling anyway books the full quantity and does not
  // stop at 0.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT quantity FROM inventory WHERE item_id = 'item-milk'").Get<double>().value_or(0),
            -1);
}

// The card asked again finds the goods gone meanwhile (another till sold the
// last one): refused before the card is asked, the sale still waiting on
// it. "Sell anyway" asks that same tender again beyond stock, under the
// card's own key, for the pay dialog holds nothing of it to repeat; a cashier
// is told who may, and asking anyway sells nothing.
TEST_F(TenderTest, SellingAnywayAfterTheCardIsAskedAgainAsksTheSameTender) {
  deps_.State.AllowNegativeInventory = false;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO inventory (id, item_id, location_id, quantity) "
                                   "VALUES ('inv-milk', 'item-milk', 'loc_main', 1)"));
  auto bus = std::make_shared<ScriptedBus>();
  bus->Idempotent(fx_->dir() + "/books-sell-anyway.jsonl");
  sale_services_.PaymentBus = bus;
  // The first charge is booked but its answer is lost, so the basket is held on a card that has
  // already paid.
  bus->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-{charge}"})", .answer_lost = true});
  bus->Subscribe("payment.card.refund");
  Scan("MILK");
  // The card's 150 less its tip of 20 pays 130 of the sale, and cash covers the rest: for milk at
  // 210 that is 80.
  const int64_t cash = deps_.Engine->Basket().Total.Minor() - 130;  // the card's 1.50 holds its tip
  auto first = Tender(fmt::format(R"({{"payments":[{{"method":"card","amount":150,"tip":20}},{{"method":"cash","amount":{}}}]}})", cash),
                      manager_token_, {"Accept: application/json"});
  ASSERT_EQ(first.status, 409) << first.body;
  ASSERT_TRUE(deps_.Engine->Basket().HeldPayment);
  // Taken away after the first press, which passed the stock check with one milk on hand.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE inventory SET quantity = 0 WHERE item_id = 'item-milk'"));
  bus->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-{charge}"})"});
  // Collects the ids of the card calls sent so far; their number shows whether a press got as far
  // as the card, and their values whether it reused the key.
  auto authorizes = [&] {
    std::vector<std::string> keys;
    for (const auto& call : bus->Calls()) {
      if (call.event == "payment.card.authorize") keys.push_back(call.id);
    }
    return keys;
  };

  auto cashier = PostForm("/api/pos/tender", cashier_token_, {{"again", "1"}}, {"HX-Request: true"});
  EXPECT_NE(cashier.body.find("Selling beyond stock needs someone who may"), std::string::npos) << cashier.body;
  EXPECT_EQ(cashier.body.find("stock-sell-anyway"), std::string::npos);
  // The cashier sends the field that the screen does not offer. The right is checked on the
  // server, so the answer is the same refusal.
  auto pushed = PostForm("/api/pos/tender", cashier_token_, {{"again", "1"}, {"allow_negative_inventory", "1"}},
                         {"HX-Request: true"});
  EXPECT_NE(pushed.body.find(R"(data-testid="stock-short")"), std::string::npos) << pushed.body;

  auto refused = PostForm("/api/pos/tender", manager_token_, {{"again", "1"}}, {"HX-Request: true"});
  ASSERT_EQ(refused.status, 200) << refused.body;
  const std::string panel = Between(refused.body, R"(data-testid="stock-short")", "</div>");
  // The button sends "again" together with the permission to go below stock. The legs are not in
  // it, because they are kept with the held tender.
  EXPECT_NE(panel.find(R"(hx-vals="{&#34;again&#34;:&#34;1&#34;,&#34;allow_negative_inventory&#34;:&#34;1&#34;}")"), std::string::npos) << panel;
  EXPECT_EQ(panel.find("data-tender-again"), std::string::npos) << "nothing in the pay dialog to repeat";
  EXPECT_NE(refused.body.find(R"(data-testid="payment-held")"), std::string::npos) << "still waiting on the card";
  // Three presses refused so far, and the one call is that of the first tender: stock is checked
  // before the card is asked.
  EXPECT_EQ(authorizes().size(), 1u) << "refused before the card is asked";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);

  auto sold = PostForm("/api/pos/tender", manager_token_, {{"again", "1"}, {"allow_negative_inventory", "1"}},
                       {"HX-Request: true"});
  ASSERT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(sold.body.rfind(R"(<div class="basket receipt-view")", 0), 0u) << sold.body.substr(0, 600);
  const auto keys = authorizes();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]) << "asked again under its key";
  EXPECT_EQ(bus->Charged("payment.card.authorize").size(), 1u) << "the customer is charged once";
  // The stored legs are those of the first press, with the reference of its one charge, although
  // the last request named neither legs nor amounts.
  EXPECT_EQ(Legs(), (std::vector<StoredLeg>{{"card", 150, 0, "txn-1"}, {"cash", cash, 0, ""}}));
  EXPECT_EQ(Count("SELECT tip_amount FROM payments WHERE method_id = 'card'"), 20);
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT quantity FROM inventory WHERE item_id = 'item-milk'").Get<double>().value_or(0),
            -1);
  EXPECT_TRUE(deps_.Engine->TenderLock().empty());
}

// A card leg that no reader and no payment plug-in answers for is stored only
// once the cashier says the customer paid on the terminal.
TEST_F(TenderTest, AnUnansweredCardLegWaitsForTheCashiersWord) {
  // No script is set for the authorize event, so the card plug-in is installed but does not
  // answer, and the till cannot know whether the terminal took the money.
  Scan("COF");
  const auto before = deps_.Engine->Lines();
  struct Case {
    std::string name;
    std::string json;  // empty: the pay button's form
    int64_t amount;    // the card legs' amount the screen asks about
  };
  // The amount asked about is that of the card alone: 1200 for the pay button, but 700 of the
  // split sale, whose other 500 are cash.
  const std::vector<Case> cases = {
      {"the pay button", "", 1200},
      {"a split leg", R"({"payments":[{"method":"cash","amount":500},{"method":"card","amount":700}]})", 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = c.json.empty() ? PostForm("/api/pos/tender", cashier_token_, {{"method", "card"}, {"amount", "0"}},
                                           {"HX-Request: true"})
                                : Tender(c.json, cashier_token_);
    EXPECT_EQ(asked.status, 409) << asked.body;
    EXPECT_EQ(asked.Header("HX-Reswap"), "none") << "the screen keeps what it shows";
    // The screen learns of the question through this header, which names the method and the amount
    // to show. The body says the same to a caller that reads JSON.
    EXPECT_EQ(nlohmann::json::parse(asked.Header("HX-Trigger"), nullptr, false),
              (nlohmann::json{{"card-confirm-needed", {{"method", "card"}, {"amount", c.amount}}}}));
    auto doc = nlohmann::json::parse(asked.body, nullptr, false);
    EXPECT_EQ(doc["error"]["code"], "card_unconfirmed");
    EXPECT_EQ(doc["error"]["message"], "Has the customer paid on the card terminal?");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(deps_.Engine->Lines(), before) << "the basket stays as it was";
    // Asking ends the tender. The confirmed one is a new request, and it would be refused if this
    // one were still open.
    EXPECT_FALSE(deps_.Engine->TenderInFlight());
  }
  EXPECT_TRUE(bus_->Calls().empty());

  // Confirmed, each stores its sale with the legs asked for, the card before the cash.
  auto form = PostForm("/api/pos/tender", cashier_token_, {{"method", "card"}, {"amount", "0"}, {"card_confirmed", "1"}},
                       {"HX-Request: true"});
  ASSERT_EQ(form.status, 200) << form.body;
  Scan("COF");
  auto split = Tender(R"({"payments":[{"method":"cash","amount":500},{"method":"card","amount":700}],"cardConfirmed":true})",
                      cashier_token_);
  ASSERT_EQ(split.status, 200) << split.body;
  // The trace is empty because no plug-in gave a reference. The list covers both sales, the first
  // with one card leg and the second with card before cash.
  EXPECT_EQ(Legs(), (std::vector<StoredLeg>{{"card", 1200, 0, ""}, {"card", 700, 0, ""}, {"cash", 500, 0, ""}}));

  // With the plug-in answering, nothing is asked.
  bus_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-c"})"});
  Scan("COF");
  // The same form as the first case, without a confirmation: the plug-in's answer takes the place
  // of the cashier's word.
  auto answered = PostForm("/api/pos/tender", cashier_token_, {{"method", "card"}, {"amount", "0"}}, {"HX-Request: true"});
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 3);
}

// The plug-in that gives tax rates has failed: no line can be taxed.
struct brokenTaxPlugin final : pos::TaxRateAsker {
  // Answers that the rate could not be found out, which differs from a rate of 0: the sale must be
  // refused and not stored untaxed.
  pos::TaxRateAnswer AskTaxRateBP(const pos::BasketLine&, std::string_view) override { return {.Broken = true}; }
};

// A JSON caller never reads a refused tender as a stored one.
TEST_F(TenderTest, AJSONCallerGetsAnErrorStatusForEveryRefusal) {
  struct Case {
    std::string name;
    std::string code;  // the basket's line
    std::function<void()> arrange;
    std::string body;
    long status;
    std::string error;
  };
  // The full disk and the unreadable body come last. Nothing frees the disk in between, which does
  // not matter to the last case, as its body is refused before anything is written.
  const std::vector<Case> cases = {
      {"short payment", "COF", [] {}, R"({"payments":[{"method":"cash","amount":1199}]})", 400, "payment_insufficient"},
      {"an age check", "WINE", [] {}, "{}", 409, "age_check_required"},
      {"a missing tax rate", "COF", [&] { deps_.Engine->SetTaxRateAsker(std::make_shared<brokenTaxPlugin>()); }, "{}",
       409, "tax_unavailable"},
      {"a full disk", "COF", [&] { FillTheDiskFor("sales"); }, "{}", 507, "storage_full"},
      {"a body that is not JSON", "COF", [] {}, "{", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deps_.Engine->ResetBecause("the next case");
    // Puts the ordinary tax source back before the scan, so that the broken one of the third case
    // does not reach the cases after it.
    deps_.Engine->SetTaxRateAsker(pos::NoPluginTaxRateAsker());
    Scan(c.code);
    // Runs after the scan, so the line is already in the basket when the tax source breaks or the
    // disk fills, and the tender is what meets the trouble.
    c.arrange();
    auto res = Tender(c.body, cashier_token_, {"Accept: application/json"});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("Content-Type").rfind("application/json", 0), 0u) << res.Header("Content-Type");
    auto doc = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_TRUE(doc["data"].is_null()) << res.body;
    EXPECT_EQ(doc["error"]["code"], c.error) << res.body;
    EXPECT_FALSE(doc["error"]["message"].get<std::string>().empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);

    // The sale screen's answer to the same tender stays the basket; a full
    // disk is said in the pay dialog, as plain text, with the basket kept.
    auto html = Tender(c.body, cashier_token_);
    if (c.error == "storage_full") {
      EXPECT_EQ(html.status, 507) << html.body;
      EXPECT_EQ(html.Header("Content-Type").rfind("text/plain", 0), 0u) << html.Header("Content-Type");
      EXPECT_NE(html.body.find("its storage isn't working right now"), std::string::npos) << html.body;
      EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
    } else if (c.error != "bad_request") {
      EXPECT_EQ(html.status, 200) << html.body;
      EXPECT_NE(html.body.find(R"(data-testid="basket-toast")"), std::string::npos) << html.body;
    }
  }
}
}  // namespace
}  // namespace cv::pages::tender
