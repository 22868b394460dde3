// The baskets' charge policy from a scripted plug-in bus: the cleaning of
// each value and the one ask per bus generation.

#include "internal/pages/salescreen/charge_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/logging/logger.h"
#include "internal/print/event_bus.h"
#include "tests/support/log_capture.h"

namespace cv::pages::salescreen {
namespace {

// A bus whose replies are set through its fields: fail makes the ask an error, an empty body means
// that nobody answered, and any other body is the answer of answered_by. The asks counter shows
// whether the asker went to the bus or used its cache.
class scriptedBus : public print::EventBus {
 public:
  std::vector<std::string> subscribers;
  std::string answered_by;
  std::string body;
  bool fail = false;
  std::atomic<uint64_t> gen{1};
  std::atomic<int> asks{0};

  bool HasSubscribers(std::string_view) const override { return !subscribers.empty(); }
  std::vector<std::string> Subscribers(std::string_view) const override { return subscribers; }
  uint64_t Generation() const override { return gen; }
  Result<Answer> AskFrom(const Context&, std::string_view event, std::string_view payload) override {
    ++asks;
    EXPECT_EQ(event, "charge.policy.ask");
    EXPECT_EQ(payload, "{}");
    if (fail) return Fail(Error("plugin handler failed"));
    return Answer{!body.empty(), answered_by, body};
  }
};

// Both log outputs are captured, because the clamping and dropping lines go through Printf and the
// ignored-plug-in warning through the logger L(). TearDown puts both back so that later tests
// don't write into this capture.
class ChargePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logging::StdOutput();
    logging::SetStdOutput(log_);
    saved_warn_ = logging::L().Output();
    logging::L().SetOutput(log_);
  }
  void TearDown() override {
    logging::SetStdOutput(saved_);
    logging::L().SetOutput(saved_warn_);
  }
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<logging::Writer> saved_, saved_warn_;
};

// Covers each cleaning rule in one list. Of the six items three survive: the second repeats
// "Delivery" once case is folded, the third is the reserved key in mixed case, and the fourth is
// blank after trimming.
TEST_F(ChargePolicyTest, ChargeItemsAreCleaned) {
  std::vector<chargePolicyAskChargeItem> in = {
      {.Key = "  Delivery ", .Label = "Delivery", .DefaultRateBP = 500, .TaxBasisBP = 2000, .Base = ""},
      {.Key = "delivery", .Label = "again", .DefaultRateBP = 100},
      {.Key = "Service_CHARGE", .Label = "reserved", .DefaultRateBP = 100},
      {.Key = "   ", .Label = "blank"},
      {.Key = "Packing", .Label = "Packing", .DefaultRateBP = -5, .TaxBasisBP = 12000, .Base = "gross"},
      {.Key = "corkage", .Label = "Corkage", .DefaultRateBP = 12000, .TaxBasisBP = -1,
       .Base = "net_lines_plus_prior_charges"},
  };
  auto out = validateChargeItems(in);
  // Packing shows both clamps, -5 to 0 and 12000 to 10000, and the fallback for the unknown base
  // "gross"; corkage shows them on the opposite fields and keeps its valid base.
  std::vector<pos::ChargeItem> want = {
      {"Delivery", "Delivery", 500, 2000, "net_lines"},
      {"Packing", "Packing", 0, 10000, "net_lines"},
      {"corkage", "Corkage", 10000, 0, "net_lines_plus_prior_charges"},
  };
  EXPECT_EQ(out, want);
  std::string log = log_->text();
  for (std::string_view line : {
           "declared duplicate charge key \"delivery\" — dropped",
           "declared reserved key \"Service_CHARGE\" in charges — dropped",
           "declared a charge with an empty key — dropped",
           "charge \"Packing\" default_rate_bp -5 below 0 — clamped",
           "charge \"Packing\" tax_basis_bp 12000 above 10000 (100%) — clamped",
           "charge \"Packing\" unknown base \"gross\" — defaulted to net_lines",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("unknown base \"\""), std::string::npos) << "an empty base defaults silently";
  EXPECT_TRUE(validateChargeItems({}).empty());
}

// Separates the two stages: a wrong type or shape must fail in the decoder, while a readable but
// unsuitable value must pass it and be repaired by the validator. So -3 becomes 0 and "Employee"
// is ignored, but "yes" for a boolean rejects the whole answer.
TEST_F(ChargePolicyTest, AnswersAreReadAndCleaned) {
  struct Case {
    std::string body;
    std::optional<pos::ChargePolicy> policy;  // none: not the response's shape
  } cases[] = {
      {"{}", pos::ChargePolicy{.ServiceChargePermitted = true}},
      {R"({"service_charge_permitted": false, "service_charge_default_rate_bp": -3,
           "service_charge_tax_basis_bp": 25000, "tip_default_recipient": "business",
           "fiscal_business_case": "Umsatz", "charges": [{"key": "tip_pool", "default_rate_bp": 50}]})",
       pos::ChargePolicy{false, 0, 25000, "business", "Umsatz", {{"tip_pool", "", 50, 0, "net_lines"}}}},
      {R"({"tip_default_recipient": "Employee"})", pos::ChargePolicy{.ServiceChargePermitted = true}},
      {R"({"service_charge_permitted": null, "charges": null})", pos::ChargePolicy{.ServiceChargePermitted = true}},
      {R"({"service_charge_permitted": "yes"})", std::nullopt},
      {R"({"service_charge_default_rate_bp": 1.5})", std::nullopt},
      {R"({"charges": {"key": "x"}})", std::nullopt},
      {R"({"charges": [{"key": 7}]})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decodeChargePolicyAnswer(c.body);
    // This has to stop the test on a mismatch, since the comparison below dereferences the
    // expected policy whenever decoding succeeded.
    ASSERT_EQ(decoded.has_value(), c.policy.has_value()) << c.body;
    if (decoded) {
      EXPECT_EQ(validateChargePolicy(*decoded), *c.policy) << c.body;
    }
  }
}

