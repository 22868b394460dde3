// The real program with a card-payment plug-in in its data folder that gets
// stuck on amounts ending in 19, and on giving back amounts ending in 29: in
// one build it loops until the till stops it, in the other it traps; it
// declines amounts ending in 39. Whatever the plug-in does, a payment, refund
// or reversal whose outcome nobody learned stays open until a person settles
// it: the plug-in's stop, a restart of the till and pressing Refund (or Ask
// again) again never turn it into a "not paid back", the sale takes no second
// refund meanwhile, and every open payment is on the list a manager settles.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/wasm/wasm_testing.h"
#include "tests/e2e/support/card_terminal.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

// Answers an authorisation or a refund at once, except for an amount ending
// in 19, or the reversal of one ending in 29, where it does what `stuck`
// says, and an amount ending in 39, which it declines.
std::string terminalC(std::string_view stuck) {
  return fmt::format(R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char in[1 << 16];

int main(int argc, char **argv) {{
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  const char *type = argc > 1 ? argv[1] : "";
  const char *p = strstr(in, "\"amount\":");
  long amount = p ? atol(p + 9) : 0;
  const char *id = strstr(in, "\"id\":\"");
  if (id) {{
    id += 6;
    const char *end = strchr(id, '"');
    fprintf(stderr, "%s %ld <%.*s>\n", type, amount, end ? (int)(end - id) : 0, id);
  }}
  if (amount % 100 == 19 || (amount % 100 == 29 && strstr(in, "\"reversal\":true"))) {{ {} }}
  if (amount % 100 == 39) {{
    printf("{{\"decline_code\":\"card_declined\"}}");
    return 2;
  }}
  printf("{{\"transaction_ref\":\"txn-%ld\"}}", amount);
  return 0;
}}
)",
                     stuck);
}

constexpr std::string_view kLoops = "volatile unsigned k = 0; for (;;) ++k;";
constexpr std::string_view kTraps = "__builtin_trap();";

const char* kJSON[] = {"Content-Type: application/json", "Accept: application/json"};

