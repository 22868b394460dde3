// Weighed items at the sale screen's scan route, on the real server: a tap or
// a typed code asks the weight, the answer adds exactly that weight, a bad
// answer asks again and changes nothing, and a scale's label needs no prompt.

#include "internal/pages/salescreen/weight_prompt.h"

#include <gtest/gtest.h>

#include "internal/pages/salescreen/pos_fixture_test.h"

namespace cv::pages::salescreen {
namespace {

// The page reads the number; the engine's rule (whole grams, 1 g to
// 999.999 kg) is tested beside it.
TEST(TypedWeight, ReadsWhatACashierTypes) {
  struct Case {
    std::string typed;
    std::optional<double> kg;
    std::string shown;
  } cases[] = {
      {"0.750", 0.75, "0.750"},  {" 0,75 ", 0.75, "0,75"},     {".5", 0.5, ".5"},      {"2", 2, "2"},
      {"٠٫٧٥٠", 0.75, "٠٫٧٥٠"},  {"۱٫۲۵", 1.25, "۱٫۲۵"},       {"-0.5", {}, "-0.5"},    {"+1", {}, "+1"},
      {"1e2", {}, "1e2"},        {"nan", {}, "nan"},           {"0.75 kg", {}, "0.75 kg"}, {"", {}, ""},
      {"1,2,3", {}, "1,2,3"},    {"1.234,5", {}, "1.234,5"},   {"0. 5", {}, "0. 5"},    {".", {}, "."},
      // Too long to be a weight: refused, and shown cut to what the prompt holds.
      {std::string(40, '1'), {}, std::string(32, '1')},
  };
  for (const Case& c : cases) {
    auto got = readTypedWeight(c.typed);
    EXPECT_EQ(got.Shown, c.shown) << c.typed;
    ASSERT_EQ(got.Kg.has_value(), c.kg.has_value()) << c.typed;
    if (got.Kg) {
      EXPECT_DOUBLE_EQ(*got.Kg, *c.kg) << c.typed;
    }
  }
}

class WeighedScanTest : public testing::POSAPITest {
 protected:
  void SetUp() override {
    POSAPITest::SetUp();
    deps_.State.Currency = "GBP";
  }
  size_t Lines() { return deps_.Engine->Lines().size(); }
};

TEST_F(WeighedScanTest, ATapAsksTheWeightAndAddsWhatWasWeighed) {
  for (std::string src : {"tile", ""}) {
    SCOPED_TRACE("src=" + src);
    auto asked = Post("/api/pos/scan", cashier_token_, {{"code", "APPLE"}, {"src", src}});
    ASSERT_EQ(asked.status, 200);
    EXPECT_EQ(asked.Header("HX-Retarget"), "#modifier-modal");
    EXPECT_EQ(asked.Header("HX-Trigger-After-Swap"), "open-modifier-modal");
    EXPECT_NE(asked.body.find("data-testid=\"weight-prompt\""), std::string::npos) << asked.body;
    EXPECT_NE(asked.body.find("£2.40/kg"), std::string::npos) << asked.body;
    EXPECT_NE(asked.body.find("name=\"weight_kg\""), std::string::npos);
    EXPECT_EQ(asked.Header("X-CV-Response"), "");
    EXPECT_EQ(Lines(), 0u) << "asking adds nothing";
  }

  // Refusals show the prompt again with what was typed; the basket stays empty.
  for (std::string typed : {"", "abc", "0", "1000", "0.0005", "0,7504"}) {
    SCOPED_TRACE("typed=" + typed);
    auto refused = Post("/api/pos/scan", cashier_token_, {{"code", "APPLE"}, {"src", "tile"}, {"weight_kg", typed}});
    ASSERT_EQ(refused.status, 200);
    EXPECT_EQ(refused.Header("HX-Retarget"), "#modifier-modal");
    EXPECT_NE(refused.body.find("data-testid=\"weight-error\""), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("value=\"" + typed + "\""), std::string::npos);
    EXPECT_EQ(refused.Header("X-CV-Response"), "");
    EXPECT_EQ(Lines(), 0u);
  }

  auto added = Post("/api/pos/scan", cashier_token_, {{"code", "APPLE"}, {"src", "tile"}, {"weight_kg", "0,750"}});
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(added.Header("X-CV-Response"), "ok");
  EXPECT_EQ(added.Header("HX-Retarget"), "");
  EXPECT_DOUBLE_EQ(Qty("APPLE"), 0.75);
  EXPECT_EQ(Line("APPLE").LineTotal.Minor(), 180);
  EXPECT_NE(added.body.find("id=\"basket\""), std::string::npos);
  EXPECT_NE(added.body.find("0.750 kg"), std::string::npos) << added.body;
  EXPECT_NE(added.body.find("£2.40/kg"), std::string::npos);
  EXPECT_NE(added.body.find("value=\"0.750\""), std::string::npos) << "the quantity box holds grams";

  // A second weighing of the same item joins its line.
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "APPLE"}, {"weight_kg", "0.25"}}).Header("X-CV-Response"),
            "ok");
  EXPECT_DOUBLE_EQ(Qty("APPLE"), 1.0);
  EXPECT_EQ(Lines(), 1u);
}

