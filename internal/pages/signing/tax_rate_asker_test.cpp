// The tax rates asked of the shop's tax plug-in over a scripted bus whose
// generation the test moves, with the plug-in registry in a real database:
// what each kind of answer does to a line, what is remembered and for how
// long, the broken verdict that makes the tender refuse, the diagnostics of
// every ask, and many tills asking at once.
#include "internal/pages/signing/tax_rate_asker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/deps.h"
#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"
#include "internal/diagnostics/session.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/pages/settings_kv.h"
#include "internal/print/event_bus.h"
#include "internal/render/shell.h"
#include "internal/settings/store.h"

namespace cv::pages::signing {
namespace {

using nlohmann::json;

// Subscribers whose answers the test scripts per payload: the shop's tax
// plug-in, and after it the others the test adds.
class scriptedTaxBus final : public print::EventBus {
 public:
  using Script = std::function<Result<std::string>(const json&)>;
  std::atomic<bool> subscribed{true};
  std::atomic<uint64_t> gen{7};
  std::atomic<int> asks{0};
  // The answer to a payload: a body ("" for none) or an error.
  Script answer = [](const json&) -> Result<std::string> { return ""; };
  std::vector<std::pair<std::string, Script>> others;  // set before the asks start
  std::function<void()> during;  // runs inside the ask