class PluginPaymentsE2E : public ::testing::Test {
 protected:
  // A German shop with five items and the terminal as its card method.
  void StartShop(std::string_view stuck) {
    std::string err;
    const std::string module = wasm::testing::WasiC(terminalC(stuck), &err);
    ASSERT_EQ(err, "");
    till_ = std::make_unique<Till>(tmp_.path() + "/till");
    till_->Start();
    till_->SetUp("Laden", "Front counter", "2468");
    till_->Stop();
    ASSERT_TRUE(till_->Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                            "('item-a', 'Pen', 'A119', 119, 1), ('item-b', 'Pad', 'B319', 319, 1), "
                            "('item-c', 'Clip', 'C101', 101, 1), ('item-d', 'Ink', 'D268', 268, 1), "
                            "('item-e', 'Ink pad', 'E248', 248, 1)"));
    InstallCardTerminal(*till_, module);
    till_->Start();
  }

  Reply Scan(std::string_view code) {
    return till_->Do("POST", "/api/pos/scan", "code=" + std::string(code), {"HX-Request: true"});
  }
  Reply Tender(const std::string& json) {
    return till_->Do("POST", "/api/pos/tender", json, {kJSON[0], kJSON[1]});
  }
  void ClearBasket() {
    Reply cleared = till_->Do("POST", "/api/pos/reset", "", {"HX-Request: true"});
    ASSERT_EQ(cleared.status, 200) << cleared.body;
  }
  // A completed card sale of the two items, by its receipt.
  std::string SellPadAndClip() {
    EXPECT_EQ(Scan("B319").status, 200);
    EXPECT_EQ(Scan("C101").status, 200);
    Reply sold = Tender(R"({"payments":[{"method":"card","amount":420}]})");
    EXPECT_EQ(sold.status, 200) << sold.body << till_->Output();
    return till_->Value("SELECT receipt_no FROM sales WHERE sale_type = 'sale' ORDER BY rowid DESC LIMIT 1");
  }
  // The refund screen's attempt id for the receipt.
  std::string RefundScreen(const std::string& receipt) {
    Reply page = till_->Do("GET", "/refund/" + receipt + "?lang=en");
    EXPECT_EQ(page.status, 200) << page.body;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="refund_attempt_id" value="([^"]+)")re")));
    return m.empty() ? "" : m[1].str();
  }
  Reply Refund(const std::string& receipt, const std::string& attempt, std::string method = "card",
               std::initializer_list<std::pair<std::string, std::string>> more = {}) {
    std::string form = Encode({{"receipt", receipt}, {"qty_0", "1"}, {"method", method}, {"refund_attempt_id", attempt}});
    if (more.size() > 0) form += "&" + Encode(more);
    return till_->Do("POST", "/api/refund", form);
  }
  // The open payments a manager settles, as "kind method amount".
  std::vector<std::string> Attention() {
    Reply list = till_->Do("GET", "/api/pay/attempts/attention");
    EXPECT_EQ(list.status, 200) << list.body;
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(list.body, nullptr, false);
    for (const auto& a : j["data"]["attempts"]) {
      out.push_back(fmt::format("{} {} {}", a.value("kind", ""), a.value("method", ""), a.value("amount_minor", 0)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string KeyOf(std::string_view kind) {
    return till_->Value(fmt::format("SELECT idempotency_key FROM payment_attempts WHERE kind = '{}' AND state = "
                                    "'unknown'",
                                    kind));
  }
  Reply Settle(const std::string& key, std::string decision) {
    return till_->Do("POST", "/api/pay/attempts/attention/resolve",
                     Encode({{"key", key}, {"decision", decision}, {"reason", "terminal_shows_none"},
                             {"override_pin", "2468"}}),
                     {"Accept: application/json"});
  }
  Reply AskAgain(const std::string& key) {
    return till_->Do("POST", "/api/pay/attempts/attention/retry", Encode({{"key", key}}), {"Accept: application/json"});
  }
  static std::string ErrorCode(const Reply& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j["error"].is_object() ? j["error"].value("code", "") : "";
  }
  std::string Returns() { return till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM sales WHERE sale_type = 'return'"); }
  std::string Sales() { return till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM sales"); }

  testsupport::TempDir tmp_{"cv-e2e-plugin-payments"};
  std::unique_ptr<Till> till_;
};

const std::string kOutcomeUnknown =
    "We couldn't confirm the refund with the card provider. Press Refund again on this screen to check it.\n";
const std::string kNotPaidBack =
    "The refund was not paid back to this method. Choose cash, or confirm that you paid it back on the card "
    "terminal.\n";

// The looping terminal: two card payments of 1.19 run out of time, a sale of
// 3.19 + 1.01 goes through, and the refund of the 3.19 line runs out of
// time a third time, which stops the plug-in. Pressing Refund again, after
// a restart too, still says the refund is not confirmed; a refund from
// another screen is held back; a person who saw it paid back on the terminal
// records it once; the card leg left open is settled on the list.
TEST_F(PluginPaymentsE2E, AnUnknownRefundStaysUnknownThroughTheStopARestartAndASecondPress) {
  StartShop(kLoops);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Scan("A119").status, 200);
  for (int press = 0; press < 2; ++press) {
    Reply held = Tender(R"({"payments":[{"method":"card","amount":119}]})");
    EXPECT_EQ(held.status, 409) << held.body;
    EXPECT_NE(held.body.find("\"payment_outcome_unknown\""), std::string::npos) << held.body;
  }
  EXPECT_TRUE(Attention().empty()) << "the held basket's payment is the sale screen's";
  ClearBasket();
  EXPECT_EQ(Attention(), std::vector<std::string>{"card card 119"});

  const std::string receipt = SellPadAndClip();
  ASSERT_FALSE(receipt.empty());
  const std::string attempt = RefundScreen(receipt);
  Reply first = Refund(receipt, attempt);
  EXPECT_EQ(first.status, 402) << first.body;
  EXPECT_EQ(first.body, kOutcomeUnknown);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM plugin_stalls") == "1";
  })) << "the third time-out within a minute stops the plug-in";

  Reply again = Refund(receipt, attempt);
  EXPECT_EQ(again.status, 402) << again.body;
  EXPECT_NE(again.body, kNotPaidBack);
  EXPECT_TRUE(again.body.starts_with("This refund is still not confirmed")) << again.body;

  till_->Stop();
  till_->Start();
  Reply after_restart = Refund(receipt, attempt);
  EXPECT_EQ(after_restart.status, 402) << after_restart.body;
  EXPECT_TRUE(after_restart.body.starts_with("This refund is still not confirmed")) << after_restart.body;
  Reply other_screen = Refund(receipt, RefundScreen(receipt), "cash");
  EXPECT_EQ(other_screen.status, 409) << "no second refund while one is open: " << other_screen.body;
  EXPECT_EQ(Returns(), "0");
  EXPECT_EQ(Attention(), (std::vector<std::string>{"card card 119", "refund card 319"}));

  Reply paid = Refund(receipt, attempt, "card", {{"confirmed_paid_back", "1"}});
  EXPECT_EQ(paid.status, 200) << paid.body << till_->Output();
  EXPECT_EQ(Returns(), "1");
  EXPECT_EQ(till_->Value("SELECT CAST(ABS(total) AS TEXT) FROM sales WHERE sale_type = 'return'"), "319");
  EXPECT_EQ(Attention(), std::vector<std::string>{"card card 119"});

  Reply settled = Settle(KeyOf("card"), "not_charged");
  EXPECT_EQ(settled.status, 200) << settled.body;
  EXPECT_TRUE(Attention().empty());
}

// The trapping terminal is never stopped, but each trap leaves its payment
// open: the card leg stays listed across a restart, the refund says it could
// not be confirmed on every press, and once a manager settles it as not paid
// back the sale takes a refund again.
TEST_F(PluginPaymentsE2E, EveryOpenPaymentOfATrappingPlugInIsListedUntilAManagerSettlesIt) {
  StartShop(kTraps);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Scan("A119").status, 200);
  Reply held = Tender(R"({"payments":[{"method":"card","amount":119}]})");
  EXPECT_EQ(held.status, 409) << held.body;
  till_->Stop();
  till_->Start();
  EXPECT_TRUE(Attention().empty()) << "the sale is back on the sale screen with its payment";
  ClearBasket();
  EXPECT_EQ(Attention(), std::vector<std::string>{"card card 119"}) << "the basket is gone; its payment is not";

  const std::string receipt = SellPadAndClip();
  ASSERT_FALSE(receipt.empty());
  const std::string attempt = RefundScreen(receipt);
  for (int press = 0; press < 3; ++press) {
    Reply refund = Refund(receipt, attempt);
    EXPECT_EQ(refund.status, 402) << refund.body;
    EXPECT_EQ(refund.body, kOutcomeUnknown);
  }
  EXPECT_EQ(till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM plugin_stalls"), "0") << "a trap is no time-out";
  EXPECT_EQ(Attention(), (std::vector<std::string>{"card card 119", "refund card 319"}));

  Reply settled = Settle(KeyOf("refund"), "not_charged");
  EXPECT_EQ(settled.status, 200) << settled.body;
  Reply cash = Refund(receipt, RefundScreen(receipt), "cash");
  EXPECT_EQ(cash.status, 200) << cash.body;
  EXPECT_EQ(Returns(), "1");
  EXPECT_EQ(Attention(), std::vector<std::string>{"card card 119"});
}

// A sale of 1.19 whose card payment traps, so nobody learns whether the
// customer was charged, survives a stop and a kill as a lock keeps it: it
// comes back on the sale screen, not among the parked orders, with the
// warning; no other way to pay and no change of the sale is taken; the card
// is asked again under the key it was asked under, never a second one. Only
// clearing the sale hands its payment to the list a manager settles.
TEST_F(PluginPaymentsE2E, ASaleWhoseCardPaymentIsOpenComesBackOnTheSaleScreenAfterAStopAndAKill) {
  StartShop(kTraps);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Scan("A119").status, 200);
  Reply held = Tender(R"({"payments":[{"method":"card","amount":119}]})");
  ASSERT_EQ(held.status, 409) << held.body;
  const std::string key = KeyOf("card");
  ASSERT_FALSE(key.empty());
  auto comesBack = [&](std::string_view how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM held_sales"), "0") << "not parked";
    Reply basket = till_->Do("GET", "/ui/basket?lang=en");
    EXPECT_NE(basket.body.find("Pen"), std::string::npos) << basket.body;
    EXPECT_NE(basket.body.find("data-testid=\"payment-held\""), std::string::npos) << basket.body;
    Reply cash = Tender(R"({"payments":[{"method":"cash","amount":119}]})");
    EXPECT_EQ(cash.status, 409) << cash.body;
    EXPECT_EQ(ErrorCode(cash), "payment_outcome_unknown") << cash.body;
    Reply scan = Scan("C101");
    EXPECT_EQ(scan.status, 409) << scan.body;
    EXPECT_NE(scan.body.find("waiting for a card payment"), std::string::npos) << scan.body;
    EXPECT_TRUE(Attention().empty()) << "the sale screen settles its own payment";
    Reply again = Tender(R"({"payments":[{"method":"card","amount":119}]})");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM payment_attempts WHERE kind = 'card'"), "1")
        << "asked again under its key";
    EXPECT_EQ(KeyOf("card"), key);
    EXPECT_EQ(Sales(), "0");
  };
  till_->Stop();
  till_->Start();
  comesBack("stopped");
  till_->Kill();
  till_->Start();
  comesBack("killed");
  ClearBasket();
  EXPECT_EQ(Attention(), std::vector<std::string>{"card card 119"});
}

