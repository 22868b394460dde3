// A tender held on a tap payment, finished or tried again from the tap panel
// on the real server over a real database: a scripted tap plug-in, a
// scripted payment broker and two card readers. What the panel's own button
// posts is what the sale screen would post, so the sale stored is the one
// the first press asked for: every leg with its voucher, tip and reader, the
// tender's own discount and note.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/pages/tender/tap_pay.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/payments/payments_testing.h"
#include "internal/l10n/translate.h"
#include "internal/pos/card_reader_legs_testing.h"
#include "internal/pos/decline_refusal_testing.h"
#include "internal/pos/service.h"
#include "internal/pos/tap_testing.h"
#include "internal/pos/voucher_ledger_testing.h"

namespace cv::pages::tender {
namespace {

using payments::testing::InstallPaymentPlugin;
using payments::testing::ScriptedBus;

// One stored payment as the books keep it.
struct PaidLeg {
  std::string method;
  int64_t amount = 0;
  int64_t change = 0;
  int64_t tip = 0;
  std::string voucher;
  std::string terminal;
  bool operator==(const PaidLeg&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PaidLeg& l) {
  return os << l.method << " " << l.amount << " change " << l.change << " tip " << l.tip << " voucher "
            << l.voucher << " terminal " << l.terminal;
}

// The broker's word on a payment: it went through, for amount.
std::string brokerPaid(int64_t amount) {
  return nlohmann::json{{"id", "pi_7"},       {"status", "succeeded"}, {"amount_received_minor", amount},
                        {"currency", "gbp"}, {"card_brand", "visa"},   {"last4", "4242"}}
      .dump();
}

class TapFinishTest : public testing::POSAPITest {
 protected:
  void SetUp() override {
    POSAPITest::SetUp();
    TenderShop();
    sale_services_.PaymentBus = bus_;
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "tap-pay", "tap", "payment.tap.requested",
                                          {"payment.tap.readers"}, 0, R"({"tap": true, "provider": "acme"})"));
    // Two readers at the counter: a leg says which one it goes to.
    for (std::string id : {"tap-a", "tap-b"}) {
      auto reader = pos::postest::TestReader(id, "cloud", "internet");
      reader.PluginID = "tap-pay";
      readers_->by_method["tap"].push_back(reader);
    }
    sale_services_.CardReaders = readers_;
    registerTapPay(router_, deps_, sale_services_);
    resetTapCheckTimesForTest();
  }
  void TearDown() override {
    resetTapCheckTimesForTest();
    POSAPITest::TearDown();
  }

