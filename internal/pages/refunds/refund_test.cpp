// The refund routes on the real server over a real database, with a
// scripted payment plug-in owning "card": what a refund pays out and
// records, every refusal leaving nothing paid and nothing written, the
// per-leg split, money paid out but not recorded, and two refunds at once.
#include "internal/pos/decline_refusal_testing.h"
#include "internal/pages/refunds/refund.h"
#include "internal/l10n/translate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "internal/db/commit_count.h"
#include "internal/db/statement_log.h"
#include "internal/dbtest/each_write_failed.h"
#include "internal/dbtest/query_plans.h"
#include "internal/dbtest/log_capture.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/checkout/main_till_link.h"
#include "internal/pages/refund_hold.h"
#include "internal/pages/refunds/invoices.h"
#include "internal/pages/refunds/journal.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/signing/scripted_signer_test.h"
#include "internal/paths/paths.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/void_sale.h"
#include "internal/sales/void_holds_repo.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/pos/totals.h"
#include "internal/pos/unfinished_holds.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/render/shell.h"
#include "internal/sales/order_status_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/eventually.h"

namespace cv::pages::refunds {
namespace {

using payments::testing::InstallPaymentPlugin;
using payments::testing::ScriptedBus;
using pos::postest::declineRefusal;
using testing::Fields;
using testing::ScriptedSigner;

class RefundTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.State.Currency = "GBP";
    sale_services_.PaymentBus = bus_;
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO items (id, sku, name, base_price) VALUES ('item-cof', 'COF', "
                               "'Coffee beans', 1200), ('item-milk', 'MILK', 'Milk', 210)"));
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerRefund(router_, deps_, devices_, sale_services_);
    registerInvoices(router_, deps_);
    registerJournal(router_, deps_, sale_services_);
    Serve();
  }

  // A completed sale of 2 coffee beans at 12.00 and 1 milk at 2.10, prices
  // with 20% tax inside, paid by the legs given (26.10 in all).
  std::string Sell(std::vector<pos::PaymentInput> legs) {
    auto location = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
    EXPECT_TRUE(location);
    pos::SaleInput in;
    in.ActorID = cashier_;
    in.CashierID = cashier_;
    in.Currency = "GBP";
    in.TaxInclusive = true;
    in.AllowNegativeInventory = true;
    for (auto [item, name, price, qty] : {std::tuple{"item-cof", "Coffee beans", 1200, 2.0},
                                          std::tuple{"item-milk", "Milk", 210, 1.0}}) {
      pos::SaleLineInput l;
      l.ItemID = item;
      l.Name = name;
      l.SKU = item;
      l.Qty = qty;
      l.UnitPrice = money::Money::FromMinor(price);
      l.TaxRateBasisPoints = 2000;
      l.LocationID = *location;
      in.Lines.push_back(l);
    }
    in.Payments = std::move(legs);
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    EXPECT_TRUE(id) << id.error().message();
    return Text("SELECT receipt_no FROM sales WHERE id = ?", *id);
  }
  static pos::PaymentInput Leg(std::string method, int64_t amount, std::string trace = "") {
    return {.MethodID = std::move(method), .Amount = money::Money::FromMinor(amount), .Currency = "GBP",
            .TraceID = std::move(trace)};
  }
  std::string SellCash() { return Sell({Leg("cash", 2610)}); }
  // A completed sale of these lines at the till's location, prices with the
  // tax inside, less a discount, paid in cash when it comes to anything;
  // answers its receipt number.
  std::string SellLines(std::vector<pos::SaleLineInput> lines, int64_t discount = 0) {
    auto location = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
    EXPECT_TRUE(location);
    pos::SaleInput in;
    in.ActorID = in.CashierID = cashier_;
    in.TaxInclusive = true;
    in.AllowNegativeInventory = true;
    in.Discount = money::Money::FromMinor(discount);
    for (auto& l : lines) l.LocationID = location.value_or("");
    in.Lines = std::move(lines);
    auto priced = pos::PriceSale(in);
    EXPECT_TRUE(priced);
    if (priced && priced->Total.IsPositive()) in.Payments = {Leg("cash", priced->Total.Minor())};
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    EXPECT_TRUE(id) << id.error();
    return Text("SELECT receipt_no FROM sales WHERE id = ?", id.value_or(""));
  }

  http::testing::CurlResult Refund(const std::string& receipt, Fields fields, const std::string& token = "") {
    fields.emplace_back("receipt", receipt);
    return PostForm("/api/refund", token.empty() ? manager_token_ : token, fields, {"HX-Request: true"});
  }
  // The same on a connection of its own, for requests sent at once.
  http::testing::CurlResult RefundApart(const std::string& receipt, Fields fields) {
    fields.emplace_back("receipt", receipt);
    http::Values form;
    for (const auto& [k, v] : fields) form.Add(k, v);
    http::testing::CurlClient client;
    return client.Do("POST", URL("/api/refund"), form.Encode(),
                     {Cookie(manager_token_), "Content-Type: application/x-www-form-urlencoded", "HX-Request: true"});
  }
  // The return's own "refund" row (the sale writer writes one under the sale's id).
  std::optional<audit::AuditEntry> RefundAudit(const std::string& return_receipt) {
    for (auto& row : AuditRows("refund")) {
      if (row.EntityID == return_receipt) return row;
    }
    return std::nullopt;
  }
  template <class... A>
  std::string Text(std::string_view sql, const A&... args) {
    std::optional<std::string> v;
    auto st = fx_->db().QueryRow(ctx_, sql, args...).Scan(v);
    return st ? v.value_or("(null)") : "(no row)";
  }
  int64_t Count(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  int64_t Returns() { return Count("SELECT COUNT(*) FROM sales WHERE sale_type = 'return'"); }
  // A manager's word that no open refund was paid back: each is settled as
  // not charged and gives its hold up, as the payments needing attention do.
  void SettleOpenRefunds() {
    auto rows = fx_->db().Query(ctx_, "SELECT idempotency_key FROM payment_attempts WHERE kind = 'refund' AND state "
                                      "IN ('pending', 'unknown')");
    ASSERT_TRUE(rows);
    std::vector<std::string> keys;
    while (rows->Next()) {
      std::string key;
      ASSERT_TRUE(rows->Scan(key));
      keys.push_back(std::move(key));
    }
    payments::PaymentAttemptRepo repo;
    for (const auto& key : keys) {
      ASSERT_TRUE(repo.Mark(ctx_, fx_->db(), key, payments::kAttemptResolvedNotCharged, {.Reason = "manager_override"}));
      auto a = repo.Get(ctx_, fx_->db(), key);
      ASSERT_TRUE(a && *a);
      checkout::MainTillLink(deps_).ReleaseRefund(ctx_, pos::RefundHoldOf(**a));
    }
  }
  std::vector<ScriptedBus::Call> RefundCalls() {
    std::vector<ScriptedBus::Call> out;
    for (auto& c : bus_->Calls()) {
      if (c.event == "payment.card.refund") out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
};

TEST_F(RefundTest, ACashRefundIsRecordedAsALinkedReturnAndLandsOnItsPage) {
  const std::string receipt = SellCash();
  auto res = Refund(receipt, {{"qty_0", "1"}, {"method", ""}, {"offline", "yes"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string ret = Text("SELECT receipt_no FROM sales WHERE sale_type = 'return'");
  EXPECT_EQ(res.Header("HX-Redirect"), "/journal/" + ret);
  EXPECT_TRUE(RefundCalls().empty()) << "cash goes back from the drawer";
  EXPECT_EQ(Text("SELECT o.receipt_no FROM sale_links l JOIN sales o ON o.id = l.original_sale_id"), receipt);
  EXPECT_EQ(Text("SELECT method_id || ' ' || amount FROM payments p JOIN sales s ON s.id = p.sale_id "
                 "WHERE s.sale_type = 'return'"),
            "cash 1200");
  EXPECT_EQ(Text("SELECT o.name_snapshot FROM sale_lines r JOIN sale_lines o ON o.id = r.refund_of_line_id"),
            "Coffee beans");
  EXPECT_EQ(Text("SELECT note FROM sales WHERE sale_type = 'return'"), "refund of " + receipt);
  auto audit = RefundAudit(ret);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->ActorID, manager_);
  EXPECT_EQ(nlohmann::json::parse(audit->DataJSON),
            nlohmann::json({{"original", receipt}, {"amount", 1200}, {"method", "cash"}, {"page_offline", true}}));

  // The second coffee and the milk; the first is gone from what is left.
  auto over = Refund(receipt, {{"qty_0", "2"}});
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.body, "line \"Coffee beans\": only 1 left to refund\n");
  ASSERT_EQ(Refund(receipt, {{"qty_0", "1"}, {"qty_1", "1"}}).status, 200);
  EXPECT_EQ(Returns(), 2);
  EXPECT_EQ(Refund(receipt, {{"qty_1", "1"}}).status, 409);
}

// The stock records of a return are written together: a return of two lines
// reaches the disk as often as a return of one.
TEST_F(RefundTest, AReturnsStockRecordsAreOneWrite) {
  eventbus::EventBus bus(deps_.Db);
  sale_services_.PaymentBus = eventbus::PaymentBusOver(bus);
  auto commitsOf = [&](const Fields& lines) {
    const std::string receipt = SellCash();
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    const uint64_t before = db::CommitsSoFar();
    Fields f = lines;
    f.emplace_back("method", "");
    auto res = Refund(receipt, f);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    return db::CommitsSoFar() - before;
  };
  commitsOf({{"qty_1", "1"}});  // the first return also starts the return numbers
  const uint64_t one = commitsOf({{"qty_0", "1"}});
  const uint64_t two = commitsOf({{"qty_0", "2"}, {"qty_1", "1"}});
  EXPECT_EQ(two, one);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'event_published' AND data_json LIKE '%stock.adjusted%'"),
            4);
}

// A cash refund reaches the disk twice: its hold, before any money goes out,
// then its return with all that is written of it (its stock records and its
// receipt-numbered audit row) in the return's own transaction.
TEST_F(RefundTest, ACashRefundReachesTheDiskTwice) {
  eventbus::EventBus bus(deps_.Db);
  sale_services_.PaymentBus = eventbus::PaymentBusOver(bus);
  ASSERT_EQ(Refund(SellCash(), {{"qty_1", "1"}}).status, 200);  // the first return also starts the return numbers
  const std::string receipt = SellCash();
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  const uint64_t before = db::CommitsSoFar();
  ASSERT_EQ(Refund(receipt, {{"qty_0", "1"}, {"method", "cash"}}).status, 200);
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(db::CommitsSoFar() - before, 2u);
  const std::string ret =
      Text("SELECT s.receipt_no FROM sale_links l JOIN sales s ON s.id = l.sale_id JOIN sales o ON "
           "o.id = l.original_sale_id WHERE o.receipt_no = ?",
           receipt);
  EXPECT_TRUE(RefundAudit(ret)) << "the return's audit row names its receipt " << ret;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'event_published' AND data_json LIKE "
                  "'%stock.adjusted%'"),
            2);
}

