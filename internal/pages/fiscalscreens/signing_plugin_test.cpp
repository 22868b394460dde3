// A German shop's sales signed by a signing plug-in written in C, compiled
// at test time and run by the till's own WebAssembly runtime on the plug-in
// bus: an approval with its evidence, a signer that does not answer within
// the ask's time, a refusal that gives the card money back, and the plug-in
// gone while the device stays configured; the chip after each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/eventbus/bus.h"
#include "internal/pages/fiscalscreens/fiscal_fixture_test.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/pages/signing/bus_signer.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/payments/payments_testing.h"
#include "internal/paths/paths.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::pages::fiscalscreens {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers by the amount to sign: 2.10 never in time, 24.00 cannot be signed,
// anything else approved with the device's evidence and a receipt line. The
// start is acknowledged with a transaction.
const char* kSigner = R"(
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char in[1 << 16];

int main(int argc, char **argv) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  const char *type = argc > 1 ? argv[1] : "";
  if (strcmp(type, "fiscal.sign.start") == 0) {
    puts("{\"status\":\"acknowledged\",\"tx_id\":\"tx-41\",\"tx_revision\":1}");
    return 0;
  }
  if (strcmp(type, "fiscal.sign.ask") != 0) return 0;
  if (strstr(in, "\"total\":210,")) sleep(120);
  if (strstr(in, "\"total\":2400,")) {
    puts("{\"status\":\"cannot-sign\"}");
    return 0;
  }
  puts("{\"status\":\"approved\",\"tse\":{\"transaction_number\":41,\"signature_counter\":907,"
       "\"serial_number\":\"TSE-SN-1\",\"signature\":\"MEUCIQsig==\",\"signature_algorithm\":\"ecdsa-plain-SHA256\"},"
       "\"receipt\":{\"qr_payload\":\"V0;till-7;Kassenbeleg-V1\",\"lines\":[\"Kasse 7\"]}}");
  return 0;
}
)";

constexpr std::string_view kPlugin = "com.example.signer-de";

class SigningPluginTest : public FiscalTest {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    module_ = new std::string(wasm::testing::WasiC(kSigner, &err));
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    FiscalTest::SetUp();
    paths::SetDataDir(fx_->dir());
    sale_services_.PaymentBus = payments_;
    ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card",
                                                             "payment.card.requested"));
    payments_->Subscribe("payment.card.authorize", {.answer = R"({"transaction_ref":"txn-1"})"});
    payments_->Subscribe("payment.card.refund", {.answer = "{}"});
    // The signer as the start installs it, without probes of the signer's host.
    sale_services_.Signer = signing::NewBusSigner(eventbus::SharedBus(deps_.Db), deps_.Db, nullptr, nullptr);
    Posture(false);
  }
  void TearDown() override {
    rt_.reset();
    eventbus::SharedBus().ResetSubscribers();
    FiscalTest::TearDown();
  }

  // The signing plug-in, active with its hooks and grants, loaded by the runtime.
  // networked: reached over the internet, as most are; otherwise a signer
  // on this machine, whose calls the runtime limits to less than the ask's.
  void InstallSigner(bool networked = true) {
    const std::string id(kPlugin);
    if (networked) {
      testing::InsertHookedPlugin(fx_->db(), id, "Signer", "1.0.0", "installed",
                                  {"fiscal.sign.start", "fiscal.sign.ask"}, {"events:receive", "net:tse.example"});
    } else {
      testing::InsertHookedPlugin(fx_->db(), id, "Signer", "1.0.0", "installed",
                                  {"fiscal.sign.start", "fiscal.sign.ask"}, {"events:receive"});
    }
    auto dir = fs::path(paths::Plugins()) / id / "1.0.0";
    fs::create_directories(dir);
    std::ofstream(dir / "plugin.wasm", std::ios::binary) << *module_;
    rt_ = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
    rt_->Sync(ctx_, deps_.Db);
    ASSERT_TRUE(rt_->Loaded(id));
    ASSERT_TRUE(eventbus::SharedBus().HasSubscribers("fiscal.sign.ask"));
  }

  http::testing::CurlResult PayByCard(const std::string& code, int times, int64_t amount) {
    for (int i = 0; i < times; ++i) {
      EXPECT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", code}}, {"HX-Request: true"}).status, 200);
    }
    return client_.Do("POST", URL("/api/pos/tender"),
                      fmt::format(R"({{"payments":[{{"method":"card","amount":{}}}]}})", amount),
                      {Cookie(cashier_token_), "Content-Type: application/json", "HX-Request: true"});
  }
  // The sale's declaration: its outcome and reason, or none.
  std::optional<json> Declared(const std::string& sale) {
    for (const auto& row : AuditRows("unsigned_fiscal_signing")) {
      if (row.EntityID == sale) return json::parse(row.DataJSON);
    }
    return std::nullopt;
  }
  size_t Refunds() {
    size_t n = 0;
    for (const auto& c : payments_->Calls()) n += c.event == "payment.card.refund";
    return n;
  }

  static std::string* module_;
  std::unique_ptr<wasmrt::WasmRuntime> rt_;
  std::shared_ptr<payments::testing::ScriptedBus> payments_ = std::make_shared<payments::testing::ScriptedBus>();
};