  void Scan(std::string code) { ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", code}}).status, 200); }
  // json: the caller reads JSON answers; else the sale screen's.
  http::testing::CurlResult Tender(const std::string& body, const std::string& token, bool json = true) {
    return client_.Do("POST", URL("/api/pos/tender"), body,
                      {Cookie(token), "Content-Type: application/json",
                       json ? "Accept: application/json" : "HX-Request: true"});
  }
  int64_t Count(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  std::vector<PaidLeg> Paid() {
    std::vector<PaidLeg> out;
    auto rows = fx_->db().Query(ctx_,
                                "SELECT method_id, amount, change_given, tip_amount, COALESCE(voucher_id, ''), "
                                "COALESCE(terminal_id, '') FROM payments ORDER BY rowid");
    while (rows && rows->Next()) {
      PaidLeg l;
      EXPECT_TRUE(rows->Scan(l.method, l.amount, l.change, l.tip, l.voucher, l.terminal));
      out.push_back(l);
    }
    return out;
  }
  // The fields the button with this test id posts, as the panel drew them.
  std::vector<std::pair<std::string, std::string>> ButtonPosts(const std::string& html, std::string_view testid) {
    std::vector<std::pair<std::string, std::string>> out;
    const size_t at = html.find(fmt::format("data-testid=\"{}\"", testid));
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << testid << " in " << html;
      return out;
    }
    const size_t end = html.find('>', at);
    const size_t vals = html.find("hx-vals=", at);
    if (vals == std::string::npos || vals > end) return out;
    const char quote = html[vals + 8];
    std::string text = html.substr(vals + 9, html.find(quote, vals + 9) - vals - 9);
    for (size_t p; (p = text.find("&#34;")) != std::string::npos;) text.replace(p, 5, "\"");
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(j.is_object()) << text;
    for (const auto& [k, v] : j.items()) out.emplace_back(k, v.get<std::string>());
    return out;
  }
  // The tap leg the basket is held on.
  pos::UnknownLeg HeldTap() {
    for (const auto& l : deps_.Engine->PendingTender().Unknown) {
      if (l.Tap) return l;
    }
    ADD_FAILURE() << "no tap leg held";
    return {};
  }
  // The tap plug-in takes the payment to the provider, opening it there
  // under the leg's key for the amount it was asked.
  payments::testing::Script TapTaken() {
    return {.answer = "{}", .at_charge_of = [this](const std::string& key, const std::string& payload) {
              auto asked = nlohmann::json::parse(payload, nullptr, false);
              payments::PaymentAttempt a{.Key = key, .Provider = "acme",
                                         .AmountMinor = asked.value("amount", int64_t{0}), .Currency = "GBP"};
              EXPECT_TRUE(payments::PaymentAttemptRepo().Begin(ctx_, fx_->db(), a));
            }};
  }
  // The amounts the tap plug-in was asked for since call number from.
  std::vector<int64_t> TapAmountsAsked(size_t from = 0) {
    std::vector<int64_t> out;
    auto calls = bus_->Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].event != "payment.tap.authorize") continue;
      out.push_back(nlohmann::json::parse(calls[i].payload, nullptr, false).value("amount", int64_t{-1}));
    }
    return out;
  }
  void FreshVoucher() {
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM payments"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM voucher_transactions"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM vouchers"));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO vouchers (id, original_amount, balance, currency, purpose, status) "
                                     "VALUES ('GV-5', 500, 500, 'GBP', 'multi_purpose', 'active')"));
  }
  // The stored sale's discount and note.
  std::pair<int64_t, std::string> SaleDiscountAndNote() {
    auto sale = fx_->db().QueryRow(ctx_, "SELECT discount_total, COALESCE(note, '') FROM sales ORDER BY rowid DESC LIMIT 1");
    std::pair<int64_t, std::string> out{-1, ""};
    EXPECT_TRUE(sale.Scan(out.first, out.second));
    return out;
  }

  std::shared_ptr<ScriptedBus> bus_ = std::make_shared<ScriptedBus>();
  std::shared_ptr<pos::postest::ScriptedReaders> readers_ = std::make_shared<pos::postest::ScriptedReaders>();
};