// The same sale with a terminal that is still at the charge when the till
// is killed: the sale comes back held on that payment, which is asked again
// under its key.
TEST_F(PluginPaymentsE2E, ASaleKilledInTheMiddleOfItsCardChargeComesBackHeldOnIt) {
  StartShop(kLoops);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Scan("A119").status, 200);
  std::thread tender([&] { Tender(R"({"payments":[{"method":"card","amount":119}]})"); });
  ASSERT_TRUE(testsupport::Eventually([&] {
    return till_->Value("SELECT state FROM payment_attempts WHERE kind = 'card'") == "pending";
  })) << till_->Output();
  const std::string key = till_->Value("SELECT idempotency_key FROM payment_attempts WHERE kind = 'card'");
  till_->Kill();
  tender.join();
  till_->Start();
  EXPECT_EQ(till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM held_sales"), "0") << "not parked";
  Reply basket = till_->Do("GET", "/ui/basket?lang=en");
  EXPECT_NE(basket.body.find("data-testid=\"payment-held\""), std::string::npos) << basket.body;
  EXPECT_EQ(ErrorCode(Tender(R"({"payments":[{"method":"cash","amount":119}]})")), "payment_outcome_unknown");
  Reply again = Tender(R"({"payments":[{"method":"card","amount":119}]})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM payment_attempts WHERE kind = 'card'"), "1");
  EXPECT_EQ(KeyOf("card"), key) << "asked again under the key it was asked under";
}