// What a refund asks of the books it asks by the indexes of its own sale:
// its screen, its live total, the refund itself (in cash and to a card
// plug-in) and the receipt pages of the sale and of its return, on books
// that hold other sales, returns and other tills' copies beside it. No
// statement walks the sales of a status, a day or a kind.
TEST_F(RefundTest, ARefundAndItsPagesAskForTheirOwnSaleAlone) {
  bus_->Subscribe("payment.card.refund", {.answer = R"({"status":"ok","ref":"r-1"})"});
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO registers (id, name, is_active) VALUES ('reg-front', 'Front', 1)"));
  const std::string other = SellCash();
  ASSERT_EQ(Refund(other, {{"qty_1", "1"}}).status, 200);
  const std::string receipt = Sell({Leg("card", 1610, "txn-1"), Leg("cash", 1000)});
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  std::vector<std::string> texts;
  {
    db::StatementLog log;
    EXPECT_EQ(Get("/refund/" + receipt, manager_token_).status, 200);
    EXPECT_EQ(PostForm("/api/refund/preview", manager_token_, {{"receipt", receipt}, {"qty_0", "1"}}).body, "£12.00");
    auto cash = Refund(receipt, {{"qty_0", "1"}, {"method", "cash"}});
    EXPECT_EQ(cash.status, 200) << cash.body;
    auto card = Refund(receipt, {{"qty_1", "1"}, {"method", "card"}, {"refund_attempt_id", "att-plans"}});
    EXPECT_EQ(card.status, 200) << card.body;
    ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    EXPECT_EQ(Get("/journal/" + receipt, manager_token_).status, 200);
    const std::string ret = card.Header("HX-Redirect").substr(std::string("/journal/").size());
    EXPECT_EQ(Get("/journal/" + ret, manager_token_).status, 200);
    texts = log.Texts();
  }
  ASSERT_GT(texts.size(), 20u);
  const auto walks = dbtest::WalksOfTheBooks(ctx_, fx_->db(), texts);
  EXPECT_TRUE(walks.empty()) << fmt::format("{}", fmt::join(walks, "\n\n"));
}

