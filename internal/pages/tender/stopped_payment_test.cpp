// A payment plug-in that the till's own WebAssembly runtime has to stop: a
// card terminal's authorize that never ends (or crashes) may have charged the
// card, so the tender holds the basket as an unknown outcome instead of
// inviting the cashier to take the money again, and every retry of the same
// tender asks under the same event id.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/dbtest/log_capture.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/paths/paths.h"
#include "internal/pos/service.h"
#include "internal/pages/tender/tap_attention.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::pages::tender {
namespace {

namespace fs = std::filesystem;
using payments::testing::InstallPaymentPlugin;

// Tells on its standard error which event it was asked under, then does
// what its name says: loops for ever, traps, or declines.
std::string terminalC(std::string_view then) {
  return fmt::format(R"(
#include <stdio.h>
#include <string.h>

static char in[1 << 16];

int main(void) {{
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  const char *id = strstr(in, "\"id\":\"");
  if (id) {{
    id += 6;
    const char *end = strchr(id, '"');
    fprintf(stderr, "asked under <%.*s>\n", end ? (int)(end - id) : 0, id);
  }}
  {}
}}
)",
                     then);
}

constexpr std::string_view kLoops = "volatile unsigned k = 0; for (;;) ++k;";
constexpr std::string_view kTraps = "__builtin_trap();";
constexpr std::string_view kDeclines = R"(printf("{\"decline_code\":\"insufficient_funds\"}"); return 2;)";

class StoppedPaymentTest : public testing::POSAPITest {
 protected:
  void SetUp() override {
    POSAPITest::SetUp();
    paths::SetDataDir(fx_->dir());
    deps_.State.TaxInclusive = true;
    deps_.State.TaxRateBP = 2000;
    deps_.State.Currency = "GBP";
    deps_.State.AllowNegativeInventory = true;
    sale_services_.PaymentBus = eventbus::PaymentBusOver(eventbus::SharedBus(deps_.Db));
    registerTapAttention(router_, deps_, sale_services_);
  }
  void TearDown() override {
    rt_.reset();
    eventbus::SharedBus().ResetSubscribers();
    POSAPITest::TearDown();
  }
  void InstallTerminal(std::string_view then) {
    std::string err;
    const std::string module = wasm::testing::WasiC(terminalC(then), &err);
    ASSERT_EQ(err, "");
    ASSERT_INSTALLED(InstallPaymentPlugin(ctx_, fx_->db(), "term-pay", "card", "payment.card.requested",
                                          {"payment.card.authorize"}));
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                                     "('term-pay/events:receive', 'term-pay', 'events:receive', 1)"));
    const fs::path file = fs::path(paths::Plugins()) / "term-pay" / "1.0.0" / "plugin.wasm";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << module;
    rt_ = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
    rt_->SetBaseTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    rt_->Sync(ctx_, deps_.Db);
    ASSERT_TRUE(rt_->Loaded("term-pay"));
  }
  http::testing::CurlResult Tender(const std::string& json) {
    return client_.Do("POST", URL("/api/pos/tender"), json,
                      {Cookie(cashier_token_), "Content-Type: application/json", "Accept: application/json"});
  }
  template <class... A>
  int64_t Count(std::string_view sql, const A&... args) {
    return fx_->db().QueryRow(ctx_, sql, args...).template Get<int64_t>().value_or(-1);
  }
  // The event ids the terminal told of, in order.
  static std::vector<std::string> AskedUnder(const dbtest::LogCapture& logs) {
    std::vector<std::string> ids;
    static const std::regex asked("asked under <([^>]*)>");
    for (const auto& line : logs.Matching("asked under <")) {
      std::smatch m;
      if (std::regex_search(line, m, asked)) ids.push_back(m[1]);
    }
    return ids;
  }

  void ExpectHeld(std::string_view then);
  void ExpectListedAndSettled(std::string_view then);
  // The attempts the attention list shows, as "kind state method amount".
  std::vector<std::string> Listed() {
    auto res = Get("/api/pay/attempts/attention", manager_token_);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    for (const auto& a : j["data"]["attempts"]) {
      out.push_back(fmt::format("{} {} {} {}", a.value("kind", ""), a.value("state", ""), a.value("method", ""),
                                a.value("amount_minor", 0)));
    }
    return out;
  }
  // Clears the basket as a manager does, dropping a tender held on an
  // unknown outcome.
  void ClearBasket() {
    auto res = Post("/api/pos/reset", manager_token_, {});
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(deps_.Engine->TenderLock().empty());
  }

  std::unique_ptr<wasmrt::WasmRuntime> rt_;
};

// The terminal is stopped on the first tender: the basket is held as an
// unknown outcome, another way to pay is refused, and the retry asks the
// terminal under the same id and stays held.
void StoppedPaymentTest::ExpectHeld(std::string_view then) {
  InstallTerminal(then);
  if (HasFatalFailure()) return;
  dbtest::LogCapture logs;
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  const std::string card = R"({"payments":[{"method":"card","amount":1200}]})";

  auto first = Tender(card);
  EXPECT_EQ(first.status, 409) << first.body;
  EXPECT_NE(first.body.find("\"payment_outcome_unknown\""), std::string::npos) << first.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_FALSE(deps_.Engine->TenderLock().empty()) << "the basket is held on this tender";
  auto pending = deps_.Engine->PendingTender();
  ASSERT_EQ(pending.Unknown.size(), 1u);
  EXPECT_EQ(pending.Unknown[0].MethodID, "card");
  EXPECT_EQ(pending.Unknown[0].Amount.Minor(), 1200);
  EXPECT_FALSE(logs.Matching("payment outcome UNKNOWN").empty());

  auto cash = Tender(R"({"payments":[{"method":"cash","amount":1200}]})");
  EXPECT_EQ(cash.status, 409) << cash.body;
  EXPECT_NE(cash.body.find("\"payment_outcome_unknown\""), std::string::npos) << cash.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);

  auto again = Tender(card);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find("\"payment_outcome_unknown\""), std::string::npos) << again.body;
  auto ids = AskedUnder(logs);
  ASSERT_EQ(ids.size(), 2u) << "the cash tender asked nobody";
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0], pending.Unknown[0].RequestID);
  EXPECT_EQ(deps_.Engine->PendingTender().Unknown.size(), 1u);
}

