// The records' JSON keys are a contract with the voucher API's callers.

#include "internal/vouchers/voucher_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::vouchers {
namespace {

// Each case converts one record through the to_json overload its type selects and compares the
// dumped text, so a renamed, missing or extra key fails wherever the whole object is given.
TEST(VoucherJSON, RecordsCarryTheirKeys) {
  // got is built from the record itself, so the conversion runs while the table is set up. A want
  // that opens with a brace is the complete dump, and its keys must be in alphabetical order
  // because nlohmann's default object sorts them; other wants are fragments that must occur
  // somewhere in the dump.
  struct Case {
    std::string name;
    nlohmann::json got;
    std::string want;
  } cases[] = {
      {"multi-purpose voucher has a null rate",
       VoucherListRow{{.ID = "V1", .OriginalAmountMinor = 500, .BalanceMinor = 200, .Currency = "GBP",
                       .VoucherType = "multi_purpose", .Purpose = "multi_purpose", .Status = "active",
                       .CreatedAt = "2026-03-01T09:00:00Z"},
                      "R-1"},
       R"({"balance":200,"created_at":"2026-03-01T09:00:00Z","currency":"GBP","holder_label":"","id":"V1",)"
       R"("issue_vat_rate_bp":null,"issued_receipt_no":"R-1","issued_sale_id":"","original_amount":500,)"
       R"("purpose":"multi_purpose","status":"active","voucher_type":"multi_purpose"})"},
      {"a real rate of 0 is kept", Voucher{.IssueVATRateBP = 0}, R"("issue_vat_rate_bp":0)"},
      {"a sale's movement leaves the correction's keys out",
       VoucherHistoryRow{{.ID = "t1", .VoucherID = "V1", .SaleID = "s1", .Type = "redemption", .AmountMinor = 300,
                          .CreatedAt = "c"},
                         "R-2", ""},
       R"({"actor_name":"","amount":300,"created_at":"c","id":"t1","receipt_no":"R-2","sale_id":"s1",)"
       R"("type":"redemption","voucher_id":"V1"})"},
      {"a correction names who and why",
       VoucherTransaction{.ID = "a1", .Type = "adjustment", .AmountMinor = -5, .ActorUserID = "max", .Reason = "torn"},
       R"("actor_user_id":"max")"},
      {"top-up", VoucherTopUp{.VoucherID = "V1", .AmountMinor = 100, .BalanceAfterMinor = 600, .Reversed = true},
       R"({"amount":100,"balance_after":600,"created_at":"","holder_label":"","reversed":true,"voucher_id":"V1",)"
       R"("voucher_void":false})"},
      {"period sums", VoucherRangeSummary{.IssuedCount = 2, .IssuedMinor = 7000, .AdjustedMinor = -500},
       R"({"adjusted":-500,"adjusted_count":0,"imported":0,"imported_count":0,"issued":7000,"issued_count":2,)"
       R"("redeemed":0,"redeemed_count":0})"},
  };
  for (const auto& c : cases) {
    // dump() without an indent gives one line with no added spaces, the form the wants are written
    // in.
    std::string dump = c.got.dump();
    if (c.want.front() == '{') {
      EXPECT_EQ(dump, c.want) << c.name;
    } else {
      // A fragment proves its own key and value but not that other keys are absent; in the rate
      // case it tells 0 from null.
      EXPECT_NE(dump.find(c.want), std::string::npos) << c.name << ": " << dump;
    }
  }
}

}  // namespace
}  // namespace cv::vouchers