TEST_F(RefundTest, ARefundOfAnInvoicedSaleGetsItsCreditNote) {
  ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), "invoice.seller_name", "Corner Shop"));
  const std::string invoiced = SellCash(), plain = SellCash();
  auto issued = PostForm("/api/invoices/issue", manager_token_, {{"receipt_no", invoiced}, {"customer_name", "Sam"}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  ASSERT_EQ(Refund(invoiced, {{"qty_1", "1"}}).status, 200);
  ASSERT_EQ(Refund(plain, {{"qty_1", "1"}}).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invoices WHERE kind = 'credit_note'"), 1);
  EXPECT_EQ(Text("SELECT s.note FROM invoices i JOIN sales s ON s.id = i.sale_id WHERE i.kind = 'credit_note'"),
            "refund of " + invoiced);
}

TEST_F(RefundTest, RefusalsPayNothingAndWriteNothing) {
  const std::string receipt = Sell({Leg("card", 1610, "txn-1"), Leg("cash", 1000)});
  const std::string voided = SellCash();
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sales SET status = 'voided' WHERE receipt_no = ?", voided));
  // Another till holds its void here: its void gives the money back.
  const std::string voiding = SellCash();
  ASSERT_TRUE(sales::VoidHoldsRepo().Put(ctx_, fx_->db(), Text("SELECT id FROM sales WHERE receipt_no = ?", voiding),
                                         "till-a", "2027-01-01T10:00:00Z"));
  struct Case {
    std::string name;
    std::string receipt;
    Fields form;
    long status;
    std::string body;
    std::string token = "";
  };
  const std::vector<Case> cases = {
      {"an unknown receipt", "nope", {{"qty_0", "1"}}, 404, "sale not found\n"},
      {"a cashier without a PIN", receipt, {{"qty_0", "1"}}, 403, "manager PIN required\n", cashier_token_},
      {"a cashier with a wrong PIN", receipt, {{"qty_0", "1"}, {"manager_pin", "9999"}}, 403,
       "That PIN was not accepted.\n", cashier_token_},
      {"a voided sale", voided, {{"qty_0", "1"}}, 409, "sale is not completed\n"},
      {"a sale another till is voiding", voiding, {{"qty_0", "1"}}, 409,
       "Another till is voiding this sale right now, and its void gives the money back. Nothing was paid back.\n"},
      {"text for a quantity", receipt, {{"qty_0", "1"}, {"qty_1", "abc"}}, 400, "invalid quantity for line 2\n"},
      {"a negative quantity", receipt, {{"qty_0", "-1"}}, 400, "invalid quantity for line 1\n"},
      {"more than was sold", receipt, {{"qty_0", "3"}}, 409, "line \"Coffee beans\": only 2 left to refund\n"},
      {"a thousandth of an item sold by the unit", receipt, {{"qty_1", "0.001"}}, 400,
       "\u2068Milk\u2069 is sold by the unit: refund whole units.\n"},
      {"half an item sold by the unit", receipt, {{"qty_0", "1.5"}}, 400,
       "\u2068Coffee beans\u2069 is sold by the unit: refund whole units.\n"},
      {"nothing selected", receipt, {{"qty_0", "0"}, {"qty_1", ""}}, 400, "select at least one item to refund\n"},
      {"a method the customer did not pay with", receipt, {{"qty_0", "1"}, {"method", "bitcoin"}}, 400,
       "refund method not offered\n"},
      {"the card plug-in refuses in part", receipt, {{"qty_0", "1"}, {"method", "card"}, {"script", "refund_partial"}},
       402, "Only part of the refund went through. Check with the card provider, then press Refund again on this "
            "screen.\n"},
      {"the card plug-in cannot tell", receipt, {{"qty_0", "1"}, {"method", "Card"}, {"script", "outcome_unknown"}},
       402, "We couldn't confirm the refund with the card provider. Press Refund again on this screen to check it.\n"},
      {"the card plug-in declines", receipt, {{"qty_0", "1"}, {"method", "card"}, {"script", "card_declined"}}, 402,
       "The refund was not paid back to this method. Choose cash, or confirm that you paid it back on the card "
       "terminal.\n"},
      {"more than the card leg has left", receipt, {{"qty_0", "2"}, {"method", "card"}}, 409,
       "Only \u2068£16.10\u2069 is left to refund to \u2068Card\u2069. Refund less, or choose another method.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields form;
    std::string script;
    for (const auto& f : c.form) {
      if (f.first == "script") {
        script = f.second;
      } else {
        form.push_back(f);
      }
    }
    bus_->Unsubscribe("payment.card.refund");
    if (!script.empty()) bus_->Subscribe("payment.card.refund", {.refusal = declineRefusal(script)});
    // A refund of open outcome holds the sale's next refunds back until a
    // manager settles it (settled here, as the case is not about that).
    SettleOpenRefunds();
    const size_t calls = RefundCalls().size();
    auto res = Refund(c.receipt, form, c.token);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(RefundCalls().size(), calls + (script.empty() ? 0 : 1));
    EXPECT_EQ(Returns(), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_leg_refunds"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM payment_methods WHERE id = 'bitcoin'"), 0);
    EXPECT_TRUE(AuditRows("refund_unrecorded").empty());
  }
}

TEST_F(RefundTest, AMethodNoPlugInPaysBackNeedsTheOperatorsConfirmation) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT OR IGNORE INTO payment_methods (id, name, type, is_active) "
                                   "VALUES ('terminal', 'Terminal', 'card', 1)"));
  const std::string receipt = Sell({Leg("terminal", 2610)});
  auto refused = Refund(receipt, {{"qty_1", "1"}, {"method", "terminal"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Returns(), 0);
  auto res = Refund(receipt, {{"qty_1", "1"}, {"method", "terminal"}, {"paid_out_manually", "1"}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto audit = RefundAudit(Text("SELECT receipt_no FROM sales WHERE sale_type = 'return'"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(nlohmann::json::parse(audit->DataJSON).value("manual", false), true);
}

// With one leg of the method nothing is split: no per-leg amount is written,
// and what the leg has left still caps the next refund.
TEST_F(RefundTest, ARefundToTheOnlyCardLegWritesNoPerLegAmount) {
  bus_->Subscribe("payment.card.refund", {.answer = "{}"});
  const std::string receipt = Sell({Leg("card", 1610, "txn-a"), Leg("cash", 1000)});
  ASSERT_EQ(Refund(receipt, {{"qty_0", "1"}, {"method", "card"}}).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_leg_refunds"), 0);
  auto calls = RefundCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(calls[0].payload)["original_payments"],
            nlohmann::json::parse(R"([{"transaction_ref":"txn-a","amount":1610,"tip_amount":0}])"));
  auto over = Refund(receipt, {{"qty_0", "1"}, {"method", "card"}});
  EXPECT_EQ(over.status, 409) << "4.10 left on the card, 12.00 asked: " << over.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_leg_refunds"), 0);
}

TEST_F(RefundTest, ARefundOverTwoCardLegsIsSplitInPaymentOrderAndCappedByWhatIsLeft) {
  bus_->Subscribe("payment.card.refund", {.answer = "{}"});
  const std::string receipt = Sell({Leg("card", 1610, "txn-a"), Leg("card", 1000, "txn-b")});
  // Both coffees: 24.00, all of the first leg and 7.90 of the second.
  ASSERT_EQ(Refund(receipt, {{"qty_0", "2"}, {"method", "card"}, {"refund_attempt_id", "att-1"}}).status, 200);
  auto calls = RefundCalls();
  ASSERT_EQ(calls.size(), 1u);
  auto payload = nlohmann::json::parse(calls[0].payload);
  EXPECT_EQ(payload["amount"], 2400);
  EXPECT_EQ(payload["original_payments"],
            nlohmann::json::parse(R"([{"transaction_ref":"txn-a","amount":1610,"tip_amount":0,"refund_amount":1610},
                                      {"transaction_ref":"txn-b","amount":1000,"tip_amount":0,"refund_amount":790}])"));
  EXPECT_TRUE(calls[0].id.starts_with("att-1:")) << calls[0].id;
  EXPECT_EQ(Count("SELECT SUM(amount) FROM refund_leg_refunds"), 2400);
  // The milk (2.10) is 0 and 2.10 left on the legs: fits; nothing fits after it.
  ASSERT_EQ(Refund(receipt, {{"qty_1", "1"}, {"method", "card"}}).status, 200);
  EXPECT_EQ(Count("SELECT SUM(amount) FROM refund_leg_refunds"), 2610);
}

TEST_F(RefundTest, TheSameScreenAsksTheSameQuestionUnderTheSameID) {
  bus_->Subscribe("payment.card.refund", {.refusal = declineRefusal("outcome_unknown")});
  const std::string receipt = Sell({Leg("card", 2610, "txn-1")});
  const std::string long_id(129, 'a');
  for (const std::string attempt : {"att-1", "att-1", "att-2", long_id.c_str(), "reversal:att-1"}) {
    // The same screen asks again; another screen's refund waits until a
    // manager settled the open one.
    if (attempt != "att-1") SettleOpenRefunds();
    EXPECT_EQ(Refund(receipt, {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", attempt}}).status, 402);
  }
  auto calls = RefundCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].id, calls[1].id) << "pressing Refund again repeats the question";
  EXPECT_TRUE(calls[2].id.starts_with("att-2:"));
  EXPECT_NE(calls[2].id.substr(6), "") << calls[2].id;
  EXPECT_EQ(calls[3].id, "") << "an over-long attempt id is dropped: the bus draws one";
  EXPECT_EQ(calls[4].id, "") << "reversal ids belong to the till screen";
  EXPECT_EQ(Returns(), 0);
}

// A card plug-in whose refund never ends, run by the till's own runtime:
// the runtime stops it at its time limit, and since the provider may have
// paid the money back, the operator is told the refund could not be
// confirmed (never that it was declined), nothing is recorded, and pressing
// Refund again asks the plug-in under the same id.
TEST_F(RefundTest, ARefundThePlugInRuntimeStopsIsAnUnknownOutcome) {
  std::string err;
  const std::string module = wasm::testing::WasiC(R"(
#include <stdio.h>
#include <string.h>
static char in[1 << 16];
int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  const char *id = strstr(in, "\"id\":\"");
  if (id) { id += 6; const char *end = strchr(id, '"'); fprintf(stderr, "refund <%.*s>\n", end ? (int)(end - id) : 0, id); }
  for (volatile unsigned k = 0;; ++k) {}
}
)", &err);
  ASSERT_EQ(err, "");
  paths::SetDataDir(fx_->dir());
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES "
                                   "('acme-pay:refund', 'acme-pay', 'payment.card.refund', 'run')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                                   "('acme-pay/events:receive', 'acme-pay', 'events:receive', 1)"));
  const auto file = std::filesystem::path(paths::Plugins()) / "acme-pay" / "1.0.0" / "plugin.wasm";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << module;
  wasmrt::WasmRuntime rt(paths::Plugins());
  rt.SetBaseTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  rt.Sync(ctx_, deps_.Db);
  ASSERT_TRUE(rt.Loaded("acme-pay"));
  sale_services_.PaymentBus = eventbus::PaymentBusOver(eventbus::SharedBus(deps_.Db));
  struct unsubscribe {
    ~unsubscribe() { eventbus::SharedBus().ResetSubscribers(); }
  } done;

  const std::string receipt = Sell({Leg("card", 2610, "txn-1")});
  dbtest::LogCapture logs;
  for (int press = 1; press <= 2; ++press) {
    SCOPED_TRACE(press);
    auto res = Refund(receipt, {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-1"}});
    EXPECT_EQ(res.status, 402) << res.body;
    EXPECT_EQ(res.body,
              "We couldn't confirm the refund with the card provider. Press Refund again on this screen to check it.\n");
    EXPECT_EQ(Returns(), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_leg_refunds"), 0);
  }
  std::vector<std::string> ids;
  for (const auto& line : logs.Matching("refund <")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("refund <([^>]*)>"))) ids.push_back(m[1]);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_TRUE(ids[0].starts_with("att-1:")) << ids[0];
  EXPECT_EQ(Text("SELECT kind || ' ' || state || ' ' || amount_minor || ' ' || method FROM payment_attempts"),
            "refund unknown 1200 card")
      << "the open refund is kept for a person";

  // The third time-out stops the plug-in: pressing Refund again still says
  // nobody knows, never that nothing was paid back.
  auto third = Refund(receipt, {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-1"}});
  EXPECT_EQ(third.status, 402) << third.body;
  ASSERT_EQ(rt.Stopped().count("acme-pay"), 1u);
  auto stopped = Refund(receipt, {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-1"}});
  EXPECT_EQ(stopped.status, 402) << stopped.body;
  EXPECT_TRUE(stopped.body.starts_with("This refund is still not confirmed")) << stopped.body;
  auto elsewhere = Refund(receipt, {{"qty_0", "1"}, {"method", "cash"}, {"refund_attempt_id", "att-2"}});
  EXPECT_EQ(elsewhere.status, 409) << "no other refund of the sale while one is open: " << elsewhere.body;
  EXPECT_EQ(Returns(), 0);
  EXPECT_EQ(Text("SELECT state FROM payment_attempts"), "unknown");

  // The refund screen offers it to settle, and a person who saw it paid back
  // on the terminal records it once.
  auto page = Get("/refund/" + receipt + "?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(data-testid="refund-open-item")"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"(name="refund_attempt_id" value="att-1")"), std::string::npos);
  auto paid = Refund(receipt, {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-1"},
                               {"confirmed_paid_back", "1"}});
  EXPECT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(Returns(), 1);
  EXPECT_EQ(Text("SELECT state || ' ' || reason FROM payment_attempts"), "approved confirmed_on_terminal");
  auto again = Refund(receipt, {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-1"},
                                {"confirmed_paid_back", "1"}});
  // Settled, the press records nothing more and is no new refund of what
  // is left: nobody is asked.
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.body, "This payment is already settled.\n");
  EXPECT_EQ(Returns(), 1);
}

// A card refund whose outcome nobody knows keeps its hold: the sale's
// goods and money it may have paid back stay out of reach of every other
// refund and of a void, and pressing Refund again on the same screen reads
// the sale as it was before that hold and asks the same question. It ends
// once it is settled: answered when asked again, or seen on the terminal,
// the return is stored once under the hold's id; settled as not paid back,
// the hold goes and the goods can be refunded again.
TEST_F(RefundTest, ARefundOfOpenOutcomeKeepsItsHoldUntilItIsSettled) {
  struct Case {
    std::string name;
    std::string ending;  // "answered", "paid_back" or "not_paid_back"
    int64_t returns;     // stored in the end
  };
  const std::vector<Case> cases = {
      {"the plug-in answers when asked again", "answered", 1},
      {"a person saw it paid back on the terminal", "paid_back", 1},
      {"a person says nothing went back", "not_paid_back", 0},
  };
  const Fields att1 = {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_->Unsubscribe("payment.card.refund");
    bus_->Subscribe("payment.card.refund", {.refusal = declineRefusal("outcome_unknown")});
    // The card took 13.00: with its 12.00 held, a second refund to it would
    // find 1.00 left; the press again is the held refund itself.
    const std::string receipt = Sell({Leg("card", 1300, "txn-1"), Leg("cash", 1310)});
    const std::string sale = Text("SELECT id FROM sales WHERE receipt_no = ?", receipt);
    const int64_t returns_before = Returns();
    auto pending = [&] {
      return Text("SELECT COALESCE(group_concat(id), '') FROM refund_holds h WHERE original_sale_id = ? AND NOT "
                  "EXISTS (SELECT 1 FROM sales s WHERE s.id = h.id)",
                  sale);
    };
    const size_t calls = RefundCalls().size();
    ASSERT_EQ(Refund(receipt, att1).status, 402);
    const std::string held = pending();
    EXPECT_NE(held, "") << "the hold stays while nobody knows whether the money went back";
    EXPECT_EQ(Text("SELECT json_extract(detail, '$.return_id') FROM payment_attempts WHERE sale_id = ?", sale), held)
        << "the open refund names its hold";
    EXPECT_NE(Get("/refund/" + receipt, manager_token_).body.find(R"(name="qty_0" value="0" min="0" max="1")"),
              std::string::npos)
        << "the screen offers only the coffee the hold leaves";
    auto milk = Refund(receipt, {{"qty_1", "1"}, {"method", "card"}, {"refund_attempt_id", "att-m"}});
    EXPECT_EQ(milk.status, 409) << "the sale's open refund comes first: " << milk.body;
    auto voided = pos::VoidSale(ctx_, fx_->db(), {.SaleID = sale, .ActorID = manager_, .Reason = "mistake"});
    ASSERT_FALSE(voided) << "no void beside a refund that may have paid out";
    EXPECT_TRUE(Is(voided.error(), pos::ErrSaleHasRefunds)) << voided.error();
    auto other = Refund(receipt, {{"qty_0", "1"}, {"method", "cash"}, {"refund_attempt_id", "att-2"}});
    EXPECT_EQ(other.status, 409) << other.body;
    auto again = Refund(receipt, att1);
    EXPECT_EQ(again.status, 402) << "pressed again, the same question, not \"nothing left\": " << again.body;
    ASSERT_EQ(RefundCalls().size(), calls + 2);
    EXPECT_EQ(RefundCalls()[calls].id, RefundCalls()[calls + 1].id);
    EXPECT_EQ(pending(), held) << "held again under the same id";

    if (c.ending == "answered") {
      bus_->Unsubscribe("payment.card.refund");
      bus_->Subscribe("payment.card.refund", {.answer = "{}"});
      auto res = Refund(receipt, att1);
      ASSERT_EQ(res.status, 200) << res.body;
    } else if (c.ending == "paid_back") {
      Fields seen = att1;
      seen.emplace_back("confirmed_paid_back", "1");
      auto res = Refund(receipt, seen);
      ASSERT_EQ(res.status, 200) << res.body;
      auto twice = Refund(receipt, seen);
      EXPECT_EQ(twice.status, 409) << "the same payout recorded once: " << twice.body;
    } else {
      SettleOpenRefunds();
    }
    EXPECT_EQ(pending(), "") << "settled, the hold is over";
    EXPECT_EQ(Returns(), returns_before + c.returns);
    if (c.returns > 0) {
      EXPECT_EQ(Text("SELECT s.id FROM sales s JOIN sale_links l ON l.sale_id = s.id WHERE l.original_sale_id = ?",
                     sale),
                held)
          << "the return is stored under the hold's id";
      EXPECT_EQ(Refund(receipt, {{"qty_0", "2"}, {"method", "cash"}}).status, 409) << "one coffee is left, not two";
    } else {
      auto both = Refund(receipt, {{"qty_0", "2"}, {"method", "cash"}});
      EXPECT_EQ(both.status, 200) << "nothing went back: both coffees can be refunded: " << both.body;
    }
  }
}

// A refund whose outcome is open, pressed again once its card plug-in is
// switched off or uninstalled: nobody can be asked, so it stays "not
// confirmed"; neither a payout the operator says was made by hand nor
// another refund of the sale is recorded beside it, until a person settles
// it (on the attention page, or on this screen from the card terminal).
TEST_F(RefundTest, AnOpenRefundStaysUnconfirmedOnceItsPlugInIsOff) {
  bus_->Subscribe("payment.card.refund", {.refusal = declineRefusal("outcome_unknown")});
  struct Case {
    std::string name;
    std::string off;
  };
  const std::vector<Case> cases = {
      {"switched off", "UPDATE plugins SET is_active = 0 WHERE id = 'acme-pay'"},
      {"uninstalled", "DELETE FROM plugins WHERE id = 'acme-pay'"},  // last: it stays so
  };
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugin_catalog SET name = 'Acme Pay' WHERE id = 'acme-pay'"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payment_attempts"));
    const std::string receipt = Sell({Leg("card", 2610, "txn-1")});
    const Fields att1 = {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-1"}};
    ASSERT_EQ(Refund(receipt, att1).status, 402);
    ASSERT_TRUE(fx_->db().Exec(ctx_, c.off));
    const size_t calls = RefundCalls().size();

    auto again = Refund(receipt, att1);
    EXPECT_EQ(again.status, 402) << again.body;
    EXPECT_TRUE(again.body.starts_with("This refund is still not confirmed")) << again.body;
    if (c.name == "uninstalled") {
      EXPECT_NE(again.body.find("\u2068Acme Pay\u2069 is no longer installed"), std::string::npos)
          << "named as staff knew it, not by its id: " << again.body;
    }
    Fields by_hand = att1;
    by_hand.emplace_back("paid_out_manually", "1");
    auto manual = Refund(receipt, by_hand);
    EXPECT_EQ(manual.status, 402) << "a payout by hand beside an open refund: " << manual.body;
    auto other = Refund(receipt, {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-2"},
                                  {"paid_out_manually", "1"}});
    EXPECT_EQ(other.status, 409) << other.body;
    EXPECT_EQ(RefundCalls().size(), calls) << "nobody to ask";
    EXPECT_EQ(Returns(), 0);
    EXPECT_EQ(Text("SELECT kind || ' ' || state FROM payment_attempts"), "refund unknown");
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET is_active = 1 WHERE id = 'acme-pay'"));
  }
}

// A card plug-in uninstalled since the sale: a refund to its own method
// reaches nobody and is refused in words that name the plug-in as staff knew
// it and say where it comes back, not as a plug-in that "isn't running",
// known by its id.
TEST_F(RefundTest, ARefundToAnUninstalledPlugInsMethodNamesItAndTheStore) {
  ASSERT_INSTALLED(
      InstallPaymentPlugin(ctx_, fx_->db(), "zap-pay", "zap", "payment.zap.requested", {"payment.zap.refund"}));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO payment_methods (id, name, type, is_active, plugin_id) VALUES "
                                   "('zap', 'Zap', 'card', 1, 'zap-pay')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugin_catalog SET name = 'Zap Pay' WHERE id = 'zap-pay'"));
  const std::string receipt = Sell({Leg("zap", 2610, "txn-z")});
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugins WHERE id = 'zap-pay'"));

  auto refused = Refund(receipt, {{"qty_0", "1"}, {"method", "zap"}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_TRUE(refused.body.starts_with("\u2068Zap Pay\u2069 is no longer installed, so nothing was paid back to"))
      << refused.body;
  EXPECT_NE(refused.body.find("a manager can install the plugin again from the Plugin Store."), std::string::npos)
      << refused.body;
  EXPECT_EQ(Returns(), 0);
  // The card terminal's payout, confirmed, is the way back meanwhile.
  auto manual = Refund(receipt, {{"qty_0", "1"}, {"method", "zap"}, {"paid_out_manually", "1"}});
  EXPECT_EQ(manual.status, 200) << manual.body;
  EXPECT_EQ(Returns(), 1);
}

// A plug-in's tender goes by the label its payment entry gives it (the
// tender mirroring stores it as the method's name) on the refund page and
// on the printed receipt; the sale still stores the method's id.
TEST_F(RefundTest, APlugInsTenderIsCalledByItsEntrysLabel) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO payment_methods (id, name, type, is_active, plugin_id) VALUES "
                                   "('t4card', 'T4 Card', 'card', 1, 'acme-pay'), ('t4plain', 't4plain', 'card', 1, "
                                   "'acme-pay')"));
  deps_.PublishTenderNames(ctx_);
  struct reset {
    ~reset() { render::InitTenderNames({}); }
  } done;
  const std::string receipt = Sell({Leg("t4card", 1610, "txn-9"), Leg("t4plain", 1000)});
  EXPECT_EQ(Text("SELECT group_concat(method_id, ',') FROM (SELECT method_id FROM payments ORDER BY rowid)"),
            "t4card,t4plain")
      << "the stored method stays the id";
  auto page = Get("/refund/" + receipt + "?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(<option value="t4card" data-manual="1">T4 Card</option>)"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"(<option value="t4plain" data-manual="1">T4plain</option>)"), std::string::npos)
      << "a tender without a name of its own keeps its key";
  auto doc = papers::customerReceiptDoc(ctx_, deps_, receipt, "en");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->Payments.size(), 2u);
  EXPECT_EQ(doc->Payments[0].Label, "T4 Card");
  EXPECT_EQ(doc->Payments[1].Label, "T4plain");
}

// The return is signed like a sale: announced before any money moves, asked
// just before it is stored under the id the signer was given, and what the
// signer said is kept with the return and printed on its receipt.
TEST_F(RefundTest, TheReturnIsSignedThroughTheSigner) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT OR IGNORE INTO payment_methods (id, name, type, is_active) "
                                   "VALUES ('terminal', 'Terminal', 'card', 1)"));
  bus_->Subscribe("payment.card.refund", {.answer = "{}"});
  const std::string approved = nlohmann::json{
      {"status", "approved"},
      {"tse", {{"transaction_number", 52}, {"signature_counter", 1204}, {"serial_number", "TSE-SN-2"},
               {"signature", "MEQCIBret=="}}},
      {"receipt", {{"qr_payload", "V0;till-7;Kassenbeleg-V1;Beleg^-12.00"}, {"lines", {"Storno 52"}}}}}.dump();
  const std::string unsigned_notice = "Not fiscally signed: the signing service was unavailable";
  struct Case {
    std::string name;
    std::optional<ScriptedSigner::Script> ask;  // none: the signer listens only to the start
    std::string method = "cash";
    Fields extra = {};
    long status = 200;
    std::string action = "";   // the return's declaration, empty for none
    std::string outcome = "";  // its "outcome"
    bool tse = false;
    std::vector<std::string> paper = {};  // lines the refund receipt prints
  };
  const std::vector<Case> cases = {
      {"approved: signature and the signer's lines kept and printed", ScriptedSigner::Script{.answer = approved},
       "cash", {}, 200, "", "", true, {"TSE serial: TSE-SN-2", "TSE transaction: 52", "Storno 52"}},
      {"a signer that only hears the start", std::nullopt},
      {"not this terminal", ScriptedSigner::Script{.answer = R"({"status":"not-this-terminal"})"}},
      {"the back end is unreachable: stored and declared",
       ScriptedSigner::Script{.answer = R"({"status":"unreachable"})"}, "cash", {}, 200, "unsigned_fiscal_signing",
       "backend", false, {unsigned_notice}},
      {"the operator says the till is offline: not asked, declared", ScriptedSigner::Script{.answer = approved},
       "cash", {{"offline", "1"}}, 200, "unsigned_fiscal_signing", "offline", false, {unsigned_notice}},
      {"an answer that is not JSON", ScriptedSigner::Script{.answer = "<html>"}, "cash", {}, 200,
       "unsigned_fiscal_signing", "entry"},
      {"cannot sign a cash refund: refused before the drawer opens",
       ScriptedSigner::Script{.answer = R"({"status":"cannot-sign"})"}, "cash", {}, 409},
      {"cannot sign a card refund the plug-in paid: stored and declared",
       ScriptedSigner::Script{.answer = R"({"status":"cannot-sign"})"}, "card", {}, 200,
       "unsigned_fiscal_cannot_sign"},
      {"cannot sign a payout made on the terminal: stored and declared",
       ScriptedSigner::Script{.answer = R"({"status":"cannot-sign"})"}, "terminal", {{"paid_out_manually", "1"}},
       200, "unsigned_fiscal_cannot_sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string receipt = Sell({Leg(c.method, 2610, c.method == "card" ? "txn-1" : "")});
    auto signer = std::make_shared<ScriptedSigner>();
    signer->On("fiscal.sign.start", {.answer = R"({"status":"acknowledged","tx_id":"tx-r1"})"});
    if (c.ask) signer->On("fiscal.sign.ask", *c.ask);
    signer->OfflineWhenDeclared("known-offline: the operator switched the till offline");
    sale_services_.Signer = signer;
    const int64_t returns_before = Returns();
    const size_t payouts_before = RefundCalls().size();

    Fields form = {{"qty_0", "1"}, {"method", c.method}};
    form.insert(form.end(), c.extra.begin(), c.extra.end());
    auto res = Refund(receipt, form);
    ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    sale_services_.Signer = nullptr;
    ASSERT_EQ(res.status, c.status) << res.body;
    const bool declared_offline = !c.extra.empty() && c.extra[0].first == "offline";
    auto starts = signer->Calls("fiscal.sign.start");
    ASSERT_EQ(starts.size(), declared_offline ? 0u : 1u);

    if (c.status != 200) {
      EXPECT_EQ(res.body, "The fiscal signer cannot sign this refund, so it was not recorded and no money was paid "
                          "back.\n");
      EXPECT_EQ(Returns(), returns_before);
      EXPECT_EQ(RefundCalls().size(), payouts_before);
      EXPECT_TRUE(AuditRows("unsigned_fiscal_cannot_sign").empty());
      continue;
    }
    ASSERT_EQ(Returns(), returns_before + 1);
    const std::string id = Text("SELECT id FROM sales WHERE sale_type = 'return' ORDER BY rowid DESC LIMIT 1");
    const std::string ret = Text("SELECT receipt_no FROM sales WHERE id = ?", id);
    if (!starts.empty()) {
      auto start = nlohmann::json::parse(starts[0].payload);
      EXPECT_EQ(start["sale_type"], "return");
      EXPECT_EQ(start["sale_id"], id) << "the return is stored under the id the signer heard first";
      EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_sign_starts WHERE sale_id = '" + id + "'"), 1);
    }
    auto asks = signer->Calls("fiscal.sign.ask");
    ASSERT_EQ(asks.size(), c.ask && !declared_offline ? 1u : 0u);
    if (!asks.empty()) {
      auto ask = nlohmann::json::parse(asks[0].payload);
      EXPECT_EQ(ask["sale_id"], id);
      EXPECT_EQ(ask["sale_type"], "return");
      EXPECT_EQ(ask["total"], 1200);
      EXPECT_EQ(ask["payments"], nlohmann::json::parse(R"([{"method":")" + c.method +
                                                         R"(","amount":1200,"tip_amount":0}])"));
    }
    size_t declarations = 0;
    for (std::string_view action : {"unsigned_fiscal_signing", "unsigned_fiscal_cannot_sign"}) {
      for (const auto& row : AuditRows(action)) {
        if (row.EntityID != id) continue;
        ++declarations;
        EXPECT_EQ(action, c.action);
        auto data = nlohmann::json::parse(row.DataJSON);
        if (!c.outcome.empty()) {
          EXPECT_EQ(data["outcome"], c.outcome) << data;
        }
        EXPECT_EQ(row.ActorID, manager_);
      }
    }
    EXPECT_EQ(declarations, c.action.empty() ? 0u : 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_tse_signatures WHERE sale_id = '" + id + "'"), c.tse ? 1 : 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_receipt_evidence WHERE sale_id = '" + id + "'"), c.tse ? 1 : 0);

    auto doc = papers::buildReceiptDoc(ctx_, deps_, ret);
    ASSERT_TRUE(doc) << doc.error();
    for (const auto& line : c.paper) {
      EXPECT_NE(std::find(doc->Info.begin(), doc->Info.end(), line), doc->Info.end()) << line;
    }
    EXPECT_EQ(doc->FiscalQR.empty(), !c.tse);
  }
}

