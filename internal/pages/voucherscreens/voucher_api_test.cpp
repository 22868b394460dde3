// The voucher JSON API on the real server over a real, migrated database.

#include "internal/pages/voucherscreens/voucher_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pages/pages_fixture_test.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::pages::voucherscreens {
namespace {

// Runs the API against two stored vouchers: GV-ANY, multi-purpose with 5000, and GV-ONE,
// single-purpose with 2000. Each test starts from a fresh SetUp, which creates the vouchers and
// registers the routes before it starts serving.
class VoucherAPITest : public testing::PagesTest {
 protected:
  void SetUp() override {
    // The base goes first: the database, router and deps used below are its members.
    PagesTest::SetUp();
    Create("GV-ANY", "multi_purpose", 5000);
    Create("GV-ONE", "single_purpose", 2000);
    registerVoucherAPI(router_, deps_);
    Serve();
  }
  void Create(std::string id, std::string purpose, int64_t amount) {
    vouchers::Voucher v{.ID = std::move(id), .HolderLabel = "Sam <&>", .OriginalAmountMinor = amount,
                        .BalanceMinor = amount, .Currency = "GBP", .VoucherType = "multi_purpose", .Purpose = purpose,
                        .Status = "active", .CreatedAt = "2026-03-14T10:00:00Z"};
    // Only the single-purpose voucher carries a rate, so the tests can see both a number and a
    // null in the JSON.
    if (purpose == "single_purpose") v.IssueVATRateBP = 2000;
    auto st = vouchers::VoucherRepo().CreateVoucher(ctx_, fx_->db(), v);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Without a body no Content-Type is sent either, which exercises the hand-over that names no
  // sale.
  http::testing::CurlResult Redeem(std::string_view id, std::optional<std::string> body, const std::string& token) {
    std::vector<std::string> headers{Cookie(token)};
    if (body) headers.push_back("Content-Type: application/json");
    return client_.Do("POST", URL("/api/vouchers/" + std::string(id) + "/redeem"), body.value_or(""), headers);
  }
  static nlohmann::json Body(const http::testing::CurlResult& res) {
    return nlohmann::json::parse(res.body, nullptr, false);
  }
};

TEST_F(VoucherAPITest, CheckBalance) {
  // The encoded blanks around the id must be decoded and trimmed before the lookup.
  auto res = Get("/api/vouchers/%20GV-ANY%20", cashier_token_);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  // Looks in the raw text because parsing would turn the escape back into the "<" of the holder
  // label.
  EXPECT_NE(res.body.find("\\u003c"), std::string::npos) << "HTML-significant characters are escaped";
  auto j = Body(res);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["data"]["id"], "GV-ANY");
  EXPECT_EQ(j["data"]["balance"], 5000);
  EXPECT_TRUE(j["data"]["issue_vat_rate_bp"].is_null());
  for (const char* key : {"id", "holder_label", "original_amount", "balance", "currency", "voucher_type", "purpose",
                          "issue_vat_rate_bp", "status", "issued_sale_id", "created_at"}) {
    EXPECT_TRUE(j["data"].contains(key)) << key;
  }
  EXPECT_EQ(Body(Get("/api/vouchers/GV-ONE", cashier_token_))["data"]["issue_vat_rate_bp"], 2000);

  struct row {
    std::string path;
    int status;
    std::string code;
  };
  // One byte over the limit, an id that is blank once trimmed, and a well-formed id that no
  // voucher has.
  for (const auto& c : std::vector<row>{{"/api/vouchers/" + std::string(65, 'x'), 400, "invalid_voucher_id"},
                                        {"/api/vouchers/%20%20", 400, "invalid_voucher_id"},
                                        {"/api/vouchers/GV-NONE", 404, "voucher_not_found"}}) {
    SCOPED_TRACE(c.path);
    auto bad = Get(c.path, cashier_token_);
    EXPECT_EQ(bad.status, c.status);
    auto e = Body(bad);
    EXPECT_TRUE(e["data"].is_null());
    EXPECT_EQ(e["error"]["code"], c.code);
  }
}

TEST_F(VoucherAPITest, HandOver) {
  struct row {
    std::string name;
    std::string id;
    std::optional<std::string> body;
    int status;
    std::string code;  // "" for success
  };
  // The rows share one database and run in order. The hand-over works only because the refusals
  // before it left GV-ONE active, and the last row needs that hand-over to have happened.
  const std::vector<row> rows = {
      {"a body that is a list", "GV-ONE", "[]", 400, "invalid_body"},
      {"a sale id of 65 bytes", "GV-ONE", R"({"sale_id":")" + std::string(65, 's') + "\"}", 400, "invalid_sale_id"},
      {"a multi-purpose voucher", "GV-ANY", std::nullopt, 409, "voucher_not_single_purpose"},
      {"no such voucher", "GV-NONE", std::nullopt, 404, "voucher_not_found"},
      {"the hand-over, sale id trimmed", "GV-ONE", R"({"sale_id":"  s-1  ","other":1})", 200, ""},
      {"a second hand-over", "GV-ONE", std::nullopt, 409, "voucher_not_active"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    // No sale is in progress, so it is the manager's settings right that lets these requests past
    // the permission check.
    auto res = Redeem(c.id, c.body, manager_token_);
    EXPECT_EQ(res.status, c.status) << res.body;
    auto j = Body(res);
    if (c.code.empty()) {
      EXPECT_TRUE(j["error"].is_null());
      EXPECT_EQ(j["data"]["status"], "redeemed");
      // A hand-over takes the whole amount: GV-ONE goes from 2000 to 0.
      EXPECT_EQ(j["data"]["balance"], 0);
    } else {
      EXPECT_EQ(j["error"]["code"], c.code);
    }
  }
  // Exactly one row under 's-1' shows that the sale id was stored trimmed and that the refused
  // second attempt added none for it. A failed query gives -1, which cannot pass for the expected
  // 1.
  EXPECT_EQ(fx_->db()
                .QueryRow(ctx_, "SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = 'GV-ONE' AND "
                                "type = 'redemption' AND sale_id = 's-1'")
                .Get<int64_t>()
                .value_or(-1),
            1);
  auto any = vouchers::VoucherRepo().GetVoucherBalance(ctx_, fx_->db(), "GV-ANY");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->BalanceMinor, 5000) << "a refused hand-over leaves the voucher as it was";
}

TEST_F(VoucherAPITest, HandOverNeedsASaleOrTheSettingsRight) {
  // A voucher that could be handed over, so that the caller's missing right is the only reason
  // left for a refusal.
  Create("GV-TWO", "single_purpose", 1000);
  auto res = Redeem("GV-TWO", std::nullopt, cashier_token_);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(Body(res)["error"]["code"], "forbidden");
  // The status code alone would not show that nothing was written, so the stored voucher is read
  // back.
  auto v = vouchers::VoucherRepo().GetVoucherBalance(ctx_, fx_->db(), "GV-TWO");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "active");
}

}  // namespace
}  // namespace cv::pages::voucherscreens
