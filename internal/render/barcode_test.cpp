#include "internal/render/barcode.h"

#include <gtest/gtest.h>

#include <regex>

namespace cv::render {
namespace {

// The x and width of every bar of a drawing, and the svg's own width attribute.
struct Drawing {
  std::vector<std::pair<int, int>> bars;
  int view_width = 0, shown_width = 0;
};
Drawing Parse(const std::string& svg) {
  Drawing d;
  std::smatch m;
  std::regex view(R"re(viewBox="0 0 (\d+) 44" width="(\d+)")re");
  if (std::regex_search(svg, m, view)) {
    d.view_width = std::stoi(m[1]);
    d.shown_width = std::stoi(m[2]);
  }
  std::regex bar(R"re(<rect x="(\d+)" y="0" width="(\d+)" height="44"/>)re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it) {
    d.bars.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  return d;
}

TEST(Code128, ModulesCarryTheCheckSymbolAndStop) {
  std::string m;
  ASSERT_TRUE(code128Modules("1234", m));
  EXPECT_EQ(m.size(), 57u);
  EXPECT_EQ(m.substr(0, 11), "11010011100");   // Start C
  EXPECT_EQ(m.substr(33, 11), "10010011110");  // check value 82
  EXPECT_EQ(m.substr(44), "1100011101011");    // stop, ending in a two-module bar
  ASSERT_TRUE(code128Modules("12345", m));
  EXPECT_EQ(m.substr(55, 11), "11011101110");  // check value 53
  ASSERT_TRUE(code128Modules(std::string(60, 'A'), m));
  EXPECT_EQ(m.size(), 695u);
}

TEST(Code128, DrawingAndRefusals) {
  Drawing d = Parse(Code128SVG("1234"));
  EXPECT_EQ(d.view_width, 77);
  EXPECT_EQ(d.shown_width, 154);
  ASSERT_FALSE(d.bars.empty());
  EXPECT_EQ(d.bars.front(), std::make_pair(10, 2));  // the start symbol's first bar after the quiet zone
  Drawing wide = Parse(Code128SVG(std::string(60, 'A')));
  EXPECT_EQ(wide.view_width, 715);
  EXPECT_EQ(wide.shown_width, 715);

  for (std::string bad : {std::string(), std::string(61, 'A'), std::string("A\tB"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(Code128SVG(bad), "") << bad;
  }
  std::string quoted = Code128SVG(R"(a"<b)");
  EXPECT_NE(quoted.find(R"(aria-label="a&#34;&lt;b")"), std::string::npos) << quoted;
  EXPECT_NE(quoted.find(R"(preserveAspectRatio="none" shape-rendering="crispEdges")"), std::string::npos);
}

TEST(Code39, DrawsReceiptNumbersAndRefusesTheRest) {
  Drawing one = Parse(BarcodeSVG("A"));
  EXPECT_EQ(one.view_width, 114);
  EXPECT_EQ(one.shown_width, 114);
  EXPECT_EQ(one.bars.size(), 15u);  // five bars per character, start and stop included
  // "*" starts with a narrow bar, a wide space, then a narrow bar.
  EXPECT_EQ(one.bars[0], std::make_pair(10, 2));
  EXPECT_EQ(one.bars[1], std::make_pair(18, 2));

  std::string receipt = BarcodeSVG("R-000123");
  EXPECT_NE(receipt.find(R"(aria-label="R-000123")"), std::string::npos);
  EXPECT_NE(receipt.find(R"(class="receipt-barcode" role="img")"), std::string::npos);

  const std::string kBad[] = {"", "r-1", "A/B", "A$", "*A", std::string(33, '1')};
  for (const std::string& bad : kBad) {
    EXPECT_EQ(BarcodeSVG(bad), "") << bad;
  }
  EXPECT_NE(BarcodeSVG(std::string(32, '1')), "");
}

}  // namespace
}  // namespace cv::render
