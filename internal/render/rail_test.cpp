/*
 * Exercises the rail from rule installation to the filtered list, then the icon markup and the
 * initials taken from names. The rail tests install fake page rules, make a visibility test for
 * the fixture's request and compare the keys that remain, in order. Rules and translations are
 * process-wide, so the fixture removes both after each test. Pointer comparisons and call counters
 * check what the lists alone cannot show: that the default rail is shared and that answers are
 * remembered.
 */
#include "internal/render/rail.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/config/i18n.h"
#include "internal/l10n/catalogue_fixture_test.h"
#include "internal/render/fake_page_rules_test.h"
#include "internal/render/icons.h"
#include "internal/render/tile_initials.h"
#include "internal/l10n/translate.h"
#include "platform/http/request.h"

namespace cv::render {
namespace {

// The list must not be null; the order of the keys is part of what the tests compare.
std::vector<std::string> Keys(const RailList& l) {
  std::vector<std::string> out;
  for (const auto& e : *l) out.push_back(e.Key);
  return out;
}

class Rail : public ::testing::Test {
 protected:
  // The fakes capture locals of the test body by reference, so the rules have to be gone before
  // another test asks them anything.
  void TearDown() override {
    UsePageRules(nullptr);
    l10n::ResetI18nForTest();
  }
  // Owned by the fixture because the predicates keep only a bare pointer to it.
  std::unique_ptr<http::Request> req_ = *http::Request::New("GET", "/menu");
};

TEST_F(Rail, WithoutARuleEveryLinkShowsAndTheSharedListIsHandedOut) {
  auto p = requestVisibility(req_.get());
  EXPECT_EQ(p, nullptr);
  auto a = railEntriesFor("en", p), b = railEntriesFor("tr", p);
  EXPECT_EQ(Keys(a), (std::vector<std::string>{"/", "/menu", "/inventory", "/orders"}));
  // Different locales still share one list, since it carries label keys and not translated text.
  EXPECT_EQ(a.get(), b.get());  // no copy per render
  EXPECT_TRUE(allowedFunc(p, ""));
  EXPECT_TRUE(allowedFunc(p, "anything"));
  EXPECT_EQ((*a)[2].TestID, "kiosk-inventory-link");
  EXPECT_TRUE((*a)[2].RailOnly);
  EXPECT_FALSE((*a)[1].RailOnly);
}

TEST_F(Rail, TheRuleIsAskedOncePerKeyAndRender) {
  int asks = 0;
  testing::PageRulesWith([&](testing::FakePageRules& f) {
    f.allowed = [&](const http::Request& r, std::string_view key) {
      ++asks;
      EXPECT_EQ(r.path(), "/menu");
      return key != "stock_management";
    };
  });
  auto p = requestVisibility(req_.get());
  auto rail = railEntriesFor("en", p);
  EXPECT_EQ(Keys(rail), (std::vector<std::string>{"/", "/menu", "/orders"}));
  EXPECT_FALSE(allowedFunc(p, "stock_management"));
  EXPECT_TRUE(allowedFunc(p, "reports"));
  EXPECT_TRUE(allowedFunc(p, "reports"));
  EXPECT_TRUE(allowedFunc(p, ""));
  // Two asks: stock_management while the rail was filtered, then reports on its first use. The
  // repeats come from the memo and the empty key is answered without the rule.
  EXPECT_EQ(asks, 2);
  // A new render asks again.
  EXPECT_FALSE(allowedFunc(requestVisibility(req_.get()), "stock_management"));
  EXPECT_EQ(asks, 3);
}

TEST_F(Rail, ARuleWithoutARequestRefusesEverything) {
  testing::PageRulesWith([](testing::FakePageRules&) {});
  auto p = requestVisibility(nullptr);
  // The inventory link is the one with a condition, so it alone goes; the other three are never
  // put to the test.
  EXPECT_EQ(Keys(railEntriesFor("en", p)), (std::vector<std::string>{"/", "/menu", "/orders"}));
  EXPECT_FALSE(allowedFunc(p, ""));
  EXPECT_FALSE(allowedFunc(p, "settings"));
}

TEST_F(Rail, AmendmentsRelabelAndReorderWithoutLosingAttributes) {
  // Only plugin.orders has a text, which lets the two relabelling cases below take different
  // branches of railLabel.
  auto cat = config::NewI18nFS(l10n::testing::MapFS(std::map<std::string, std::string>{{"en.json", R"({"plugin.orders": "Tickets"})"}}), "en");
  ASSERT_TRUE(cat);
  l10n::InitI18n(*cat, "en");
  std::vector<uislot::Amendment> list;
  testing::PageRulesWith([&](testing::FakePageRules& f) {
    // Reads the list at call time, so assigning to it below changes the next rail without
    // installing the rules again.
    f.rail_amendments = [&] { return std::make_shared<const std::vector<uislot::Amendment>>(list); };
  });

  list = {{.Key = "/orders", .LabelKey = "plugin.none"}};
  // No text exists for plugin.none, so the core label key stays.
  EXPECT_EQ((*railEntriesFor("en", nullptr))[3].LabelKey, "nav.orders");
  list = {{.Key = "/orders", .LabelKey = "plugin.orders"}};
  EXPECT_EQ((*railEntriesFor("en", nullptr))[3].LabelKey, "plugin.orders");

  list = {{.Key = "/orders", .Order = 150}};
  auto moved = railEntriesFor("en", nullptr);
  // Order 150 sorts the link before the menu, moving it from index 3 to index 1. Its test
  // attributes follow because they are looked up by key.
  EXPECT_EQ(Keys(moved), (std::vector<std::string>{"/", "/orders", "/menu", "/inventory"}));
  EXPECT_EQ((*moved)[1].TestID, "nav-orders");
  EXPECT_TRUE((*moved)[1].RailOnly);

  list = {{.Key = "/menu", .Hide = true}};
  EXPECT_EQ(Keys(railEntriesFor("en", nullptr)), (std::vector<std::string>{"/", "/inventory", "/orders"}));
}

// A link to a page the till does not serve is left out, with or without
// amendments and whatever the user may see; the rest keep their order and
// the shared list is still handed out without a copy per render.
TEST_F(Rail, LinksToPagesNotServedAreLeftOut) {
  std::vector<std::string> asked;
  testing::PageRulesWith([&](testing::FakePageRules& f) {
    f.serves = [&](std::string_view href) {
      asked.emplace_back(href);
      return href != "/orders";
    };
  });
  // Taken after installation, so it already holds the hrefs judged for the default rail; any later
  // question would make the two lists differ.
  const std::vector<std::string> asked_once = asked;
  auto a = railEntriesFor("en", nullptr), b = railEntriesFor("ar", nullptr);
  EXPECT_EQ(Keys(a), (std::vector<std::string>{"/", "/menu", "/inventory"}));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(asked, asked_once) << "the default rail is judged once, when the rule is installed";

  // Sets only the visibility rule, yet the orders link stays out below: the fake keeps the serves
  // function from the earlier call. Both filters therefore act at once, one removing orders and
  // the other inventory.
  testing::PageRulesWith([](testing::FakePageRules& f) {
    f.allowed = [](const http::Request&, std::string_view key) { return key != "stock_management"; };
  });
  EXPECT_EQ(Keys(railEntriesFor("en", requestVisibility(req_.get()))), (std::vector<std::string>{"/", "/menu"}));

  std::vector<uislot::Amendment> list = {{.Key = "/orders", .Order = 150}};
  testing::PageRulesWith([&](testing::FakePageRules& f) {
    f.rail_amendments = [&] { return std::make_shared<const std::vector<uislot::Amendment>>(list); };
  });
  // The amendment would put orders second, but the served check runs after amendments are resolved
  // and still removes it.
  EXPECT_EQ(Keys(railEntriesFor("en", nullptr)), (std::vector<std::string>{"/", "/menu", "/inventory"}));

  // Both functions have to be cleared by hand, as the fake carries them over; the full rail then
  // returns.
  testing::PageRulesWith([](testing::FakePageRules& f) {
    f.rail_amendments = nullptr;
    f.serves = nullptr;
  });
  EXPECT_EQ(Keys(railEntriesFor("en", nullptr)), (std::vector<std::string>{"/", "/menu", "/inventory", "/orders"}));
}

TEST(Icons, MarkupAndUnknownNames) {
  std::string x = iconHTML("x");
  EXPECT_NE(x.find(R"(data-icon="x")"), std::string::npos);
  EXPECT_NE(x.find(R"(aria-hidden="true" focusable="false")"), std::string::npos);
  EXPECT_NE(x.find(R"(stroke="currentColor")"), std::string::npos);
  std::regex path("<path ");
  // This icon is drawn with two path elements.
  EXPECT_EQ(std::distance(std::sregex_iterator(x.begin(), x.end(), path), std::sregex_iterator()), 2);
  EXPECT_EQ(iconHTML("no-such-icon"), "");
  // An exact count, so adding or removing an icon means changing this number too.
  EXPECT_EQ(IconNames().size(), 71u);
  for (auto name : IconNames()) {
    std::string svg = iconHTML(name);
    EXPECT_TRUE(svg.ends_with("</svg>")) << name;
    // At least one self-closed path, rect or circle must fill the svg up to its end; a drawing
    // that uses another element or a group fails here.
    EXPECT_TRUE(std::regex_search(svg, std::regex(R"(data-icon="[^"]+">(<(path|rect|circle) [^>]+/>)+</svg>$)")))
        << name;  // every name has a drawing
  }
  // An unknown name yields an empty string, so a rail entry naming a missing icon would otherwise
  // show none without any error.
  for (const auto& e : uislot::CoreRail()) EXPECT_NE(iconHTML(e.Icon), "") << e.Icon;
}

TEST(TileInitials, FirstLetterOrDigitOfTheFirstTwoWords) {
  // Multi-byte letters count whole and are uppercased, and punctuation alone gives an empty
  // result. A hyphen parts words but an apostrophe does not, so the s after it is not taken as the
  // second initial. Some literals are split in two because a hex escape would otherwise swallow
  // the following c or A as another digit.
  const std::pair<const char*, const char*> cases[] = {
      {"Green Tea", "GT"},
      {"green-tea latte large", "GT"},
      {"7 grain bread", "7G"},
      {"(fresh) bread", "FB"},
      {"\xc3\xa9" "clair au chocolat", "\xc3\x89" "A"},
      {"\xe2\x80\x93", ""},
      {"", ""},
      {"Zo\xc3\xab's Caf\xc3\xa9", "ZC"},
      {"tea\xe2\x80\x90time", "TT"},
      {"  \xc2\xa0 spaced\tout ", "SO"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(TileInitials(name), want) << name;
}

}  // namespace
}  // namespace cv::render