  bool HasSubscribers(std::string_view type) const override { return subscribed && type == kTaxRateAsk; }
  std::vector<std::string> Subscribers(std::string_view type) const override {
    if (!HasSubscribers(type)) return {};
    std::vector<std::string> out = {"com.example.tax-de"};
    for (const auto& o : others) out.push_back(o.first);
    return out;
  }
  uint64_t Generation() const override { return gen; }
  Result<Answer> AskFrom(const Context&, std::string_view, std::string_view) override {
    ADD_FAILURE() << "the asker asks each plug-in in turn";
    return Answer{};
  }
  Result<Answer> AskPlugin(const Context&, std::string_view plugin, std::string_view type,
                           std::string_view payload) override {
    ++asks;
    EXPECT_EQ(type, kTaxRateAsk);
    {
      std::lock_guard lock(mu_);
      last_ = std::string(payload);
      asked_.emplace_back(plugin);
    }
    if (during) during();
    const Script* script = plugin == "com.example.tax-de" ? &answer : nullptr;
    for (const auto& o : others) {
      if (o.first == plugin) script = &o.second;
    }
    if (!script) return Answer{};
    auto body = (*script)(json::parse(payload));
    if (!body) return Fail(body.error());
    return Answer{!body->empty(), std::string(plugin), *body};
  }
  // The plug-ins asked since the last call.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
  std::vector<std::string> asked_;
};

pos::BasketLine Line(std::string item, std::string code = "tc-food", int64_t rate = 1900,
                     std::string order_type = "") {
  pos::BasketLine l;
  l.ItemID = std::move(item);
  l.TaxCodeID = std::move(code);
  l.TaxRateBP = rate;
  l.OrderType = std::move(order_type);
  return l;
}

class TaxRateAskerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics::ResetForTest();
    diagnostics::SetPendingDir(fx_->dir() + "/diagnostics");
    render::InitOrderTypePromptMode("top");
  }
  void TearDown() override {
    diagnostics::ResetForTest();
    render::InitOrderTypePromptMode("top");
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // An active plug-in holding an active "tax.rate.ask" hook, in the install state given.
  void TaxPlugin(const std::string& id, const std::string& install_state) {
    pages::testing::InsertHookedPlugin(fx_->db(), id, id, "2.1.0", install_state, {kTaxRateAsk});
  }
  // The "plugin_ask" events recorded so far in the diagnostics session.
  std::vector<json> Asks() {
    std::vector<json> out;
    for (const auto& e : diagnostics::RecentForIssueReport().second) {
      auto doc = json::parse(e);
      if (doc["type"] == "plugin_ask") out.push_back(doc);
    }
    return out;
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  std::shared_ptr<scriptedTaxBus> bus_ = std::make_shared<scriptedTaxBus>();
  std::shared_ptr<db::DB> db_{&fx_->db(), [](db::DB*) {}};
  pluginTaxRateAsker asker_{db_, bus_};
};

TEST_F(TaxRateAskerTest, EachKindOfAnswer) {
  struct Case {
    std::string name;
    Result<std::string> body;
    bool answered;
    int64_t rate;
    bool remembered;  // a second ask of the line stays off the bus
    std::string outcome;
    std::string logged;  // "" for no ERROR line
  };
  const std::vector<Case> cases = {
      {"a takeaway rate", std::string(R"({"rate_bp":700,"note":"x"})"), true, 700, true, "answer", ""},
      {"a zero rate", std::string(R"({"rate_bp":0})"), false, 0, true, "no_opinion", ""},
      {"a negative rate", std::string(R"({"rate_bp":-5})"), false, 0, true, "no_opinion", ""},
      {"an empty object", std::string("{}"), false, 0, true, "no_opinion", ""},
      {"no answer at all", std::string(""), false, 0, true, "no_opinion", ""},
      {"not JSON", std::string("rate: 7%"), false, 0, true, "malformed", "(raw: \"rate: 7%\")"},
      {"a list", std::string("[700]"), false, 0, true, "malformed", "unparseable JSON"},
      {"a rate as text", std::string(R"({"rate_bp":"700"})"), false, 0, true, "malformed", "unparseable JSON"},
      {"a fraction", std::string(R"({"rate_bp":700.5})"), false, 0, true, "malformed", "unparseable JSON"},
      {"above everything", std::string(R"({"rate_bp":20000})"), false, 0, true, "malformed", "unparseable JSON"},
      {"a huge number", std::string(R"({"rate_bp":18446744073709551615})"), false, 0, true, "malformed",
       "unparseable JSON"},
      {"the plug-in failed", Fail(Error("guest trapped")), false, 0, true, "error",
       "tax.rate.ask failed for item=item-cof tax_code=tc-food order_type=\"takeaway\": guest trapped"},
  };
  settings::Store store(fx_->db());
  ASSERT_TRUE(diagnostics::Activate(ctx_, storeKV(store), "sess-1", clock::Now()));
  TaxPlugin("com.example.tax-de", "installed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_->gen++;  // a fresh cache for each case
    bus_->asks = 0;
    bus_->answer = [&](const json&) { return c.body; };
    const size_t before = Asks().size();
    dbtest::LogCapture log;
    for (int i = 0; i < 2; ++i) {
      auto got = asker_.AskTaxRateBP(Line("item-cof"), "takeaway");
      EXPECT_EQ(got.Answered, c.answered);
      EXPECT_EQ(got.RateBP, c.rate);
      // A failure is no rate: the line cannot be taxed until the plug-in answers.
      EXPECT_EQ(got.Broken, c.outcome == "error" || c.outcome == "malformed");
    }
    EXPECT_EQ(bus_->asks, c.remembered ? 1 : 2);
    auto errors = log.Matching("tax.rate.ask");
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << errors[0];
    } else {
      ASSERT_EQ(errors.size(), 1u) << "a remembered failure is not logged again";
      EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    }
    auto asks = Asks();
    ASSERT_EQ(asks.size(), before + 2);
    const json& first = asks[before];
    EXPECT_EQ(first["event"], "tax.rate.ask");
    EXPECT_EQ(first["outcome"], c.outcome);
    EXPECT_EQ(first["cache_hit"], false);
    EXPECT_EQ(first["generation"], bus_->gen.load());
    EXPECT_FALSE(first["correlation_id"].get<std::string>().empty());
    if (c.name != "no answer at all") {
      EXPECT_EQ(first["plugin_id"], "com.example.tax-de");
      EXPECT_EQ(first["plugin_version"], "2.1.0");
    }
    const json& second = asks[before + 1];
    EXPECT_EQ(second["cache_hit"], c.remembered);
    if (c.remembered) {
      EXPECT_EQ(second["duration_ms"], 0);
      EXPECT_EQ(second["outcome"], c.outcome);
    }
    EXPECT_NE(first["correlation_id"], second["correlation_id"]);
  }
}

// Two tax plug-ins: the first to answer wins, whatever went wrong with the
// ones before it; the line's own rate only when a plug-in answered without
// one, or nobody was asked who failed. A plug-in that failed with nobody
// answering after it, or a broken or stopped one, stops the tender.
TEST_F(TaxRateAskerTest, AFailingPlugInHidesNoWorkingOne) {
  const auto fails = [](const json&) -> Result<std::string> { return Fail(Error("time limit of 2s reached")); };
  const auto five = [](const json&) -> Result<std::string> { return std::string(R"({"rate_bp":500})"); };
  const auto none = [](const json&) -> Result<std::string> { return std::string(""); };
  const auto no_opinion = [](const json&) -> Result<std::string> { return std::string("{}"); };
  const auto malformed = [](const json&) -> Result<std::string> { return std::string("rate: 5%"); };
  struct Case {
    std::string name;
    scriptedTaxBus::Script first, second;
    std::string first_state;  // of the first plug-in in the registry
    bool answered;
    int64_t rate;
    bool broken;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"the first fails, the second answers", fails, five, "installed", true, 500, false,
       {"com.example.tax-de", "tax-b"}},
      {"the first is stopped, the second answers", fails, five, "broken", true, 500, false,
       {"com.example.tax-de", "tax-b"}},
      {"the first answers nonsense, the second answers", malformed, five, "installed", true, 500, false,
       {"com.example.tax-de", "tax-b"}},
      {"the first does not answer, the second does", none, five, "installed", true, 500, false,
       {"com.example.tax-de", "tax-b"}},
      {"the first has no opinion: it answered", no_opinion, five, "installed", false, 0, false, {"com.example.tax-de"}},
      {"both fail", fails, fails, "installed", false, 0, true, {"com.example.tax-de", "tax-b"}},
      {"the first times out and the second has nothing to say", fails, none, "installed", false, 0, true,
       {"com.example.tax-de", "tax-b"}},
      {"the first times out and the second answers without a rate", fails, no_opinion, "installed", false, 0, false,
       {"com.example.tax-de", "tax-b"}},
      {"the stopped one fails and nobody answers", fails, none, "broken", false, 0, true,
       {"com.example.tax-de", "tax-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM plugins");
    Exec("DELETE FROM plugin_catalog");
    TaxPlugin("com.example.tax-de", c.first_state);
    TaxPlugin("tax-b", "installed");
    bus_->gen++;
    bus_->answer = c.first;
    bus_->others = {{"tax-b", c.second}};
    // Only that the question was taken matters; the log after it is checked.
    (void)bus_->asked();
    dbtest::LogCapture log;
    auto got = asker_.AskTaxRateBP(Line("item-cof"), "takeaway");
    EXPECT_EQ(got.Answered, c.answered);
    EXPECT_EQ(got.RateBP, c.rate);
    EXPECT_EQ(got.Broken, c.broken);
    EXPECT_EQ(bus_->asked(), c.asked);
    auto again = asker_.AskTaxRateBP(Line("item-cof"), "takeaway");
    EXPECT_EQ(again.RateBP, c.rate);
    EXPECT_EQ(again.Broken, c.broken);
    EXPECT_TRUE(bus_->asked().empty()) << "remembered";
  }
  bus_->others.clear();
}

// What a failure had a part in is remembered for a while and then asked
// again; an answer given without any failure lasts its generation.
TEST_F(TaxRateAskerTest, AFailureIsRememberedForAWhile) {
  clock::ScopedPin pin(clock::Now());
  bool failing = true;
  bus_->answer = [&](const json&) -> Result<std::string> {
    if (failing) return Fail(Error("time limit of 2s reached"));
    return std::string(R"({"rate_bp":700})");
  };
  auto timed_out = asker_.AskTaxRateBP(Line("cof"), "takeaway");
  EXPECT_FALSE(timed_out.Answered);
  EXPECT_TRUE(timed_out.Broken) << "a time-out is no rate";
  pin.Advance(kFailureMemory - std::chrono::seconds(1));
  failing = false;
  auto remembered = asker_.AskTaxRateBP(Line("cof"), "takeaway");
  EXPECT_FALSE(remembered.Answered) << "still remembered";
  EXPECT_TRUE(remembered.Broken);
  EXPECT_EQ(bus_->asks, 1);
  pin.Advance(std::chrono::seconds(1));
  auto healed = asker_.AskTaxRateBP(Line("cof"), "takeaway");
  EXPECT_EQ(healed.RateBP, 700) << "asked again once it lapsed";
  EXPECT_FALSE(healed.Broken);
  pin.Advance(std::chrono::hours(8));
  EXPECT_EQ(asker_.AskTaxRateBP(Line("cof"), "takeaway").RateBP, 700);
  EXPECT_EQ(bus_->asks, 2);
}

TEST_F(TaxRateAskerTest, ThePayloadNamesTheLineAndHowTheShopAsksForTheOrderType) {
  struct Case {
    std::string prompt;
    std::string order_type;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"off", "", "none"},          {"top", "", ""},       {"at_pay", "", ""},
      {"before_item", "", ""},      {"off", "takeaway", "takeaway"}, {"unset", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + "/" + c.order_type);
    render::InitOrderTypePromptMode(c.prompt);
    bus_->gen++;
    // The question the bus was asked is what is checked.
    (void)asker_.AskTaxRateBP(Line("item-\"7\"", "", 550), c.order_type);
    EXPECT_EQ(bus_->last(),
              fmt::format(R"({{"item_id":"item-\"7\"","tax_code_id":"","tax_rate_bp":550,"order_type":"{}"}})",
                          c.sent));
  }
  // Every field tells lines apart.
  bus_->gen++;
  bus_->asks = 0;
  for (const auto& l : {Line("a"), Line("b"), Line("a", "tc-drink"), Line("a", "tc-food", 700), Line("a")}) {
    // How many questions reached the bus is what is checked.
    (void)asker_.AskTaxRateBP(l, "");
  }
  // How many questions reached the bus is what is checked.
  (void)asker_.AskTaxRateBP(Line("a"), "takeaway");
  EXPECT_EQ(bus_->asks, 5);
}