TEST(RefundEventID, IsTheAttemptAndTheDigestOfThePayloadWithSortedKeys) {
  auto payload = nlohmann::json::parse(
      R"({"method":"card","amount":1200,"currency":"GBP","original_sale_id":"s1","original_receipt":"000000001",
          "original_payments":[{"transaction_ref":"txn-1","amount":1200,"tip_amount":0}]})");
  auto returned = nlohmann::json::parse(R"({"l2":0.5,"l1":1})");
  EXPECT_EQ(refundEventID("att-1", payload, returned), "att-1:42966a4e8f5abe2f");
  EXPECT_EQ(refundEventID("", payload, returned), "");
  returned["l1"] = 2;
  EXPECT_NE(refundEventID("att-1", payload, returned), "att-1:42966a4e8f5abe2f")
      << "a recorded return changes the question";
}

// The refund's writes failing each in turn, and its commit's sync, on a sale
// of its own each time: the answer and the books agree. An answer of 200 has
// its return whole (linked to the sale, its line, its payment back); any
// other has stored no return, and either nothing moved, or the card was
// already paid back and that is on record for a person: the
// "refund_unrecorded" row and the refund's payment attempt left open.
TEST_F(RefundTest, ARefundThatFailsAtAnyWriteIsWholeOrAbsentAndTheAnswerSaysWhich) {
  bus_->Subscribe("payment.card.refund", {.answer = R"({"status":"ok","ref":"r-1"})"});
  // The books a refund moves: sales and their lines, payments and links,
  // stock, and the payment attempts of refunds.
  auto books = [&] {
    return Text("SELECT (SELECT COUNT(*) FROM sales) || '/' || (SELECT COUNT(*) FROM sale_lines) || '/' || "
                "(SELECT COUNT(*) FROM payments) || '/' || (SELECT COUNT(*) FROM sale_links) || '/' || "
                "(SELECT COALESCE(SUM(quantity), 0) FROM inventory) || '/' || (SELECT COUNT(*) FROM stock_movements) "
                "|| '/' || (SELECT COUNT(*) FROM payment_attempts)");
  };
  for (const std::string method : {"cash", "card"}) {
    SCOPED_TRACE(method);
    std::string receipt, before, attempt;
    size_t asked_before = 0;
    int64_t unrecorded_before = 0;
    int runs = 0;
    http::testing::CurlResult res;
    auto unrecorded = [&] { return static_cast<int64_t>(AuditRows("refund_unrecorded").size()); };
    const uint64_t writes = dbtest::EachWriteFailedInTurn(
        [&] {
          receipt = method == "card" ? Sell({Leg("card", 2610, "txn-1")}) : SellCash();
          ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
          attempt = fmt::format("att-{}-{}", method, ++runs);
          before = books();
          asked_before = RefundCalls().size();
          unrecorded_before = unrecorded();
        },
        [&] {
          res = Refund(receipt, {{"qty_0", "1"}, {"method", method}, {"refund_attempt_id", attempt}});
          EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
        },
        [&](const dbtest::FaultedRun& run) {
          SCOPED_TRACE(run.fault);
          const std::string sale_id = Text("SELECT id FROM sales WHERE receipt_no = ?", receipt);
          const int64_t returns =
              fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM sale_links WHERE original_sale_id = ?", sale_id)
                  .Get<int64_t>()
                  .value_or(-1);
          if (res.status == 200) {
            EXPECT_EQ(returns, 1) << "told it stands, the return stands";
            const std::string ret = res.Header("HX-Redirect").substr(std::string("/journal/").size());
            EXPECT_TRUE(RefundAudit(ret)) << "and with it its audit row " << ret;
            EXPECT_EQ(Text("SELECT p.method_id || ' ' || p.amount FROM sale_links l JOIN payments p "
                           "ON p.sale_id = l.sale_id WHERE l.original_sale_id = ?",
                           sale_id),
                      method + " 1200");
            return;
          }
          EXPECT_TRUE(run.hit) << res.status << " " << res.body;
          EXPECT_EQ(returns, 0) << "told it failed, no return stands: " << res.status;
          if (RefundCalls().size() == asked_before) {
            EXPECT_EQ(books(), before) << "nothing moved";
            return;
          }
          EXPECT_EQ(method, "card") << "only a card is paid back before the return is stored";
          EXPECT_EQ(unrecorded(), unrecorded_before + 1) << "the money paid out is on record";
          EXPECT_EQ(Text("SELECT state FROM payment_attempts WHERE kind = 'refund' ORDER BY rowid DESC LIMIT 1"),
                    "unknown");
        });
    EXPECT_GE(writes, 5u) << "the return's sale, line, payment, link and audit rows were failed in turn";
  }
}

