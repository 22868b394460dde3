// Numbers a till cannot take, sent to the real program by a client that does
// not play by the sale screen's rules: a quantity or an amount no double can
// hold, a quantity no line can sell, a voucher number on a payment that is no
// voucher. Each is refused 400 with what was wrong, no handler fails on it,
// and nothing changes: the basket keeps its line, no sale or shift is
// stored, and the till sells as before.

#include <nlohmann/json.hpp>

#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

struct HostileCase {
  std::string name, path, body;
  bool json;          // sent as JSON (else as the screen's form)
  std::string code;   // the error envelope's code for a JSON request
  std::string text;   // a part of the answer that says what was wrong
};

TEST(HostileInput, NumbersATillCannotTakeAreRefused400AndChangeNothing) {
  http::testing::CurlClient client;
  SignedInTill t(client, "hostile-input");
  ASSERT_EQ(t.error, "");
  Till& till = *t.till;
  const std::string& session = t.session;
  const std::string& data = t.data;
  Register reg(client, till.base(), session);
  std::mt19937 rng(1);
  ASSERT_TRUE(reg.Scan(1, rng));

  const std::string kTooLarge = "A number in the request is too large or too small to use";
  const std::string kQty = "That quantity is too large for one line";
  const HostileCase cases[] = {
      {"a scan whose quantity no double holds", "/api/pos/scan", R"({"code":"SKU-2","qty":1e99999})", true,
       "number_out_of_range", kTooLarge},
      {"a scan of a quantity no line sells", "/api/pos/scan", R"({"code":"SKU-2","qty":1e300})", true,
       "qty_out_of_range", kQty},
      {"a scan of a quantity no line sells, as text", "/api/pos/scan", R"({"code":"SKU-2","qty":"2000000"})", true,
       "qty_out_of_range", kQty},
      {"a form scan of a quantity no line sells", "/api/pos/scan", "code=SKU-2&qty=1e300", false, "", kQty},
      {"a shift opened with a float no double holds", "/api/shifts/open", R"({"opening_cash":1e99999})", true, "",
       "a number is out of range"},
      {"a shift closed with a count no double holds", "/api/shifts/close",
       R"({"shift_id":"x","closing_cash":-1e99999})", true, "", "a number is out of range"},
      {"a cash adjustment no double holds", "/api/shifts/adjustment", R"({"shift_id":"x","amount":1e99999})", true,
       "", "a number is out of range"},
      {"a deposit return no double holds", "/api/shifts/pfandrueckgabe", R"({"amount":1e99999})", true, "",
       "a number is out of range"},
      {"a voucher number on a cash payment", "/api/pos/tender",
       R"({"payments":[{"method":"cash","amount":100000,"voucher_id":"GS-123"}]})", true, "voucher_misplaced",
       "A voucher number can only be used with the voucher payment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {"Cookie: cv_session=" + session};
    if (c.json) {
      headers.insert(headers.end(), {"Content-Type: application/json", "Accept: application/json"});
    } else {
      headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }
    auto res = client.Do("POST", till.base() + c.path, c.body, headers);
    ASSERT_EQ(res.code, CURLE_OK);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
    if (!c.code.empty()) {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << res.body;
      EXPECT_EQ(j["error"]["code"], c.code) << res.body;
    }
  }

  // The sale screen's own scan of such a quantity: its basket, unchanged,
  // with the refusal as the toast, as every scan that adds nothing.
  auto screen = client.Do("POST", till.base() + "/api/pos/scan", "code=SKU-2&qty=2000000",
                          {"Cookie: cv_session=" + session, "HX-Request: true",
                           "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(screen.status, 200);
  EXPECT_NE(screen.body.find("data-level=\"error\""), std::string::npos) << screen.body;
  EXPECT_NE(screen.body.find(kQty), std::string::npos) << screen.body;

  // Nothing changed, and no handler failed on any of it.
  auto basket = reg.Get("/ui/basket");
  EXPECT_NE(basket.body.find("data-line-count=\"1\""), std::string::npos) << basket.body;
  EXPECT_EQ(till.output().find("panic recovered"), std::string::npos) << till.output();
  auto tender = reg.Tender();
  ASSERT_EQ(tender.status, 200) << tender.body;
  const std::string receipt = ReceiptOf(tender.body);
  ASSERT_FALSE(receipt.empty()) << tender.body;
  EXPECT_EQ(till.stop(), 0) << till.output();
  CheckBooks(data, {{receipt, 1}}, 0);
  auto database = db::OpenReadOnly(data + "/corvane-pos.db");
  ASSERT_TRUE(database);
  EXPECT_EQ((*database)->QueryRow(Context(), "SELECT COUNT(*) FROM shifts").Get<int64_t>().value_or(-1), 0);
  (*database)->Close();
}

}  // namespace
}  // namespace cv::reliability
