#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/print/escpos_decoder_test.h"
#include "internal/print/kitchen_ticket.h"
#include "internal/print/paper_lines_test.h"

namespace cv::print {
namespace {

using papertest::kRuleLine;

using ::testing::ElementsAreArray;

TEST(KitchenTicket, Layout) {
  const std::vector<KitchenItem> items = {
      {.Qty = "1", .Name = " Margherita "},
      {.Qty = " 2 ", .Name = "Quattro stagioni with extra olives", .Modifiers = {"no onion", "  ", " extra cheese "}},
      {.Qty = "", .Name = "Tiramisù", .Mode = "take-away"},
  };
  struct {
    const char* name;
    const char* order_no;
    const char* label;
    std::vector<std::string> head;  // the lines above the first rule
  } cases[] = {
      {"labelled order", "17", "Order", {"CB2 Grill", "CB1 Order", "CB2 17"}},
      {"empty label", " 17 ", "  ", {"CB2 Grill", "CB1 ORDER", "CB2 17"}},
      {"no order number", "  ", "Order", {"CB2 Grill"}},
  };
  for (const auto& c : cases) {
    auto p = paper::DecodeDoc(
        RenderKitchenTicket(" Grill ", c.order_no, c.label, "eat in", " Table 4 ", "12:31", items, "cp858"), "cp858");
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    std::vector<std::string> want = c.head;
    for (std::string l : {"C-1 EAT IN", "C-1 Table 4", "C-1 12:31"}) want.push_back(l);
    for (std::string l : {kRuleLine, std::string("L-2 Margherita"), std::string("L-2 2 x Quattro stagioni "),
                          std::string("L-1   - no onion"), std::string("L-1   - extra cheese"),
                          std::string("L-2 Tiramisù"), std::string("L-1   * TAKE-AWAY"), kRuleLine}) {
      want.push_back(l);
    }
    EXPECT_THAT(p->Shown(), ElementsAreArray(want)) << c.name;
  }
}

TEST(KitchenTicket, BareTicketAndUpperCaseOutsideASCII) {
  auto p = paper::DecodeDoc(RenderKitchenTicket("", "", "", " à emporter ", "", "", {}, "cp858"), "cp858");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_THAT(p->Shown(), ElementsAreArray(std::vector<std::string>{"C-1 À EMPORTER", kRuleLine, kRuleLine}));
}

}  // namespace
}  // namespace cv::print