TEST_F(RefundTest, MoneyPaidOutButNotRecordedLeavesItsAuditRow) {
  bus_->Subscribe("payment.card.refund", {.answer = R"({"status":"ok","masked_pan":"****4242","ref":"r-9"})"});
  const std::string receipt = Sell({Leg("card", 2610, "txn-1")});
  FillTheDiskFor("sales");
  auto res = Refund(receipt, {{"qty_0", "1"}, {"method", "card"}, {"refund_attempt_id", "att-9"}});
  EXPECT_EQ(res.status, 507) << res.body;
  EXPECT_EQ(res.body, l10n::T("en", "common.error.storage").str() + "\n") << "the full disk is named";
  ASSERT_EQ(RefundCalls().size(), 1u);
  auto rows = AuditRows("refund_unrecorded");
  ASSERT_EQ(rows.size(), 1u);
  auto data = nlohmann::json::parse(rows.front().DataJSON);
  EXPECT_EQ(data["event_id"], RefundCalls()[0].id);
  EXPECT_EQ(data["amount"], 1200);
  EXPECT_EQ(data["method"], "card");
  EXPECT_EQ(data["answer"].get<std::string>().find("4242"), std::string::npos) << data["answer"];
  EXPECT_NE(data["answer"].get<std::string>().find("r-9"), std::string::npos) << data["answer"];
}