// The till dies after the terminal charged 4.20 and before the sale was
// stored: after the start the charge is on the list a manager settles,
// "charged, no sale stored", and the terminal gives it back under the key
// it was taken under.
TEST_F(PluginPaymentsE2E, ACardChargedForASaleTheTillNeverStoredIsListedAfterTheStart) {
  StartShop(kLoops);
  if (HasFatalFailure()) return;
  till_->Stop();
  till_->Env["CV_FAULT_POINT"] = "tender.before_sale_commit:1";
  till_->Start();
  ASSERT_EQ(Scan("B319").status, 200);
  ASSERT_EQ(Scan("C101").status, 200);
  Reply lost = Tender(R"({"payments":[{"method":"card","amount":420}]})");
  EXPECT_EQ(lost.status, 0) << "the till died: " << lost.body;
  till_->Kill();
  till_->Env.erase("CV_FAULT_POINT");
  till_->Start();
  EXPECT_EQ(Sales(), "0");
  EXPECT_EQ(Attention(), std::vector<std::string>{"reversal card 420"}) << till_->Output();
  Reply page = till_->Do("GET", "/payments/attention?lang=en");
  EXPECT_NE(page.body.find("Charged, no sale stored"), std::string::npos) << page.body;
  const std::string key = KeyOf("reversal");
  const std::string charged = till_->Value("SELECT idempotency_key FROM payment_attempts WHERE kind = 'card'");
  EXPECT_EQ(key, "reversal:" + charged);
  Reply back = AskAgain(key);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(Attention().empty());
}

