// A German shop's takeaway rate decided by a tax plug-in written in C,
// compiled at test time and run by the till's own WebAssembly runtime on the
// plug-in bus, with the asker the start gives every basket: the takeaway line
// taxed at the plug-in's rate, the eat-in line at the item's own, and no sale
// taken once the plug-in is broken.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/log_capture.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/fiscalscreens/fiscal_fixture_test.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/pages/signing/tax_rate_asker.h"
#include "internal/paths/paths.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/wasm_testing.h"

namespace cv::pages::fiscalscreens {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTaxPluginID = "com.example.tax-de";

class TaxPluginTest : public FiscalTest {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    module_ = new std::string(wasm::testing::WasiC(testing::kTakeawayTaxPluginC, &err));
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    FiscalTest::SetUp();
    paths::SetDataDir(fx_->dir());
    signing::installTaxRateAsker(deps_);
  }
  void TearDown() override {
    rt_.reset();
    eventbus::SharedBus().ResetSubscribers();
    FiscalTest::TearDown();
  }

  fs::path ModuleFile() { return fs::path(paths::Plugins()) / std::string(kTaxPluginID) / "1.0.0" / "plugin.wasm"; }
  // call_limit: the runtime's limit of one call, its own when zero.
  void InstallTaxPlugin(const std::string& module = *module_, std::chrono::nanoseconds call_limit = {}) {
    AddTaxPlugin(std::string(kTaxPluginID), module);
    StartRuntime(call_limit);
    ASSERT_TRUE(rt_->Loaded(std::string(kTaxPluginID)));
    ASSERT_TRUE(eventbus::SharedBus().HasSubscribers("tax.rate.ask"));
  }
  void AddTaxPlugin(const std::string& id, const std::string& module) {
    testing::InsertHookedPlugin(fx_->db(), id, id, "1.0.0", "installed", {"tax.rate.ask"}, {"events:receive"});
    const fs::path file = fs::path(paths::Plugins()) / id / "1.0.0" / "plugin.wasm";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << module;
  }
  void StartRuntime(std::chrono::nanoseconds call_limit = {}) {
    rt_ = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
    if (call_limit.count()) rt_->SetBaseTimeouts(call_limit, call_limit);
    rt_->Sync(ctx_, deps_.Db);
  }
  // A sale of the code is refused for want of a tax rate, and none is stored.
  void ExpectNoSaleTaken(const std::string& code) {
    const int64_t sales = Count("SELECT COUNT(*) FROM sales");
    ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", code}}, {"HX-Request: true"}).status, 200);
    auto refused = client_.Do("POST", URL("/api/pos/tender"), "{}",
                              {Cookie(cashier_token_), "Content-Type: application/json", "Accept: application/json"});
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(refused.body.find("\"tax_unavailable\""), std::string::npos) << refused.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), sales);
  }
  static std::string Hangs() {
    std::string err;
    std::string hangs = wasm::testing::WasiC("int main(void){volatile unsigned n = 0; for (;;) ++n;}", &err);
    EXPECT_EQ(err, "");
    return hangs;
  }
  // The rates the last sale's lines were stored with.
  std::vector<int64_t> StoredRates() {
    std::vector<int64_t> out;
    auto rows = fx_->db().Query(ctx_, "SELECT tax_rate_bp FROM sale_lines WHERE sale_id = ? ORDER BY line_no",
                                LatestSaleID());
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      int64_t rate = -1;
      // A row it cannot read leaves the value as set, which the check after it catches.
      (void)rows->Scan(rate);
      out.push_back(rate);
    }
    return out;
  }

  static std::string* module_;
  std::unique_ptr<wasmrt::WasmRuntime> rt_;
};

std::string* TaxPluginTest::module_ = nullptr;

TEST_F(TaxPluginTest, TheTaxPlugInSetsTheTakeawayRateAndABrokenOneStopsTheSale) {
  InstallTaxPlugin();

  // Takeaway: the plug-in's 7 %.
  ASSERT_EQ(PostForm("/api/pos/order-type", cashier_token_, {{"order_type", "takeaway"}}, {"HX-Request: true"}).status,
            200);
  auto takeaway = Sell("COF");
  ASSERT_EQ(takeaway.status, 200) << takeaway.body;
  EXPECT_EQ(StoredRates(), std::vector<int64_t>{700});

  // Eating in: the plug-in has no opinion and the item's 19 % stays.
  auto eat_in = Sell("MILK");
  ASSERT_EQ(eat_in.status, 200) << eat_in.body;
  EXPECT_EQ(StoredRates(), std::vector<int64_t>{1900});

  // The plug-in's module is damaged: the runtime marks it broken and no
  // rate can be decided, so the tender refuses the sale.
  std::ofstream(ModuleFile(), std::ios::binary | std::ios::trunc) << "not a module";
  rt_ = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
  rt_->Sync(ctx_, deps_.Db);
  ASSERT_FALSE(rt_->Loaded(std::string(kTaxPluginID)));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM plugins WHERE install_state = 'broken'"), 1);
  ExpectNoSaleTaken("COF");
}