// A tap the provider had not confirmed when the tender asked it, or whose
// plug-in could not tell, holds the basket; once a check finds it paid, the
// panel's "Continue" stores the sale
// the first press asked for, whoever presses it, without the card being
// taken again: a voucher leg is spent in the sale's commit, a tip stays the
// tip, the leg stays on the reader it was taken on, and the tender's own
// discount and note are the sale's.
TEST_F(TapFinishTest, ContinueStoresTheTenderTheFirstPressAsked) {
  pos::postest::ScopedStoreVoucherLedger ledger;
  pos::testing::BrokerScope broker;
  struct Case {
    std::string name;
    std::string body;  // the first press
    std::string token;
    std::vector<PaidLeg> want;
    int64_t voucher = 500;  // GV-5's balance afterwards
    int64_t discount = 0;
    std::string note;
    bool plugin_unsure = false;  // the plug-in took the payment and could not tell its end
  };
  const std::vector<Case> cases = {
      {"a voucher leg beside the tap",
       R"({"payments":[{"method":"voucher","amount":300,"voucher_id":"GV-5"},{"method":"tap","amount":900}]})",
       cashier_token_, {{"voucher", 300, 0, 0, "GV-5", ""}, {"tap", 900, 0, 0, "", "ref-tap-a"}}, 200},
      {"a tipped tap beside cash", R"({"payments":[{"method":"tap","amount":450,"tip":50},{"method":"cash","amount":800}]})",
       cashier_token_, {{"tap", 450, 0, 50, "", "ref-tap-a"}, {"cash", 800, 0, 0, "", ""}}},
      {"a tap on the second reader", R"({"payments":[{"method":"tap","amount":1200,"reader":"tap-b"}]})",
       cashier_token_, {{"tap", 1200, 0, 0, "", "ref-tap-b"}}},
      // A manager's discount stands for the sale the card already paid,
      // though the cashier presses "Continue".
      {"the tender's own discount and note",
       R"({"discount":100,"note":"window seat","payments":[{"method":"tap","amount":1100}]})", manager_token_,
       {{"tap", 1100, 0, 0, "", "ref-tap-a"}}, 500, 100, "window seat"},
      {"a voucher leg beside a tap its plug-in could not tell",
       R"({"payments":[{"method":"voucher","amount":300,"voucher_id":"GV-5"},{"method":"tap","amount":900}]})",
       cashier_token_, {{"voucher", 300, 0, 0, "GV-5", ""}, {"tap", 900, 0, 0, "", "ref-tap-a"}}, 200, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshVoucher();
    payments::testing::Script taken = TapTaken();
    if (c.plugin_unsure) taken.refusal = pos::postest::declineRefusal("outcome_unknown");
    bus_->Subscribe("payment.tap.authorize", taken);
    const size_t asked_before = bus_->Calls().size();
    broker->Answer("session_status", "", "broker_unavailable");
    Scan("COF");
    // Without a reader named, a leg for a method with two readers asks
    // which; the first press names the one it was taken on.
    std::string body = c.body;
    if (body.find("\"reader\"") == std::string::npos) {
      body.replace(body.find("\"method\":\"tap\""), 14, R"("method":"tap","reader":"tap-a")");
    }
    auto first = Tender(body, c.token);
    ASSERT_EQ(first.status, 409) << first.body;
    ASSERT_NE(first.body.find("\"payment_outcome_unknown\""), std::string::npos) << first.body;
    const pos::UnknownLeg leg = HeldTap();

    broker->Answer("session_status", brokerPaid(leg.Amount.Minor()));
    auto checked = PostForm("/pay/tap/check", cashier_token_, {{"leg", "0"}}, {"HX-Request: true"});
    ASSERT_EQ(checked.status, 200) << checked.body;
    ASSERT_NE(checked.body.find("data-state=\"paid_already\""), std::string::npos) << checked.body;

    const int64_t sales_before = Count("SELECT COUNT(*) FROM sales");
    auto done = PostForm("/api/pos/tender", cashier_token_, ButtonPosts(checked.body, "tap-continue"),
                         {"HX-Request: true"});
    ASSERT_EQ(done.status, 200) << done.body.substr(0, 600);
    ASSERT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before + 1) << done.body.substr(0, 600);
    EXPECT_EQ(Paid(), c.want);
    EXPECT_EQ(TapAmountsAsked(asked_before).size(), 1u) << "the card is taken once";
    EXPECT_EQ(Count("SELECT balance FROM vouchers WHERE id = 'GV-5'"), c.voucher);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = 'GV-5'"), c.voucher == 500 ? 0 : 1);
    EXPECT_EQ(SaleDiscountAndNote(), std::pair(c.discount, c.note));
    EXPECT_TRUE(deps_.Engine->TenderLock().empty());
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM payment_attempts WHERE idempotency_key = '{}' AND sale_id != ''",
                                leg.RequestID)),
              1)
        << "the tap's charge stands for the sale";
  }
}