TEST_F(StoppedPaymentTest, AnAuthorizeThatRunsPastItsTimeLimitIsAnUnknownOutcome) { ExpectHeld(kLoops); }

TEST_F(StoppedPaymentTest, AnAuthorizeThatTrapsIsAnUnknownOutcome) { ExpectHeld(kTraps); }

TEST_F(StoppedPaymentTest, ATerminalThatDeclinesLeavesTheBasketFree) {
  InstallTerminal(kDeclines);
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  auto declined = Tender(R"({"payments":[{"method":"card","amount":1200}]})");
  EXPECT_EQ(declined.status, 402) << declined.body;
  EXPECT_TRUE(deps_.Engine->TenderLock().empty());
  auto cash = Tender(R"({"payments":[{"method":"cash","amount":1200}]})");
  EXPECT_EQ(cash.status, 200) << cash.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);
}

// Every card leg whose outcome nobody learned is where a manager settles
// it: kept as an attempt from before the terminal is asked, left out of the
// list while the sale screen holds its basket on it, listed once the basket
// lets it go, and settled there on a manager's word (no payment service
// knows of a plug-in's card leg).
void StoppedPaymentTest::ExpectListedAndSettled(std::string_view then) {
  {
    InstallTerminal(then);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
    ASSERT_EQ(Tender(R"({"payments":[{"method":"card","amount":1200}]})").status, 409);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM payment_attempts WHERE kind = 'card' AND state = 'unknown'"), 1);
    EXPECT_TRUE(Listed().empty()) << "the basket held on it is the sale screen's to settle";

    ClearBasket();
    EXPECT_EQ(Listed(), std::vector<std::string>{"card unknown card 1200"});
    auto page = Get("/payments/attention?lang=en", manager_token_);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(R"(data-testid="attention-item")"), std::string::npos) << page.body;
    EXPECT_EQ(Get("/payments/attention", cashier_token_).status, 403);

    const std::string key =
        fx_->db().QueryRow(ctx_, "SELECT idempotency_key FROM payment_attempts").Get<std::string>().value_or("");
    auto resolve = [&](std::vector<std::pair<std::string, std::string>> f) {
      f.push_back({"key", key});
      f.push_back({"override_pin", "2222"});
      return PostForm("/api/pay/attempts/attention/resolve", manager_token_, f, {"Origin: " + Origin()});
    };
    EXPECT_EQ(resolve({{"decision", "not_charged"}}).status, 422) << "a person says why";
    auto settled = resolve({{"decision", "not_charged"}, {"reason", "terminal_shows_none"}});
    EXPECT_EQ(settled.status, 200) << settled.body;
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT state || ' ' || reason FROM payment_attempts").Get<std::string>().value_or(""),
              "resolved_not_charged manager_override");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'tap_resolve' AND entity_id = ?", key), 1);
  }
}

TEST_F(StoppedPaymentTest, ACardLegThatRanPastItsLimitIsListedForAManagerToSettle) { ExpectListedAndSettled(kLoops); }

TEST_F(StoppedPaymentTest, ACardLegThatTrappedIsListedForAManagerToSettle) { ExpectListedAndSettled(kTraps); }

// The till stops a terminal that keeps running too long: then nothing is
// sent to it, and the cashier hears that it is stopped and why, not of a
// card declined; every leg it left open is listed.
TEST_F(StoppedPaymentTest, AStoppedTerminalIsRefusedInItsOwnWords) {
  InstallTerminal(kLoops);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
    ASSERT_EQ(Tender(R"({"payments":[{"method":"card","amount":1200}]})").status, 409);
    ClearBasket();
  }
  ASSERT_EQ(rt_->Stopped().count("term-pay"), 1u);
  EXPECT_EQ(Listed().size(), 3u);
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "COF"}}).status, 200);
  dbtest::LogCapture logs;
  auto refused = Tender(R"({"payments":[{"method":"card","amount":1200}]})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  auto j = nlohmann::json::parse(refused.body, nullptr, false);
  EXPECT_EQ(j["error"]["code"], "payment_plugin_stopped") << refused.body;
  EXPECT_NE(j["error"]["message"].get<std::string>().find("was stopped because it kept running too long"),
            std::string::npos)
      << refused.body;
  EXPECT_TRUE(deps_.Engine->TenderLock().empty()) << "nothing was sent, so nothing is held";
  EXPECT_TRUE(AskedUnder(logs).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payment_attempts WHERE state = 'cancelled'"), 1)
      << "the refused leg is on record as never sent";
  auto cash = Tender(R"({"payments":[{"method":"cash","amount":1200}]})");
  EXPECT_EQ(cash.status, 200) << cash.body;
}

}  // namespace
}  // namespace cv::pages::tender