// A payout the operator made on the terminal by hand whose return the books
// cannot store is money gone out with no return: it is kept as a refund of
// open outcome with its hold, shown on the refund screen, and recorded once
// when the person records it there.
TEST_F(RefundTest, AManualPayoutThatCannotBeStoredStaysOpenWithItsHold) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT OR IGNORE INTO payment_methods (id, name, type, is_active) "
                                   "VALUES ('terminal', 'Terminal', 'card', 1)"));
  const std::string receipt = Sell({Leg("terminal", 2610)});
  const Fields by_hand = {{"qty_1", "1"}, {"method", "terminal"}, {"refund_attempt_id", "att-h"},
                          {"paid_out_manually", "1"}};
  FillTheDiskFor("sales");
  auto res = Refund(receipt, by_hand);
  EXPECT_EQ(res.status, 507) << res.body;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER test_full_sales_INSERT"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TRIGGER test_full_sales_UPDATE"));
  EXPECT_EQ(Returns(), 0);
  EXPECT_EQ(Text("SELECT kind || ' ' || state || ' ' || reason || ' ' || amount_minor FROM payment_attempts"),
            "refund unknown paid_not_recorded 210");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refund_holds"), 1) << "the milk paid out stays held";
  EXPECT_EQ(Refund(receipt, {{"qty_1", "1"}, {"method", "cash"}, {"refund_attempt_id", "att-2"}}).status, 409)
      << "not paid out twice";
  auto page = Get("/refund/" + receipt + "?lang=en", manager_token_);
  EXPECT_NE(page.body.find(R"(name="refund_attempt_id" value="att-h")"), std::string::npos) << page.body;

  Fields seen = {{"qty_1", "1"}, {"method", "terminal"}, {"refund_attempt_id", "att-h"}, {"confirmed_paid_back", "1"}};
  auto recorded = Refund(receipt, seen);
  ASSERT_EQ(recorded.status, 200) << recorded.body;
  EXPECT_EQ(Returns(), 1);
  EXPECT_EQ(Text("SELECT state || ' ' || reason FROM payment_attempts"), "approved confirmed_on_terminal");
  EXPECT_EQ(Refund(receipt, seen).status, 409);
  EXPECT_EQ(Returns(), 1);
}