// A tap found not paid, or one that could not start, leaves the sale free to
// be paid again, and the panel's "Try again" asks the tender its first press
// asked once more, whoever presses it: the voucher, the tip, the cash beside
// the tap and the tender's own discount and note, never the panel's one way
// to pay for the whole sale.
TEST_F(TapFinishTest, TryAgainAsksTheTenderTheFirstPressAsked) {
  pos::postest::ScopedStoreVoucherLedger ledger;
  pos::testing::BrokerScope broker;
  enum class Way { kNotPaid, kNotStarted, kHeldForAManager };
  struct Case {
    std::string name;
    Way way;
    std::string body;  // the first press
    std::string token;
    int64_t tap = 0;  // what the tap takes
    std::vector<PaidLeg> want;
    int64_t voucher = 500;  // GV-5's balance afterwards
    int64_t discount = 0;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"a voucher leg beside a tap found not paid", Way::kNotPaid,
       R"({"payments":[{"method":"voucher","amount":300,"voucher_id":"GV-5"},{"method":"tap","amount":900,"reader":"tap-a"}]})",
       cashier_token_, 900, {{"voucher", 300, 0, 0, "GV-5", ""}, {"tap", 900, 0, 0, "", "ref-tap-a"}}, 200},
      {"a tipped tap beside cash that could not start", Way::kNotStarted,
       R"({"payments":[{"method":"tap","amount":450,"tip":50,"reader":"tap-b"},{"method":"cash","amount":800}]})",
       cashier_token_, 450, {{"tap", 450, 0, 50, "", "ref-tap-b"}, {"cash", 800, 0, 0, "", ""}}},
      {"a manager's discount and note, held back by a tap waiting for a manager", Way::kHeldForAManager,
       R"({"discount":100,"note":"window seat","payments":[{"method":"tap","amount":1100,"reader":"tap-a"}]})",
       manager_token_, 1100, {{"tap", 1100, 0, 0, "", "ref-tap-a"}}, 500, 100, "window seat"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshVoucher();
    resetTapCheckTimesForTest();
    broker->Answer("session_status", "", "broker_unavailable");
    Scan("COF");
    std::string panel;
    switch (c.way) {
      case Way::kNotPaid: {
        bus_->Subscribe("payment.tap.authorize", TapTaken());
        ASSERT_EQ(Tender(c.body, c.token).status, 409);
        broker->Answer("session_status", R"({"id":"pi_7","status":"canceled","currency":"gbp"})");
        auto checked = PostForm("/pay/tap/check", cashier_token_, {{"leg", "0"}}, {"HX-Request: true"});
        panel = checked.body;
        break;
      }
      case Way::kNotStarted:
        bus_->Subscribe("payment.tap.authorize", {.refusal = pos::postest::declineRefusal("start_failed")});
        panel = Tender(c.body, c.token, false).body;
        break;
      case Way::kHeldForAManager: {
        // Another tap of the same provider waits for a manager.
        const std::string open = fmt::format("k-open-{}", ++n);
        ASSERT_TRUE(payments::PaymentAttemptRepo().Begin(
            ctx_, fx_->db(), {.Key = open, .Provider = "acme", .AmountMinor = 500, .Currency = "GBP"}));
        ASSERT_TRUE(payments::PaymentAttemptRepo().Mark(ctx_, fx_->db(), open, payments::kAttemptUnknown, {}));
        panel = Tender(c.body, c.token, false).body;
        ASSERT_NE(panel.find(l10n::T("en", "tap.attention.start_refused").str()), std::string::npos) << panel;
        // The manager settles it on the payments needing attention.
        ASSERT_TRUE(payments::PaymentAttemptRepo().Mark(ctx_, fx_->db(), open, payments::kAttemptResolvedNotCharged,
                                                        {.Reason = "manager_override"}));
        break;
      }
    }
    ASSERT_NE(panel.find("tap-try-again"), std::string::npos) << panel;
    EXPECT_TRUE(deps_.Engine->TenderLock().empty()) << "the sale is free to be paid again";

    bus_->Subscribe("payment.tap.authorize", TapTaken());
    broker->Answer("session_status", brokerPaid(c.tap));
    const size_t asked_before = bus_->Calls().size();
    const int64_t sales_before = Count("SELECT COUNT(*) FROM sales");
    auto done = PostForm("/api/pos/tender", cashier_token_, ButtonPosts(panel, "tap-try-again"), {"HX-Request: true"});
    EXPECT_EQ(TapAmountsAsked(asked_before), std::vector<int64_t>{c.tap}) << "the tap asked for its own part";
    ASSERT_EQ(done.status, 200) << done.body.substr(0, 600);
    ASSERT_EQ(Count("SELECT COUNT(*) FROM sales"), sales_before + 1) << done.body.substr(0, 600);
    EXPECT_EQ(Paid(), c.want);
    EXPECT_EQ(Count("SELECT balance FROM vouchers WHERE id = 'GV-5'"), c.voucher);
    EXPECT_EQ(SaleDiscountAndNote(), std::pair(c.discount, c.note));
  }
}

}  // namespace
}  // namespace cv::pages::tender