// The quantity box of a weighed line reads either decimal mark and keeps
// whole grams; text whose separators could be grouping is refused with the
// reason; the + and − buttons step by 100 g.
TEST_F(WeighedScanTest, TheQuantityBoxAndTheStepsOfAWeighedLine) {
  ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", "APPLE"}, {"weight_kg", "0.750"}}).Header("X-CV-Response"),
            "ok");
  const std::string key = Line("APPLE").LineKey;
  struct Case {
    std::string typed;
    int status;
    double qty;  // afterwards
    std::string body;
  } cases[] = {
      {"0,5", 200, 0.5, "0.500 kg"},
      {"1,250", 200, 1.25, "1.250 kg"},
      // Finer than a gram is no weight: refused, not rounded to one.
      {" 2.0004 ", 400, 1.25, "invalid qty"},
      {"0.0005", 400, 1.25, "invalid qty"},
      {" 2.000 ", 200, 2.0, "2.000 kg"},
      {"1.234,5", 400, 2.0, "Quantity unclear"},
      {"1,234.5", 400, 2.0, "Quantity unclear"},
      {"1000", 400, 2.0, "invalid qty"},
      {"0,5 kg", 400, 2.0, "invalid qty"},
      {"-0,5", 400, 2.0, "invalid qty"},
      {"1,25", 200, 1.25, "1.250 kg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The manager's token: taking weight off is a reduction the cashier would need approving.
    auto res = Post("/api/pos/line", manager_token_, {{"key", key}, {"qty", c.typed}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body.substr(0, 400);
    EXPECT_DOUBLE_EQ(Qty("APPLE"), c.qty);
  }

  // Three steps up of 100 g land on whole grams; the buttons say so.
  std::string body;
  for (int i = 0; i < 3; ++i) {
    auto res = Post("/api/pos/line", cashier_token_, {{"key", key}, {"delta", "0.1"}});
    ASSERT_EQ(res.status, 200) << res.body;
    body = res.body;
  }
  EXPECT_EQ(Qty("APPLE"), 1.55) << "exactly 1.550 kg, not a binary sum";
  EXPECT_NE(body.find("value=\"1.550\""), std::string::npos);
  EXPECT_NE(body.find("&#34;delta&#34;:&#34;0.1&#34;"), std::string::npos) << body;
  EXPECT_NE(body.find("&#34;delta&#34;:&#34;-0.1&#34;"), std::string::npos) << body;
  auto down = Post("/api/pos/line", manager_token_, {{"key", key}, {"delta", "-0.1"}});
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(Qty("APPLE"), 1.45);
}

TEST_F(WeighedScanTest, AScaleLabelCarriesItsWeightAndAsksNothing) {
  auto scanned = Post("/api/pos/scan", cashier_token_, {{"code", "2100123007508"}, {"src", "scanner"}});
  ASSERT_EQ(scanned.status, 200);
  EXPECT_EQ(scanned.Header("HX-Retarget"), "");
  EXPECT_EQ(scanned.body.find("weight-prompt"), std::string::npos);
  EXPECT_DOUBLE_EQ(Qty("2100123007508"), 0.75);
  EXPECT_NE(scanned.body.find("0.750 kg"), std::string::npos);

  // In Arabic the weight and its price read in the screen's words and digits.
  auto ar = Post("/api/pos/scan?lang=ar", cashier_token_, {{"code", "APPLE"}, {"src", "tile"}});
  EXPECT_NE(ar.body.find("زِن الصنف"), std::string::npos) << ar.body;
  EXPECT_NE(ar.body.find("لكل كغ"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::salescreen