// Walks one asker through three generations, so the order of the steps matters: each expected
// count includes the asks made before it.
TEST_F(ChargePolicyTest, AskedOncePerGeneration) {
  auto bus = std::make_shared<scriptedBus>();
  pluginChargePolicyAsker asker(bus);
  EXPECT_EQ(asker.AskChargePolicy(), std::nullopt) << "no subscriber";
  EXPECT_EQ(bus->asks, 0) << "and no ask is made";

  bus->subscribers = {"alpha", "beta", "gamma"};
  bus->answered_by = "alpha";
  bus->body = R"({"service_charge_default_rate_bp": 1250})";
  auto first = asker.AskChargePolicy();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ServiceChargeDefaultRateBP, 1250);
  // The body changes but the generation does not, so the old rate of 1250 must still come back.
  bus->body = R"({"service_charge_default_rate_bp": 900})";
  EXPECT_EQ(asker.AskChargePolicy(), first) << "the cached answer of this generation";
  EXPECT_EQ(bus->asks, 1);

  bus->gen = 2;  // a plug-in was installed or its settings saved
  EXPECT_EQ(asker.AskChargePolicy()->ServiceChargeDefaultRateBP, 900);
  EXPECT_EQ(bus->asks, 2);

  // Generation 3 gets three asks, for a failure, a broken body and an unanswered ask, which takes
  // the count from 2 to 5. Only the last of them is stored, so the repeated call after it leaves
  // the count at 5.
  bus->gen = 3;
  bus->fail = true;
  EXPECT_EQ(asker.AskChargePolicy(), std::nullopt);
  bus->fail = false;
  bus->body = "{broken";
  EXPECT_EQ(asker.AskChargePolicy(), std::nullopt);
  // An empty body makes the scripted bus report that nobody answered, which is a settled result
  // and not a failure.
  bus->body = "";
  EXPECT_EQ(asker.AskChargePolicy(), std::nullopt) << "nobody answered";
  EXPECT_EQ(bus->asks, 5) << "failed asks are not cached, so each change asks again";
  EXPECT_EQ(asker.AskChargePolicy(), std::nullopt);
  EXPECT_EQ(bus->asks, 5) << "an unanswered ask is cached like an answer";

  std::string log = log_->text();
  std::string warning = "using the policy of plugin alpha; beta, gamma also subscribed but were not asked";
  size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  // Generations 1 and 2 each produced an answer and so one warning; generation 3 never did. The
  // text must therefore occur exactly twice, and the search after the second hit must find
  // nothing.
  EXPECT_NE(log.find(warning, at + 1), std::string::npos) << "once in each generation that answered";
  EXPECT_EQ(log.find(warning, log.find(warning, at + 1) + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace cv::pages::salescreen