TEST_F(TaxRateAskerTest, AnswersLastOneBusGenerationAndAFullCacheStartsAgain) {
  bus_->answer = [](const json& p) -> Result<std::string> {
    return fmt::format(R"({{"rate_bp":{}}})", p["order_type"] == "takeaway" ? 700 : 1900);
  };
  EXPECT_EQ(asker_.AskTaxRateBP(Line("cof"), "takeaway").RateBP, 700);
  EXPECT_EQ(asker_.AskTaxRateBP(Line("cof"), "takeaway").RateBP, 700);
  EXPECT_EQ(bus_->asks, 1);

  // A new plug-in's rates apply to the next line.
  bus_->gen++;
  bus_->answer = [](const json&) -> Result<std::string> { return std::string(R"({"rate_bp":1070})"); };
  EXPECT_EQ(asker_.AskTaxRateBP(Line("cof"), "takeaway").RateBP, 1070);
  EXPECT_EQ(bus_->asks, 2);

  // The plug-ins change while a line is asked: the caller gets the answer,
  // the newer generation's cache does not.
  bus_->during = [&] { bus_->gen++; };
  EXPECT_EQ(asker_.AskTaxRateBP(Line("tea"), "").RateBP, 1070);
  bus_->during = nullptr;
  EXPECT_EQ(asker_.AskTaxRateBP(Line("tea"), "").RateBP, 1070);
  EXPECT_EQ(bus_->asks, 4) << "the answer of the older generation was not kept";

  // 4096 lines are remembered; the 4097th starts an empty cache.
  bus_->gen++;
  bus_->asks = 0;
  // How many questions reached the bus is what is checked.
  for (int i = 0; i < 4096; ++i) (void)asker_.AskTaxRateBP(Line(fmt::format("item-{}", i)), "");
  (void)asker_.AskTaxRateBP(Line("item-0"), "");
  EXPECT_EQ(bus_->asks, 4096) << "all 4096 are held";
  // How many questions reached the bus is what is checked.
  (void)asker_.AskTaxRateBP(Line("item-4096"), "");
  (void)asker_.AskTaxRateBP(Line("item-4096"), "");
  EXPECT_EQ(bus_->asks, 4097) << "the 4097th is stored in the emptied cache";
  // How many questions reached the bus is what is checked.
  (void)asker_.AskTaxRateBP(Line("item-0"), "");
  EXPECT_EQ(bus_->asks, 4098) << "the earlier lines went with the full cache";
}