// A backup, then a card refund of the 3.19 line whose outcome nobody
// learns (its hold kept) and a card payment of 1.19 left open: the restore of
// that backup carries both, and says so when it is staged. After the start
// both are still on the list a manager settles, and the refunded line is
// offered to nobody a second time: a cash refund of it is refused.
TEST_F(PluginPaymentsE2E, ARestoreCarriesTheOpenCardPaymentAndRefundAndTheRefundsHold) {
  StartShop(kTraps);
  if (HasFatalFailure()) return;
  const std::string receipt = SellPadAndClip();
  ASSERT_FALSE(receipt.empty());
  ASSERT_EQ(till_->Do("POST", "/api/backup/now", "").status, 200);
  std::string backup;
  for (const auto& e : std::filesystem::directory_iterator(till_->Dir() + "/backups")) {
    if (e.path().extension() == ".db") backup = e.path().filename().string();
  }
  ASSERT_FALSE(backup.empty());
  Reply open_refund = Refund(receipt, RefundScreen(receipt));
  ASSERT_EQ(open_refund.status, 402) << open_refund.body;
  ASSERT_EQ(Scan("A119").status, 200);
  ASSERT_EQ(Tender(R"({"payments":[{"method":"card","amount":119}]})").status, 409);
  ClearBasket();
  ASSERT_EQ(Attention(), (std::vector<std::string>{"card card 119", "refund card 319"}));

  Reply staged = till_->Do("POST", "/api/backup/restore?lang=en", Encode({{"name", backup}, {"override_pin", "2468"}}));
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_NE(staged.body.find("data-testid=\"restore-carried\""), std::string::npos) << staged.body;
  EXPECT_NE(staged.body.find("Card payment"), std::string::npos) << staged.body;
  EXPECT_NE(staged.body.find("Refund"), std::string::npos) << staged.body;
  till_->Stop();
  till_->Start();
  EXPECT_NE(till_->Output().find("payment(s) of open outcome and 1 refund hold(s) carried"), std::string::npos)
      << till_->Output();
  EXPECT_EQ(Attention(), (std::vector<std::string>{"card card 119", "refund card 319"})) << till_->Output();
  Reply cash = Refund(receipt, RefundScreen(receipt), "cash");
  EXPECT_EQ(cash.status, 409) << "no second refund while one is open: " << cash.body;
  EXPECT_EQ(Returns(), "0");
}

