/*
 * Runs the suggestions route on a served router against a small shop whose items, relations and
 * prices are inserted as rows. Each case empties the basket, puts its own lines in, fetches the
 * strip as a cashier and compares the chips read out of the HTML. The fixture's engine and rows
 * have to be in place before the route is registered and served.
 */
#include "internal/pages/salescreen/suggestions.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/service.h"

namespace cv::pages::salescreen {
namespace {

// Resolves nothing: the test puts its lines straight into the basket.
class noResolver : public pos::PriceResolver {
 public:
  std::optional<pos::BasketLine> Resolve(std::string_view) override { return std::nullopt; }
};

// Tea is bought with milk, biscuits, honey, lemon, sugar and cups; cups are
// retired, sugar has no SKU, lemon costs less from today.
class SuggestionsTest : public testing::PagesTest {
 protected:
  // The base fixture comes first because the database and deps_ used below belong to it.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Engine = std::shared_ptr<pos::Service>(
        pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000},
                                    std::make_shared<noResolver>()));
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO items (id, sku, name, base_price, is_active) VALUES "
                               "('tea', 'TEA', 'Tea', 350, 1), ('milk', 'MILK', 'Milk', 210, 1), "
                               "('bisc', 'BISC', 'Biscuits', 150, 1), ('honey', 'HONEY', 'Honey', 600, 1), "
                               "('lemon', 'LEMON', 'Lemon', 90, 1), ('sugar', NULL, 'Sugar', 120, 1), "
                               "('cups', 'CUPS', 'Cups', 300, 0), ('jam', 'JAM', 'Jam', 400, 1)"));
    // Sugar (0.8) and cups (0.7) score above biscuits, honey and lemon on purpose. If the list
    // were cut to four before these two were dropped, tea would yield only milk and biscuits.
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO related_items (item_id, related_item_id, support, score) VALUES "
                               "('tea', 'milk', 9, 0.9), ('tea', 'bisc', 5, 0.5), ('tea', 'honey', 4, 0.4), "
                               "('tea', 'lemon', 3, 0.3), ('tea', 'sugar', 8, 0.8), ('tea', 'cups', 7, 0.7), "
                               "('milk', 'tea', 9, 0.9), ('milk', 'jam', 2, 0.2)"));
    // The price started an hour ago, so lemon must show £0.75 and not its base price of 90.
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO price_history (id, item_id, price, starts_at) VALUES "
                               "('p1', 'lemon', 75, datetime('now', '-1 hour'))"));
    registerSuggestions(router_, deps_);
    Serve();
  }
  // Puts one unit in the basket without a price lookup. The sku argument lets the same item go in
  // under different codes, as the tea case does; otherwise the code is made from the id, so tea
  // becomes "X-tea".
  void Add(std::string item, std::string sku = "") {
    pos::BasketLine l;
    l.ItemID = std::move(item);
    l.SKU = sku.empty() ? "X-" + l.ItemID : std::move(sku);
    l.Name = l.SKU;
    l.PriceCents = money::Money::FromMinor(100);
    deps_.Engine->AddLineWithModifiers({}, 1, std::move(l));
  }
  // The chips' SKUs in order, and their prices.
  std::vector<std::string> Chips(const std::string& body) {
    std::vector<std::string> out;
    // The lazy middle part crosses line breaks and stops at the first price after the SKU, which
    // pairs each chip with its own price, as in "MILK £2.10".
    std::regex chip(R"re(data-sku="([^"]*)"[^>]*>[\s\S]*?class="suggest-price" dir="ltr">([^<]*)<)re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), chip); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    return out;
  }
};

// With tea and milk in the basket, each is the other's best relation and both must drop out. That
// leaves biscuits (0.5), honey (0.4) and lemon (0.3), and makes room for jam (0.2) as the fourth.
TEST_F(SuggestionsTest, TheStripOffersWhatSalesShowBoughtTogether) {
  struct Case {
    std::string name;
    std::function<void()> basket;
    std::vector<std::string> chips;
  } cases[] = {
      {"an empty basket", [] {}, {}},
      {"lines without items", [&] { Add("", "OPEN-1"); }, {}},
      // Sugar has no SKU and cups are retired; the basket's own item is never offered.
      {"tea three times", [&] { Add("tea", "T1"), Add("tea", "T2"), Add("tea", "T3"); },
       {"MILK £2.10", "BISC £1.50", "HONEY £6.00", "LEMON £0.75"}},
      {"tea and milk", [&] { Add("tea"), Add("milk"); }, {"BISC £1.50", "HONEY £6.00", "LEMON £0.75", "JAM £4.00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The basket is what the test reads back; this step's own answer is not under test.
    for (const auto& l : deps_.Engine->Lines()) (void)deps_.Engine->RemoveLine(l.LineKey);
    c.basket();
    auto res = Get("/ui/suggestions", cashier_token_);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("id=\"suggestions\""), std::string::npos) << res.body;
    // The vectors are compared in order, so ranking is checked as well as membership.
    EXPECT_EQ(Chips(res.body), c.chips) << res.body;
    // The strip must be hidden exactly when it has no chips.
    EXPECT_EQ(res.body.find(" hidden") != std::string::npos, c.chips.empty()) << res.body;
    if (!c.chips.empty()) {
      EXPECT_NE(res.body.find("hx-post=\"/api/pos/scan\""), std::string::npos);
      EXPECT_NE(res.body.find("kind"), std::string::npos) << res.body;
    }
  }
  // Dividing by 100 accepts any redirect, such as 302 or 303.
  EXPECT_EQ(Get("/ui/suggestions", "").status / 100, 3) << "sign-in first";
}

}  // namespace
}  // namespace cv::pages::salescreen