// A module that never answers: the runtime cuts the ask at its limit of one
// call, once, and the plug-in's asks are held back a while for every other
// line, so the till does not wait for it again. A time-out is no rate: the
// line cannot be taxed, and the tender refuses the sale rather than charge
// the item's own rate in place of the one the plug-in would have given.
TEST_F(TaxPluginTest, AModuleThatNeverAnswersIsCutOffOnceAndTheSaleWaitsForARate) {
  dbtest::LogCapture logs;
  InstallTaxPlugin(Hangs(), std::chrono::milliseconds(300));
  ASSERT_EQ(PostForm("/api/pos/order-type", cashier_token_, {{"order_type", "takeaway"}}, {"HX-Request: true"}).status,
            200);
  ExpectNoSaleTaken("COF");
  ASSERT_EQ(PostForm("/api/pos/reset", manager_token_, {}, {"HX-Request: true"}).status, 200);
  ExpectNoSaleTaken("MILK");
  auto cut = logs.Matching("tax.rate.ask failed for item=item-cof");
  ASSERT_EQ(cut.size(), 1u) << "cut at the limit of one call, once";
  EXPECT_NE(cut[0].find("time limit of 300ms reached"), std::string::npos) << cut[0];
  auto held = logs.Matching("tax.rate.ask failed for item=item-milk");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("is held back for"), std::string::npos) << "the other line did not wait: " << held[0];
  EXPECT_TRUE(rt_->Stopped().empty()) << "one overrun does not stop it";
}

// A tax plug-in that loops, first by id, beside one that answers: the
// working one's rate is charged, and the sale goes through.
TEST_F(TaxPluginTest, ALoopingTaxPlugInHidesNoWorkingOne) {
  AddTaxPlugin("com.example.a-loops", Hangs());
  AddTaxPlugin(std::string(kTaxPluginID), *module_);
  StartRuntime(std::chrono::milliseconds(300));
  ASSERT_EQ(eventbus::SharedBus().SubscriberIDs("tax.rate.ask"),
            (std::vector<std::string>{"com.example.a-loops", std::string(kTaxPluginID)}));
  ASSERT_EQ(PostForm("/api/pos/order-type", cashier_token_, {{"order_type", "takeaway"}}, {"HX-Request: true"}).status,
            200);
  auto sold = Sell("COF");
  ASSERT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(StoredRates(), std::vector<int64_t>{700});
}

// A tax plug-in that keeps running over is stopped: the registry remembers
// it across a restart of the runtime, and with no other tax plug-in to
// answer the tender refuses the sale rather than charge a rate nobody
// decided. A manager's retry (the stop cleared) brings it back.
TEST_F(TaxPluginTest, ATaxPlugInStoppedForRunningOverStopsTheSale) {
  clock::ScopedPin pin(clock::Now());
  InstallTaxPlugin(Hangs(), std::chrono::milliseconds(300));
  ASSERT_EQ(PostForm("/api/pos/order-type", cashier_token_, {{"order_type", "takeaway"}}, {"HX-Request: true"}).status,
            200);
  for (const char* code : {"COF", "MILK", "WINE"}) {
    ASSERT_EQ(PostForm("/api/pos/scan", cashier_token_, {{"code", code}}, {"HX-Request: true"}).status, 200);
    pin.Advance(wasmrt::kHoldBack);
  }
  ASSERT_EQ(rt_->Stopped().size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_stalls WHERE plugin_id = 'com.example.tax-de'"), 1);
  StartRuntime(std::chrono::milliseconds(300));
  EXPECT_FALSE(rt_->Loaded(std::string(kTaxPluginID))) << "stays stopped";
  ExpectNoSaleTaken("MILK");
}

}  // namespace
}  // namespace cv::pages::fiscalscreens