// The stamp a basket shows itself by moves whenever asking again may answer
// differently, and stays while every answer is a kept one.
TEST_F(TaxRateAskerTest, TheStampMovesWhenAnAnswerMayHaveChanged) {
  std::string body = R"({"rate_bp":700})";
  bus_->answer = [&](const json&) -> Result<std::string> {
    if (body == "fail") return Fail(Error("guest trapped"));
    return body;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool moves;
  } cases[] = {
      {"an answer kept", [] {}, false},
      {"a plug-in installed", [&] { bus_->gen++; }, true},
      {"the order-type prompt turned off", [] { render::InitOrderTypePromptMode("off"); }, true},
      {"a failed ask", [&] { body = "fail"; }, true},
      {"an answer that is not JSON", [&] { body = "{"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_->gen++;
    // Only the answers' stamp around the change is checked.
    (void)asker_.AskTaxRateBP(Line("cof"), "");
    const uint64_t before = asker_.AnswersStamp();
    c.change();
    // Only the answers' stamp around the change is checked.
    (void)asker_.AskTaxRateBP(Line("tea"), "");
    const uint64_t after = asker_.AnswersStamp();
    EXPECT_NE(after, 0u);
    EXPECT_EQ(after != before, c.moves);
    body = R"({"rate_bp":700})";
  }
  settings::Store store(fx_->db());
  ASSERT_TRUE(diagnostics::Activate(ctx_, storeKV(store), "sess-1", clock::Now()));
  EXPECT_EQ(asker_.AnswersStamp(), 0u) << "each ask of a diagnostics session is its own event";
}

TEST_F(TaxRateAskerTest, ABrokenTaxPlugInIsKnownPerGenerationAndAFailedReadFailsClosed) {
  bus_->subscribed = false;  // a broken plug-in is not loaded
  EXPECT_FALSE(asker_.AskTaxRateBP(Line("cof"), "").Broken) << "no plug-in hooks the ask";
  EXPECT_EQ(bus_->asks, 0) << "nobody is asked when nobody subscribes";

  TaxPlugin("com.example.tax-de", "broken");
  EXPECT_FALSE(asker_.AskTaxRateBP(Line("cof"), "").Broken) << "the verdict holds for its generation";
  bus_->gen++;
  auto broken = asker_.AskTaxRateBP(Line("cof"), "");
  EXPECT_TRUE(broken.Broken);
  EXPECT_FALSE(broken.Answered);
  EXPECT_EQ(broken.RateBP, 0);

  // Loaded again and answering: its answer wins; with no opinion the verdict travels.
  bus_->subscribed = true;
  bus_->answer = [](const json& p) -> Result<std::string> {
    return p["item_id"] == "cof" ? std::string(R"({"rate_bp":700})") : std::string("");
  };
  auto answered = asker_.AskTaxRateBP(Line("cof"), "takeaway");
  EXPECT_TRUE(answered.Answered);
  EXPECT_FALSE(answered.Broken);
  EXPECT_TRUE(asker_.AskTaxRateBP(Line("tea"), "").Broken);

  // The registry cannot be read: the line counts as broken, the failure is
  // logged, and the next ask reads again.
  Exec("UPDATE plugins SET install_state = 'installed'");
  bus_->gen++;
  Exec("ALTER TABLE plugin_hooks RENAME TO plugin_hooks_away");
  {
    dbtest::LogCapture log;
    EXPECT_TRUE(asker_.taxAuthorityBroken(bus_->gen));
    EXPECT_TRUE(asker_.AskTaxRateBP(Line("tea"), "").Broken);
    EXPECT_EQ(log.Matching("broken-plugin read of the tax fail-closed check failed").size(), 2u);
  }
  Exec("ALTER TABLE plugin_hooks_away RENAME TO plugin_hooks");
  EXPECT_FALSE(asker_.taxAuthorityBroken(bus_->gen)) << "a failed read is not remembered";
}

TEST_F(TaxRateAskerTest, EightTillsAskingAtOnceEachGetTheirLinesRate) {
  bus_->answer = [](const json& p) -> Result<std::string> {
    std::string id = p["item_id"];
    return fmt::format(R"({{"rate_bp":{}}})", 100 + std::stoi(id.substr(5)));
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> tills;
  for (int t = 0; t < 8; ++t) {
    tills.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const int n = (i * 7 + t) % 60;
        if (t == 0 && i % 100 == 50) bus_->gen++;
        auto got = asker_.AskTaxRateBP(Line(fmt::format("item-{}", n)), "");
        if (!got.Answered || got.RateBP != 100 + n) ++wrong;
      }
    });
  }
  for (auto& t : tills) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(bus_->asks, 8 * 400) << "most asks were answered from the cache";
}