// A card leg of 1.29 is taken, the next leg of 1.39 is declined, and giving
// the 1.29 back runs out of time: the sale is refused and nothing is sold,
// but the card money is no decline and no loss. Asked again it runs out of
// time twice more, which stops the plug-in, and then it is not asked at
// all; it stays listed for a manager through the stop and a restart, cannot
// be put away as "not charged", and is settled once a manager says the
// terminal shows it went back.
TEST_F(PluginPaymentsE2E, CardMoneyWhoseReversalRanOutOfTimeIsListedUntilItWentBack) {
  StartShop(kLoops);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Scan("D268").status, 200);
  Reply refused = Tender(R"({"payments":[{"method":"card","amount":129},{"method":"card","amount":139}]})");
  EXPECT_EQ(refused.status, 402) << refused.body;
  EXPECT_EQ(Sales(), "0");
  EXPECT_EQ(Attention(), std::vector<std::string>{"reversal card 129"});
  const std::string key = KeyOf("reversal");
  ASSERT_FALSE(key.empty());
  const std::string why = "SELECT reason FROM payment_attempts WHERE idempotency_key = '" + key + "'";
  EXPECT_EQ(till_->Value(why), "plugin_stopped_mid_step");

  for (int press = 0; press < 2; ++press) {
    Reply again = AskAgain(key);
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(ErrorCode(again), "still_open") << again.body;
  }
  ASSERT_TRUE(testsupport::Eventually([&] {
    return till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM plugin_stalls") == "1";
  })) << "three reversals in a row ran out of time";
  Reply stopped = AskAgain(key);
  EXPECT_EQ(stopped.status, 409) << stopped.body;
  EXPECT_EQ(ErrorCode(stopped), "plugin_not_running") << stopped.body;
  EXPECT_EQ(till_->Value(why), "plugin_stopped_mid_step") << "the stop decides nothing";
  EXPECT_EQ(Attention(), std::vector<std::string>{"reversal card 129"});

  till_->Stop();
  till_->Start();
  EXPECT_EQ(Attention(), std::vector<std::string>{"reversal card 129"}) << "a restart decides nothing";
  Reply page = till_->Do("GET", "/payments/attention?lang=en");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Card money to give back"), std::string::npos) << page.body;
  for (const char* decision : {"not_charged", "charged_refund_at_provider"}) {
    Reply wrong = Settle(key, decision);
    EXPECT_EQ(wrong.status, 409) << decision << ": " << wrong.body;
    EXPECT_EQ(ErrorCode(wrong), "reversal_open") << decision;
  }
  EXPECT_EQ(Attention(), std::vector<std::string>{"reversal card 129"});

  Reply back = Settle(key, "given_back");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(Attention().empty());
  EXPECT_EQ(till_->Value("SELECT state || ' ' || reason FROM payment_attempts WHERE idempotency_key = '" + key + "'"),
            "approved confirmed_on_terminal");
  EXPECT_EQ(Settle(key, "given_back").status, 409) << "a second press finds it settled";
}

// A basket holding a taken card leg of 1.29 and a trapped one of 1.19 is
// cleared; giving the 1.29 back traps too. Both are listed, the toast names
// the list, asking the plug-in again leaves the reversal open every time,
// and a person who gave it back on the terminal settles it.
TEST_F(PluginPaymentsE2E, ADroppedBasketsCardMoneyThatATrapKeptIsListedAndAskedAgain) {
  StartShop(kTraps);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Scan("E248").status, 200);
  Reply held = Tender(R"({"payments":[{"method":"card","amount":129},{"method":"card","amount":119}]})");
  EXPECT_EQ(held.status, 409) << held.body;
  EXPECT_TRUE(Attention().empty()) << "the held basket's payments are the sale screen's";

  Reply cleared = till_->Do("POST", "/api/pos/reset?lang=en", "", {"HX-Request: true"});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_NE(cleared.body.find("Payments needing attention"), std::string::npos) << cleared.body;
  EXPECT_EQ(Attention(), (std::vector<std::string>{"card card 119", "reversal card 129"}));
  const std::string key = KeyOf("reversal");
  ASSERT_FALSE(key.empty());

  for (int press = 0; press < 2; ++press) {
    Reply again = AskAgain(key);
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(ErrorCode(again), "still_open") << again.body;
  }
  EXPECT_EQ(Attention(), (std::vector<std::string>{"card card 119", "reversal card 129"}));
  EXPECT_EQ(till_->Value("SELECT CAST(COUNT(*) AS TEXT) FROM audit_log WHERE action = 'reversal_retry'"), "2");

  Reply back = Settle(key, "given_back");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Attention(), std::vector<std::string>{"card card 119"});
  EXPECT_EQ(AskAgain(key).status, 409) << "a settled reversal is asked no more";
  EXPECT_EQ(Sales(), "0");
}

}  // namespace
}  // namespace cv::e2e
