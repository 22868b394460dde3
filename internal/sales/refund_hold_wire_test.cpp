/*
 * Sends holds through the JSON form and back. One test expects an unchanged hold, and the others
 * expect a refusal, either for a single spoilt member or for a list of the wrong kind or length.
 */
#include "internal/sales/refund_hold_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace cv::sales {
namespace {

using nlohmann::json;

// A hold that passes every check, so that a case which spoils one member can fail for that member
// alone. Its band adds up: 500 net and 100 tax make 600.
RefundHold Hold() {
  return {.ID = "ret-1", .OriginalSaleID = "sale-1", .TillID = "", .Method = "cash", .Total = 600, .Discount = 20,
          .ServiceCharge = 50,
          .Lines = {{.ItemID = "item-1", .VariantID = "", .TaxRateBP = 2000, .Qty = 1.5, .UnitPrice = 250,
                     .LineDiscount = 10, .OrderType = "takeaway"}},
          .Bands = {{.RateBP = 2000, .Net = 500, .Tax = 100, .Gross = 600}},
          .CreatedAt = "2026-03-14T10:00:00Z"};
}

// What a till took travels whole: read back, it is the hold it took, but for
// the sale and the till, which the main till gives it.
TEST(RefundHoldWire, AHoldReadsBackAsTaken) {
  // Goes through text, as the record does, which also turns the ordered JSON into the type the
  // parser takes.
  const json wire = json::parse(RefundHoldsWire({Hold(), Hold()}).dump());
  auto back = ParseRefundHoldsWire(wire);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 2u);
  RefundHold want = Hold();
  // The till id is empty in Hold() already, so only the sale id has to be cleared.
  want.OriginalSaleID.clear();
  EXPECT_EQ((*back)[0], want);
}

// Numbers from another till are bounded before they count against a sale.
TEST(RefundHoldWire, RefusesWhatNoTillCouldHaveTaken) {
  const struct {
    const char* name;
    std::function<void(json&)> mend;
  } cases[] = {
      {"total below zero", [](json& h) { h["total"] = -1; }},
      {"total beyond the bound", [](json& h) { h["total"] = 100000000001; }},
      {"total as text", [](json& h) { h["total"] = "600"; }},
      {"an unsigned beyond int64", [](json& h) { h["discount"] = uint64_t(1) << 63; }},
      {"no id", [](json& h) { h.erase("id"); }},
      {"an id of 65 bytes", [](json& h) { h["id"] = std::string(65, 'x'); }},
      {"a time that is no time", [](json& h) { h["created_at"] = "noon"; }},
      {"no lines", [](json& h) { h["lines"] = json::array(); }},
      {"a quantity of 0", [](json& h) { h["lines"][0]["qty"] = 0; }},
      {"a quantity beyond the bound", [](json& h) { h["lines"][0]["qty"] = 1000001; }},
      {"a rate beyond 100 %", [](json& h) { h["lines"][0]["tax_rate_bp"] = 10001; }},
      {"a negative unit price", [](json& h) { h["lines"][0]["unit_price"] = -1; }},
      {"a band of a list", [](json& h) { h["bands"][0] = json::array({2000, 500, 100, 600}); }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change does not carry over to the next.
    json wire = json::parse(RefundHoldsWire({Hold()}).dump());
    c.mend(wire[0]);
    EXPECT_FALSE(ParseRefundHoldsWire(wire)) << c.name;
  }
  EXPECT_FALSE(ParseRefundHoldsWire(json::object()));
  json many = json::array();
  // With <= the loop adds 101 holds, one more than the limit. Each is valid, so only their number
  // can be the cause.
  for (size_t i = 0; i <= kMaxWireHolds; ++i) many.push_back(json::parse(RefundHoldsWire({Hold()}).dump())[0]);
  EXPECT_FALSE(ParseRefundHoldsWire(many)) << "more holds than a record carries";
}

}  // namespace
}  // namespace cv::sales