TEST_F(RefundTest, TwoRefundsOfTheLastUnitAtOnceRecordOne) {
  bus_->Subscribe("payment.card.refund", {.answer = "{}", .hold = true});
  const std::string receipt = Sell({Leg("card", 2610, "txn-1")});
  auto first =
      std::async(std::launch::async, [&] { return RefundApart(receipt, {{"qty_1", "1"}, {"method", "card"}}); });
  bus_->WaitHeld();  // the first holds the sale's lock, its payout in flight
  auto second =
      std::async(std::launch::async, [&] { return RefundApart(receipt, {{"qty_1", "1"}, {"method", "card"}}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it waits for the lock";
  bus_->Release();
  auto a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 409) << b.body;
  EXPECT_EQ(b.body, "line \"Milk\": only 0 left to refund\n");
  EXPECT_EQ(Returns(), 1);
  EXPECT_EQ(RefundCalls().size(), 1u) << "the second never reached the plug-in";
}

// A sale refunded in parts on the screen: each part pays what its live total
// showed, and all parts together pay back what the sale took for its goods,
// never more, whatever its discount, its tax or the legs it was paid with.
TEST_F(RefundTest, ASaleRefundedInPartsPaysBackWhatItTookAndNoMore) {
  pos::postest::ScopedStoreVoucherLedger ledger;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES "
                                   "('cola', 'COLA', 'Cola', 120), ('sandwich', 'SAND', 'Sandwich', 350), "
                                   "('coffee', 'COF2', 'Coffee', 200), ('mint', 'MINT', 'Mint', 15)"));
  auto location = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
  ASSERT_TRUE(location);
  struct Line {
    std::string item;
    int64_t price;
    double qty;
    int64_t rate = 2000;
    int64_t discount = 0;
  };
  const std::vector<Line> lunch = {{"cola", 120, 1}, {"sandwich", 350, 1}, {"coffee", 200, 2}};
  // The sale's discount as the basket works it out: an amount, or a percent
  // of the goods rounded up.
  auto discountOf = [](const std::vector<Line>& lines, bool inclusive, std::string type, int64_t value) {
    pos::TotalsInput in;
    in.Cfg.TaxInclusive = inclusive;
    for (const auto& l : lines) {
      pos::BasketLine b;
      b.ItemID = l.item;
      b.Qty = l.qty;
      b.PriceCents = money::Money::FromMinor(l.price);
      b.LineDiscount = money::Money::FromMinor(l.discount);
      b.TaxRateBP = l.rate;
      b.TaxCodeID = "std";
      in.Lines.push_back(b);
    }
    in.DiscountType = type;
    in.DiscountValue = money::Money::FromMinor(value);
    in.DiscountPercentBP = value;
    return pos::ComputeTotals(in).Discount;
  };
  // The sale's legs, given what it comes to.
  using Legs = std::function<std::vector<pos::PaymentInput>(int64_t total)>;
  const Legs cash = [](int64_t total) { return std::vector{Leg("cash", total)}; };
  struct Case {
    std::string name;
    std::vector<Line> lines;
    bool inclusive;
    std::string discount_type;
    int64_t discount_value;
    Legs legs;
    std::vector<Fields> parts;
    std::vector<std::string> shown;  // each part's live total
  };
  const std::vector<Case> cases = {
      {"8.70 with 0.50 off: the cola, then the rest", lunch, true, "amount", 50, cash,
       {{{"qty_0", "1"}}, {{"qty_1", "1"}, {"qty_2", "2"}}}, {"£1.14", "£7.06"}},
      {"10% off 8.70 (0.87), a line at a time", lunch, true, "percent", 1000, cash,
       {{{"qty_0", "1"}}, {{"qty_1", "1"}}, {{"qty_2", "2"}}}, {"£1.08", "£3.15", "£3.60"}},
      {"four coffees with 0.30 off the line and 0.25 off the sale, one at a time",
       {{"coffee", 200, 4, 2000, 30}}, true, "amount", 25, cash,
       {{{"qty_0", "1"}}, {{"qty_0", "1"}}, {{"qty_0", "1"}}, {{"qty_0", "1"}}},
       {"£1.87", "£1.86", "£1.87", "£1.85"}},
      {"four mints with tax on top and 0.10 off: tax rounded up on each part stays within the 0.56 taken",
       {{"mint", 15, 4, 1000}}, false, "amount", 10, cash,
       {{{"qty_0", "1"}}, {{"qty_0", "1"}}, {{"qty_0", "1"}}, {{"qty_0", "1"}}},
       {"£0.15", "£0.14", "£0.15", "£0.12"}},
      {"28.00 paid 20.30 by voucher and 7.70 cash, refunded to cash in three parts",
       {{"cola", 120, 10}, {"sandwich", 350, 4}, {"coffee", 200, 1}}, true, "amount", 0,
       [](int64_t total) {
         return std::vector{pos::PaymentInput{.MethodID = "voucher", .Amount = money::Money::FromMinor(2030),
                                              .Currency = "GBP", .VoucherID = "GV-28"},
                            Leg("cash", total - 2030)};
       },
       {{{"qty_0", "10"}}, {{"qty_1", "3"}}, {{"qty_1", "1"}, {"qty_2", "1"}}}, {"£12.00", "£10.50", "£5.50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A voucher to spend, sold for cash.
    pos::SaleInput gift;
    gift.ActorID = gift.CashierID = cashier_;
    gift.VoucherIssues = {{.VoucherID = "GV-28", .Amount = money::Money::FromMinor(2030)}};
    gift.Payments = {Leg("cash", 2030)};
    if (Count("SELECT COUNT(*) FROM vouchers WHERE id = 'GV-28'") == 0) {
      ASSERT_TRUE(pos::CompleteSale(ctx_, fx_->db(), gift));
    }

    pos::SaleInput in;
    in.ActorID = in.CashierID = cashier_;
    in.TaxInclusive = c.inclusive;
    in.AllowNegativeInventory = true;
    in.Discount = discountOf(c.lines, c.inclusive, c.discount_type, c.discount_value);
    for (const auto& l : c.lines) {
      in.Lines.push_back({.ItemID = l.item, .SKU = l.item, .Name = l.item, .Qty = l.qty,
                          .UnitPrice = money::Money::FromMinor(l.price), .TaxRateBasisPoints = l.rate,
                          .LineDiscount = money::Money::FromMinor(l.discount), .LocationID = *location});
    }
    auto totals = pos::PriceSale(in);
    ASSERT_TRUE(totals);
    const int64_t took = totals->Total.Minor();
    in.Payments = c.legs(took);
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    ASSERT_TRUE(id) << id.error();
    const std::string receipt = Text("SELECT receipt_no FROM sales WHERE id = ?", *id);
    auto paidBack = [&] {
      return Count("SELECT COALESCE(SUM(p.amount), 0) FROM payments p JOIN sale_links l ON l.sale_id = p.sale_id "
                   "WHERE l.original_sale_id = '" + *id + "'");
    };

    ASSERT_EQ(c.parts.size(), c.shown.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      SCOPED_TRACE("part " + std::to_string(i + 1));
      Fields preview = c.parts[i];
      preview.emplace_back("receipt", receipt);
      EXPECT_EQ(PostForm("/api/refund/preview", manager_token_, preview).body, c.shown[i]);
      const int64_t before = paidBack();
      auto res = Refund(receipt, c.parts[i]);
      ASSERT_EQ(res.status, 200) << res.body;
      const std::string ret =
          Text("SELECT s.id FROM sales s JOIN sale_links l ON l.sale_id = s.id WHERE l.original_sale_id = ? "
               "ORDER BY s.rowid DESC LIMIT 1",
               *id);
      EXPECT_EQ(Count("SELECT total FROM sales WHERE id = '" + ret + "'"), paidBack() - before)
          << "the return records what it paid";
      EXPECT_LE(paidBack(), took);
    }
    EXPECT_EQ(paidBack(), took) << "the parts add up to what the sale took";
    EXPECT_EQ(Refund(receipt, {{"qty_0", "1"}}).status, 409) << "nothing is left";
  }
}

// A sale discounted to nothing in a shop whose prices hold their tax carries
// no tax in its header to tell so by; its return is still made on its basis:
// its lines at their shelf prices with their tax inside, as the sale's own.
TEST_F(RefundTest, ASaleDiscountedToNothingIsRefundedOnItsOwnBasis) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES "
                                   "('flat-white', 'FW', 'Flat white', 310), ('croissant', 'CR', 'Croissant', 165)"));
  const std::string receipt = SellLines(
      {{.ItemID = "flat-white", .SKU = "FW", .Name = "Flat white", .Qty = 1, .UnitPrice = money::Money::FromMinor(310),
        .TaxRateBasisPoints = 2000},
       {.ItemID = "croissant", .SKU = "CR", .Name = "Croissant", .Qty = 1, .UnitPrice = money::Money::FromMinor(165),
        .TaxRateBasisPoints = 2000}},
      475);
  ASSERT_EQ(Text("SELECT total || ' ' || tax_total FROM sales WHERE receipt_no = ?", receipt), "0 0");

  auto res = Refund(receipt, {{"qty_0", "1"}, {"qty_1", "1"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string ret = Text("SELECT receipt_no FROM sales WHERE sale_type = 'return'");
  auto linesOf = [&](const std::string& receipt_no) {
    std::vector<std::string> out;
    auto rows = fx_->db().Query(ctx_,
                                "SELECT l.name_snapshot || ' ' || l.total_after_tax || ' tax ' || l.tax_amount FROM "
                                "sale_lines l JOIN sales s ON s.id = l.sale_id WHERE s.receipt_no = ? ORDER BY l.line_no",
                                receipt_no);
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string v;
      EXPECT_TRUE(rows->Scan(v));
      out.push_back(v);
    }
    return out;
  };
  EXPECT_EQ(linesOf(ret), (std::vector<std::string>{"Flat white 310 tax 52", "Croissant 165 tax 27"}));
  EXPECT_EQ(linesOf(ret), linesOf(receipt)) << "the return's lines are the sale's";
  EXPECT_EQ(Text("SELECT subtotal || ' ' || discount_total || ' ' || tax_total || ' ' || total FROM sales "
                 "WHERE receipt_no = ?", ret),
            "475 475 0 0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments p JOIN sales s ON s.id = p.sale_id WHERE s.sale_type = 'return'"), 0);

  auto doc = papers::buildReceiptDocIn(ctx_, deps_, ret, "en");
  ASSERT_TRUE(doc) << doc.error();
  std::vector<std::string> printed;
  for (const auto& l : doc->Lines) printed.push_back(l.Name + " " + l.Amount);
  for (const auto& t : doc->Totals) printed.push_back(t.Label + " " + t.Amount);
  EXPECT_EQ(printed, (std::vector<std::string>{"Flat white £3.10", "Croissant £1.65", "Subtotal £4.75",
                                               "Discount -£4.75", "Tax £0.00", "TOTAL £0.00"}));
}

// A weighed line refunded in two parts, the second taking all the screen
// says is left, is refunded in full wherever it is asked: the order board
// lets it go, the screen offers nothing more. Below a gram is no quantity.
TEST_F(RefundTest, AWeighedSaleRefundedInTwoPartsIsRefundedInFull) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price, is_weighed) VALUES "
                                   "('cheese', 'CHS', 'Cheese', 1800, 1)"));
  const std::string receipt = SellLines({{.ItemID = "cheese", .SKU = "CHS", .Name = "Cheese", .Qty = 1.235,
                                          .UnitPrice = money::Money::FromMinor(1800)}});
  auto onBoard = [&] {
    auto orders = sales::OrderStatusRepo().ListRecentOrders(ctx_, fx_->db(), 50);
    EXPECT_TRUE(orders) << orders.error();
    return orders && std::any_of(orders->begin(), orders->end(), [&](const auto& o) { return o.ReceiptNo == receipt; });
  };
  ASSERT_TRUE(onBoard());

  // Less than a gram, or a part of one, is no quantity: never a return of a
  // gram for nothing.
  for (const char* typed : {"0.0004", "0.0005", "0.0009", "1.0004"}) {
    SCOPED_TRACE(typed);
    auto gram = Refund(receipt, {{"qty_0", typed}});
    EXPECT_EQ(gram.status, 400);
    EXPECT_EQ(gram.body, "invalid quantity for line 1\n");
  }
  EXPECT_EQ(Returns(), 0) << "nothing is given back for no goods";

  ASSERT_EQ(Refund(receipt, {{"qty_0", "0.5"}}).status, 200);
  EXPECT_TRUE(onBoard()) << "0.735 kg is still to be made";
  // All the screen offers as left.
  const std::string page = Get("/refund/" + receipt + "?lang=en", manager_token_).body;
  std::smatch left;
  ASSERT_TRUE(std::regex_search(page, left, std::regex(R"re(name="qty_0" value="0" min="0" max="([^"]+)")re")))
      << page;
  EXPECT_EQ(left[1].str(), "0.735");
  ASSERT_EQ(Refund(receipt, {{"qty_0", left[1].str()}}).status, 200);
  EXPECT_EQ(Count("SELECT SUM(total) FROM sales WHERE sale_type = 'return'"), 2223);
  EXPECT_FALSE(onBoard()) << "refunded in full, nothing is left to make";
  EXPECT_EQ(Get("/refund/" + receipt + "?lang=en", manager_token_).body.find(R"(name="qty_0")"), std::string::npos)
      << "nothing is left to refund";
  EXPECT_EQ(Refund(receipt, {{"qty_0", "0.001"}}).status, 409);
}

// A gram of flour at 4.00 a kilo comes to nothing: no return of nothing for
// goods that cost something, told in the shop's words; what is left of the
// line goes back whatever it comes to.
TEST_F(RefundTest, GoodsThatComeToNothingAtTheirPriceAreNotTakenBackForNothing) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price, is_weighed) VALUES "
                                   "('flour', 'FLR', 'Flour', 400, 1)"));
  const std::string receipt = SellLines({{.ItemID = "flour", .SKU = "FLR", .Name = "Flour", .Qty = 1.001,
                                          .UnitPrice = money::Money::FromMinor(400)}});
  auto nothing = Refund(receipt, {{"qty_0", "0.001"}});
  EXPECT_EQ(nothing.status, 400);
  EXPECT_NE(nothing.body.find("that little comes to nothing at its price"), std::string::npos) << nothing.body;
  EXPECT_EQ(Returns(), 0);
  ASSERT_EQ(Refund(receipt, {{"qty_0", "1"}}).status, 200);
  ASSERT_EQ(Refund(receipt, {{"qty_0", "0.001"}}).status, 200) << "all that is left clears the line";
  EXPECT_EQ(Returns(), 2);
}