std::string* SigningPluginTest::module_ = nullptr;

// A signer on this machine that does not answer is cut by the runtime at
// its own limit, before the ask's: still a time-out of the signer, so the
// gap is declared as the backend's, never as a failed entry.
TEST_F(SigningPluginTest, ALocalSignerCutAtTheRuntimesLimitIsABackendTimeOut) {
  InstallSigner(/*networked=*/false);
  auto late = PayByCard("MILK", 1, 210);
  ASSERT_EQ(late.status, 200) << late.body;
  auto gap = Declared(LatestSaleID());
  ASSERT_TRUE(gap) << "the sale is stored and declared";
  EXPECT_EQ((*gap)["outcome"], "backend") << *gap;
  EXPECT_NE((*gap)["reason"].get<std::string>().find("time limit of 2s reached"), std::string::npos) << *gap;
}

TEST_F(SigningPluginTest, SalesSignedByTheShopsPlugIn) {
  InstallSigner();

  // Approved: the signature and the signer's receipt are kept and printed.
  auto approved = PayByCard("COF", 1, 1200);
  ASSERT_EQ(approved.status, 200) << approved.body;
  std::string sale = LatestSaleID();
  ASSERT_FALSE(sale.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_tse_signatures WHERE sale_id = '" + sale + "' AND signature = "
                  "'MEUCIQsig==' AND serial_number = 'TSE-SN-1'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_receipt_evidence WHERE sale_id = '" + sale + "'"), 1);
  EXPECT_NE(approved.body.find("Kasse 7"), std::string::npos);
  EXPECT_FALSE(Declared(sale));
  EXPECT_EQ(ChipFor(cashier_token_).state, "ok");
  ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_sign_starts WHERE sale_id = '" + sale + "' AND tx_id = 'tx-41'"), 1)
      << "the start was announced under the stored sale's id";

  // The signer does not answer: the ask gives up at its limit, long before
  // the plug-in would, and the sale is stored with its gap declared.
  auto late = PayByCard("MILK", 1, 210);
  ASSERT_EQ(late.status, 200) << late.body;
  sale = LatestSaleID();
  auto gap = Declared(sale);
  ASSERT_TRUE(gap) << "the sale is stored and declared";
  EXPECT_EQ((*gap)["outcome"], "backend");
  EXPECT_EQ((*gap)["reason"].get<std::string>().rfind("signing dispatch failed: ", 0), 0u) << *gap;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_tse_signatures WHERE sale_id = '" + sale + "'"), 0);
  EXPECT_NE(late.body.find("Not fiscally signed"), std::string::npos);
  Chip warn = ChipFor(cashier_token_);
  EXPECT_EQ(warn.state, "warn");
  EXPECT_EQ(warn.count, "1 unsigned today");

  // Cannot sign: refused, the card given back, nothing stored or declared.
  const int64_t sales = Count("SELECT COUNT(*) FROM sales");
  auto refused = PayByCard("COF", 2, 2400);
  EXPECT_NE(refused.body.find("The fiscal signer cannot sign this sale"), std::string::npos) << refused.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), sales);
  EXPECT_EQ(Refunds(), 1u) << "the captured leg is reversed";
  EXPECT_EQ(AuditRows("unsigned_fiscal_signing").size(), 1u);
  deps_.Engine->ResetBecause(std::string(pos::kAbandonCleared));

  // The plug-in goes while the device stays configured: nobody signs, and
  // that is a gap in a market that must sign.
  Exec("UPDATE plugins SET is_active = 0 WHERE id = '" + std::string(kPlugin) + "'");
  rt_->Sync(ctx_, deps_.Db);
  ASSERT_FALSE(eventbus::SharedBus().HasSubscribers("fiscal.sign.ask"));
  ASSERT_EQ(PayByCard("COF", 1, 1200).status, 200);
  sale = LatestSaleID();
  gap = Declared(sale);
  ASSERT_TRUE(gap);
  EXPECT_EQ((*gap)["outcome"], "no_signer");
  EXPECT_EQ((*gap)["known_offline"], false);
  EXPECT_EQ(ChipFor(cashier_token_).count, "2 unsigned today");

  // Where nothing must be signed, an unsigned sale is no gap.
  Set("fiscal.system_of_record", "false");
  ASSERT_EQ(PayByCard("COF", 1, 1200).status, 200);
  EXPECT_FALSE(Declared(LatestSaleID()));
}

}  // namespace
}  // namespace cv::pages::fiscalscreens