// The start's asker over the process's plug-in bus, in the register's and
// the kiosk's baskets alike.
TEST(TaxRateAskerInstall, TheRegisterAndTheKioskBasketsAskTheTaxPlugIn) {
  auto fx = dbtest::FreshDB::MustMake();
  Deps deps;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  const pos::Config cfg{.TaxInclusive = true, .TaxRateBasisPoints = 1900};
  deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(cfg, nullptr));
  deps.KioskEngine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(cfg, nullptr));
  pages::testing::InsertHookedPlugin(fx->db(), "com.example.tax-de", "Tax DE", "1.0.0", "installed", {kTaxRateAsk},
                                     {"events:receive"});
  auto& bus = eventbus::SharedBus(deps.Db);
  ASSERT_TRUE(bus.SubscribeWithHandler(Context(), "com.example.tax-de", {std::string(kTaxRateAsk)},
                                       [](const Context&, const eventbus::Event& e) -> Result<std::string> {
                                         bool takeaway = e.Payload.find(R"("order_type":"takeaway")") !=
                                                         std::string::npos;
                                         return std::string(takeaway ? R"({"rate_bp":700})" : "");
                                       }));
  installTaxRateAsker(deps);
  for (auto* basket : {deps.Engine.get(), deps.KioskEngine.get()}) {
    basket->AddLineWithModifiers({}, 1, pos::postest::Item("SOUP", "Soup", 1070));
    EXPECT_EQ(basket->SetOrderType("takeaway").Tax.Minor(), 70) << "7 % of 10.70 for takeaway";
    EXPECT_EQ(basket->SetOrderType("").Tax.Minor(), 171) << "the shop's 19 % eating in";
  }
  bus.ResetSubscribers();
  bus.SetDB(nullptr);  // the database goes with the test
}

}  // namespace
}  // namespace cv::pages::signing