// A line nothing is left of while a refund being made holds it (this
// till's of open outcome, or another till's on the main till) says it is
// held, not refunded: that refund may yet give nothing back.
TEST_F(RefundTest, TheScreenTellsAHeldLineFromARefundedOne) {
  const std::string receipt = Sell({Leg("cash", 2610)});
  const std::string sale = Text("SELECT id FROM sales WHERE receipt_no = ?", receipt);
  auto location = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
  ASSERT_TRUE(location);
  pos::SaleInput milk{.SaleType = "return", .SaleID = "bar-ret", .CashierID = cashier_, .TaxInclusive = true,
                      .Lines = {{.ItemID = "item-milk", .Name = "Milk", .Qty = 1,
                                 .UnitPrice = money::Money::FromMinor(210), .TaxRateBasisPoints = 2000,
                                 .LocationID = *location}},
                      .Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor(210)}},
                      .OriginalSaleID = sale, .ActorID = cashier_};
  // The sale came from Bar, whose refund of the milk is being made.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sales SET till_id = 'till-bar' WHERE id = ?", sale));
  ASSERT_TRUE(pos::HoldReturn(ctx_, fx_->db(), milk, 210, "till-bar"));
  ASSERT_EQ(Refund(receipt, {{"qty_0", "2"}}).status, 200);
  auto page = Get("/refund/" + receipt + "?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200);
  const std::string shown = testing::ShownText(page.body);
  EXPECT_NE(page.body.find(R"(data-testid="refund-held-1")"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Held by a refund not confirmed yet"), std::string::npos) << shown;
  EXPECT_EQ(page.body.find(R"(data-testid="refund-held-0")"), std::string::npos) << "the coffees went back";
  EXPECT_NE(shown.find("Fully refunded"), std::string::npos) << shown;
}

// An additional till holds the other tills' sales only in its copy: their
// receipts are neither refunded nor lost without a word, the screen names the
// till that sold them and where they are refunded.
TEST_F(RefundTest, ASaleOfAnotherTillSaysWhereItIsRefunded) {
  for (const auto& [receipt, till] : {std::pair<std::string, std::string>{"2-000000039", "Counter 2"},
                                      std::pair<std::string, std::string>{"3-000000007", ""}}) {
    ASSERT_TRUE(fx_->db().Exec(
        ctx_,
        "INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, origin_till_name, receipt_no, status, "
        "sale_type, tender_type, currency, subtotal, discount_total, tax_total, total, rounding, "
        "service_charge_amount, service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, local_date, "
        "received_at) VALUES (?, 1, 'e1', 'till-2', ?, ?, 'completed', 'sale', 'cash', 'GBP', 730, 0, 0, 730, 0, 0, "
        "0, 0, 0, '2027-01-02T09:00:00Z', '2027-01-02', '2027-01-02T09:00:01Z')",
        "m-" + receipt, till, receipt));
  }
  struct Case {
    std::string path, shown;
  } cases[] = {
      {"/refund/2-000000039", "Receipt 2-000000039 was sold on Counter 2. This till only keeps a copy of it"},
      {"/refund/3-000000007?lang=en", "Receipt 3-000000007 was sold on another till"},
      {"/refund/2-000000039?lang=ar", "على نقطة البيع الرئيسية"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Get(c.path, cashier_token_);
    EXPECT_EQ(res.status, 404);
    const std::string shown = testing::ShownText(res.body);
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
  }
  EXPECT_NE(testing::ShownText(Get("/refund/2-000000039", cashier_token_).body).find("This sale is on another till"),
            std::string::npos);
  EXPECT_EQ(Get("/refund/9-000000001", cashier_token_).status, 303) << "a receipt nobody holds goes to the journal";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0) << "nothing was refunded";
}

// A sold gift voucher is not refunded, so a sale of vouchers alone has no
// line to refund: the screen says why and leads to the voucher, and a sale
// of goods and a voucher says the voucher stays.
TEST_F(RefundTest, VouchersASaleSoldAreNotRefundedAndTheScreenSaysSo) {
  auto sell = [&](bool with_goods, const std::string& voucher) {
    auto location = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
    EXPECT_TRUE(location);
    pos::SaleInput in{.CashierID = cashier_, .Currency = "GBP", .TaxInclusive = true, .ActorID = cashier_,
                      .AllowNegativeInventory = true};
    int64_t total = 2000;
    if (with_goods) {
      in.Lines.push_back({.ItemID = "item-milk", .Name = "Milk", .Qty = 1, .UnitPrice = money::Money::FromMinor(210),
                          .TaxRateBasisPoints = 2000, .LocationID = *location});
      total += 210;
    }
    in.VoucherIssues.push_back({.VoucherID = voucher, .Amount = money::Money::FromMinor(2000)});
    in.Payments = {Leg("cash", total)};
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    EXPECT_TRUE(id) << id.error().message();
    // The voucher the tender's ledger writes beside the sale (the sale
    // writer alone leaves it to the ledger).
    EXPECT_TRUE(fx_->db().Exec(ctx_, "INSERT OR IGNORE INTO vouchers (id, status, original_amount, balance, currency, created_at) "
                                     "VALUES (?, 'active', 2000, 2000, 'GBP', '2027-01-02T09:00:00Z')",
                               voucher));
    EXPECT_TRUE(fx_->db().Exec(ctx_, "INSERT OR IGNORE INTO voucher_transactions (id, voucher_id, sale_id, type, amount) "
                                     "VALUES (?, ?, ?, 'issue', 2000)",
                               "vt-" + voucher, voucher, *id));
    return Text("SELECT receipt_no FROM sales WHERE id = ?", *id);
  };
  struct Case {
    bool with_goods;
    std::string voucher, lang, shown;
    bool submit_enabled;
  } cases[] = {
      {false, "GV-ONLY-1", "en", "Nothing on this sale can be refunded: it only sold or topped up gift vouchers", false},
      {false, "GV-ONLY-2", "ar", "لا شيء في هذا البيع يمكن استرداده", false},
      {true, "GV-MIXED-1", "en", "The gift vouchers this sale sold or topped up are not refunded here", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voucher);
    const std::string receipt = sell(c.with_goods, c.voucher);
    auto page = Get("/refund/" + receipt + "?lang=" + c.lang, manager_token_);
    ASSERT_EQ(page.status, 200);
    const std::string shown = testing::ShownText(page.body);
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_NE(page.body.find("href=\"/vouchers/" + c.voucher + "\""), std::string::npos) << "it leads to the voucher";
    const std::string submit = Between(page.body, R"(data-testid="refund-submit")", ">");
    EXPECT_EQ(submit.find("disabled") == std::string::npos, c.submit_enabled) << submit;
  }
  EXPECT_EQ(Get("/refund/" + SellCash(), manager_token_).body.find("refund-vouchers-note"), std::string::npos)
      << "a sale without vouchers says nothing of them";
}

TEST_F(RefundTest, TheScreenAndItsLiveTotal) {
  const std::string receipt = Sell({Leg("card", 1610, "txn-1"), Leg("cash", 1000)});
  ASSERT_EQ(Refund(receipt, {{"qty_1", "1"}}).status, 200);
  const std::string ret = Text("SELECT receipt_no FROM sales WHERE sale_type = 'return'");

  auto page = Get("/refund/" + receipt, cashier_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(name="qty_0" value="0" min="0" max="2")"), std::string::npos)
      << "a line starts at nothing, up to what is left: " << page.body;
  EXPECT_NE(page.body.find(R"(data-testid="refund-all")"), std::string::npos) << "a button fills in all that is left";
  EXPECT_EQ(page.body.find(R"(name="qty_1")"), std::string::npos) << "the milk went back already";
  EXPECT_NE(page.body.find("Fully refunded"), std::string::npos);
  EXPECT_NE(page.body.find(R"(name="manager_pin")"), std::string::npos) << "a cashier needs a manager";
  EXPECT_NE(page.body.find(R"(<option value="cash">)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<option value="card">)"), std::string::npos);
  EXPECT_EQ(Get("/refund/" + receipt, manager_token_).body.find(R"(name="manager_pin")"), std::string::npos);

  struct Redirect {
    std::string path, to;
  } redirects[] = {{"/refund/nope", "/journal"}, {"/refund/" + ret, "/journal/" + ret}};
  for (const auto& c : redirects) {
    auto res = Get(c.path, cashier_token_);
    EXPECT_EQ(res.status, 303) << c.path;
    EXPECT_EQ(res.Header("Location"), c.to) << c.path;
  }

  struct Preview {
    Fields form;
    std::string want;
  } previews[] = {
      {{{"receipt", receipt}, {"qty_0", "1"}}, "£12.00"},
      {{{"receipt", receipt}, {"qty_0", ""}}, "£0.00"},
      {{{"receipt", receipt}, {"qty_0", "5"}}, "—"},
      {{{"receipt", "nope"}, {"qty_0", "1"}}, "—"},
      {{{"receipt", ret}, {"qty_0", "1"}}, "—"},
  };
  for (const auto& p : previews) {
    auto res = PostForm("/api/refund/preview", cashier_token_, p.form);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, p.want) << p.form[1].second;
  }
}

}  // namespace
}  // namespace cv::pages::refunds

