// Amounts of money a till cannot hold or must not take, sent to the real
// program on every route that takes money, as a client that does not play
// by the screens' rules sends them: the largest 64-bit number, a number
// beyond 64 bits, a float, a text the money type cannot hold, one minor unit
// beyond the bound the docs state, and a card leg above what is due. Each is
// refused and changes nothing (a program is told the field and the rule, a
// screen's form the bound in the shop's words): no sale, payment,
// refund, shift, count, adjustment, voucher balance, price, promotion, fee
// or service charge is stored; afterwards the till sells and its shift
// closes to the penny.

#include <nlohmann/json.hpp>

#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

struct AmountCase {
  std::string name, path, body;
  bool json;         // sent as JSON (else as a form)
  long status;       // what the route answers
  std::string text;  // a part of the answer: the field named, or what was wrong
};

// What every route could have changed, in one line.
std::string Books(const std::string& data) {
  auto database = db::OpenReadOnly(data + "/corvane-pos.db");
  if (!database) return "unreadable: " + database.error().message();
  auto got = (*database)->QueryRow(
      Context(),
      "SELECT (SELECT COUNT(*) FROM sales) || '/' || (SELECT COUNT(*) FROM payments) || '/' || "
      "(SELECT COALESCE(SUM(amount), 0) FROM payments) || '/' || "
      "(SELECT COALESCE(group_concat(id || ':' || opening_cash || ':' || COALESCE(closing_cash, '') || ':' || "
      "COALESCE(closed_at, ''), ';'), '') FROM shifts) || '/' || "
      "(SELECT COUNT(*) FROM audit_log WHERE action = 'cash_adjustment') || '/' || "
      "(SELECT COALESCE(group_concat(id || ':' || balance, ';'), '') FROM vouchers) || '/' || "
      "(SELECT COALESCE(group_concat(id || ':' || base_price || ':' || COALESCE(cost_price, ''), ';'), '') "
      "FROM items) || '/' || (SELECT COUNT(*) FROM promotions) || '/' || "
      "(SELECT COUNT(*) FROM settings WHERE key LIKE 'payments.fee.%') || '/' || "
      "(SELECT COUNT(*) FROM stock_movements) || '/' || (SELECT COUNT(*) FROM worker_allocations) || '/' || "
      "(SELECT COUNT(*) FROM yuzde_usulu_pool_collections) || '/' || "
      "(SELECT COALESCE(group_concat(key || '=' || value, ';'), '') FROM settings WHERE key LIKE 'store.service%')")
                 .Get<std::string>();
  (*database)->Close();
  return got ? *got : "unreadable: " + got.error().message();
}

TEST(HostileAmounts, EveryRouteThatTakesMoneyRefusesWhatItCannotHoldAndChangesNothing) {
  http::testing::CurlClient client;
  SignedInTill t(client, "hostile-amounts");
  ASSERT_EQ(t.error, "");
  Till& till = *t.till;
  const std::string cookie = "Cookie: cv_session=" + t.session;
  Register reg(client, till.base(), t.session);
  std::mt19937 rng(1);

  // A first sale gives the till its register; a shift opens on it with a
  // float; a gift voucher of 20.00 stands in the books; one line waits in
  // the basket.
  ASSERT_TRUE(reg.Scan(1, rng));
  auto first = reg.Tender();
  ASSERT_EQ(first.status, 200) << first.body;
  std::string register_id, user_id, receipt = ReceiptOf(first.body), voucher = "GV-HOSTILE";
  ASSERT_FALSE(receipt.empty()) << first.body;
  {
    auto database = db::Open(t.data + "/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    auto r = (*database)->QueryRow(Context(), "SELECT register_id FROM sales").Get<std::string>();
    ASSERT_TRUE(r) << r.error().message();
    register_id = *r;
    auto u = (*database)->QueryRow(Context(), "SELECT id FROM users LIMIT 1").Get<std::string>();
    ASSERT_TRUE(u) << u.error().message();
    user_id = *u;
    ASSERT_TRUE((*database)->Exec(Context(),
                                  "INSERT INTO vouchers (id, status, original_amount, balance, currency, created_at) "
                                  "VALUES (?, 'active', 2000, 2000, 'GBP', '2027-01-01T00:00:00Z')",
                                  voucher));
    (*database)->Close();
  }
  auto open = client.Do("POST", till.base() + "/api/shifts/open",
                        nlohmann::json{{"register_id", register_id}, {"opening_cash", 5000}}.dump(),
                        {cookie, "Content-Type: application/json", "Accept: application/json"});
  ASSERT_EQ(open.status, 200) << open.body;
  const std::string shift = nlohmann::json::parse(open.body)["data"]["shift_id"];
  ASSERT_TRUE(reg.Scan(1, rng));

  const std::string bound = "must be a whole number of minor units from 0 to 100000000000";
  const std::string signed_bound = "must be a whole number of minor units from -100000000000 to 100000000000";
  // What a screen's form is told.
  const std::string shop_bound = "this till takes amounts from £0.00 to £1,000,000,000.00.";
  const std::string shop_range = "this till takes amounts from -£1,000,000,000.00 to £1,000,000,000.00.";
  const std::string sid = "\"shift_id\":\"" + shift + "\",";
  const AmountCase cases[] = {
      // The tender: legs, their change and tips, the discount, the form's amount.
      {"a cash leg of the largest 64-bit number", "/api/pos/tender",
       R"({"payments":[{"method":"cash","amount":9223372036854775807}]})", true, 400, "payments[0].amount " + bound},
      {"a cash leg beyond 64 bits", "/api/pos/tender",
       R"({"payments":[{"method":"cash","amount":9300000000000000000}]})", true, 400, "payments[0].amount " + bound},
      {"a card leg as a float, confirmed by the cashier", "/api/pos/tender",
       R"({"payments":[{"method":"card","amount":9.3e18}],"cardConfirmed":true})", true, 400,
       "payments[0].amount " + bound},
      {"two legs of 9e18", "/api/pos/tender",
       R"({"payments":[{"method":"cash","amount":9000000000000000000},{"method":"cash","amount":9000000000000000000}]})",
       true, 400, "payments[0].amount " + bound},
      {"a leg one minor unit beyond the bound", "/api/pos/tender",
       R"({"payments":[{"method":"cash","amount":100000000001}]})", true, 400, "payments[0].amount " + bound},
      {"change beyond 64 bits", "/api/pos/tender",
       R"({"payments":[{"method":"cash","amount":500,"change":18446744073709551615}]})", true, 400,
       "payments[0].change " + bound},
      {"a tip of the largest 64-bit number", "/api/pos/tender",
       R"({"payments":[{"method":"card","amount":500,"tip":9223372036854775807}],"cardConfirmed":true})", true, 400,
       "payments[0].tip " + bound},
      {"a discount of the largest 64-bit number", "/api/pos/tender", R"({"discount":9223372036854775807})", true, 400,
       "discount " + bound},
      {"a card leg ten times what is due", "/api/pos/tender",
       R"({"payments":[{"method":"card","amount":10000}],"cardConfirmed":true})", true, 400,
       "can take at most what is left to pay"},
      {"the form's amount beyond the money type", "/api/pos/tender", "method=cash&amount=92233720368547758.07", false,
       400, shop_bound},
      {"the form's amount of the largest 64-bit number", "/api/pos/tender", "method=card&amount=9223372036854775807",
       false, 400, shop_bound},
      // The sale screen's discount.
      {"a sale discount beyond the money type", "/api/pos/discount", "discount=92233720368547758070", false, 400,
       "discount " + bound},
      // The drawer: float, counts, skims, adjustments, deposit returns.
      {"a float of the largest 64-bit number", "/api/shifts/open",
       R"({"register_id":")" + register_id + R"(","opening_cash":9223372036854775807})", true, 400,
       "opening_cash " + bound},
      {"a float beyond the money type in a form", "/api/shifts/open",
       "register_id=" + register_id + "&opening_cash=92233720368547758.07", false, 400, shop_bound},
      {"a count beyond 64 bits", "/api/shifts/close", "{" + sid + R"("closing_cash":9300000000000000000})", true, 400,
       "closing_cash " + bound},
      {"a count one minor unit beyond the bound", "/api/shifts/close", "{" + sid + R"("closing_cash":100000000001})",
       true, 400, "closing_cash " + bound},
      {"a count that cannot be read", "/api/shifts/close", "shift_id=" + shift + "&closing_cash=50.00", false, 400,
       shop_bound},
      {"a skim of the largest 64-bit number", "/api/shifts/close",
       "{" + sid + R"("closing_cash":5000,"skim":9223372036854775807})", true, 400, "skim " + bound},
      {"a count by denomination beyond the bound", "/api/shifts/close",
       "{" + sid + R"("closing_cash":5000,"count_protocol":"{\"100000\":1000001}"})", true, 400, "count_protocol"},
      {"a pay-in of the largest 64-bit number", "/api/shifts/adjustment",
       "{" + sid + R"("type":"adjustment","amount":9223372036854775807,"reason":"float"})", true, 400,
       "amount " + signed_bound},
      {"a payout below the smallest 64-bit number", "/api/shifts/adjustment",
       "shift_id=" + shift + "&type=payout&amount=-9223372036854775809&reason=milk", false, 400,
       shop_range},
      {"a deposit return beyond the bound", "/api/shifts/pfandrueckgabe", R"({"amount":100000000001})", true, 400,
       "amount " + bound},
      // Vouchers: a top-up sold at the till and a balance correction.
      {"a top-up beyond the money type", "/vouchers/" + voucher + "/top-up", "amount=92233720368547758.07", false,
       400, ""},
      {"a correction beyond the money type", "/vouchers/" + voucher + "/adjust",
       "adjustment_id=6f1c2a4e-1b2c-4d3e-8f90-123456789abc&expected_balance=2000&new_balance=92233720368547758.07"
       "&reason=recount",
       false, 400, ""},
      {"a correction from a balance the till cannot hold", "/vouchers/" + voucher + "/adjust",
       "adjustment_id=6f1c2a4e-1b2c-4d3e-8f90-123456789abd&expected_balance=-9223372036854775808&new_balance=10"
       "&reason=recount",
       false, 400, ""},
      // A refund pays back what the sale's lines come to: a quantity no line
      // holds is refused, never paid out.
      {"a refund of more than any line holds", "/api/refund",
       "receipt=" + receipt + "&qty_0=9223372036854775807&method=cash", false, 409, "left to refund"},
      {"a refund of a quantity no number holds", "/api/refund", "receipt=" + receipt + "&qty_0=1e400&method=cash",
       false, 400, "invalid quantity for line 1"},
      // A service charge is a rate of the goods: one past what a rate holds is refused.
      {"a service charge rate no rate holds", "/api/settings/upsert",
       "key=store.service_charge_rate_pct&value=1e300", false, 400, ""},
      // What a manager records as handed to the staff: payouts and pool collections.
      {"a payout of the largest 64-bit number", "/api/reports/worker-allocations",
       "date=2024-05-08&cashier_id=" + user_id + "&source_type=tip&amount=9223372036854775807", false, 400,
       "this till takes amounts from £0.01 to £1,000,000,000.00."},
      {"a pool collection one minor unit beyond the bound", "/api/reports/worker-allocations/pool-collections",
       "date=2024-05-08&amount=100000000001", false, 400,
       "this till takes amounts from £0.01 to £1,000,000,000.00."},
      // Prices, costs, promotions and fees.
      {"a price beyond the money type", "/api/catalog/item/update",
       "id=item-1&name=Item+1&price=92233720368547758070", false, 400, ""},
      {"a price beyond what a price may be", "/api/catalog/item/update", "id=item-1&name=Item+1&price=100000000001",
       false, 400, ""},
      {"a cost beyond the bound", "/api/catalog/item-cost", "id=item-1&cost=92233720368547758.07", false, 400, ""},
      {"a stock receipt's cost beyond 64 bits", "/api/inventory/receipt",
       R"({"item_id":"item-1","location_id":"loc_main","type":"receive","quantity":1,"cost_price":9300000000000000000})",
       true, 400, "cost_price " + bound},
      {"a promotion's amount beyond the bound", "/api/promotions",
       "code=BIG&type=amount&value_amount=92233720368547758.07", false, 400, ""},
      {"a card fee beyond the bound", "/api/settings/payments-fee", "method=card&fixed=92233720368547758.07", false,
       400, ""},
  };
  const std::string before = Books(t.data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {cookie, "Origin: " + till.base()};
    if (c.json) {
      headers.insert(headers.end(), {"Content-Type: application/json", "Accept: application/json"});
    } else {
      // As the screens post their forms.
      headers.insert(headers.end(), {"Content-Type: application/x-www-form-urlencoded", "HX-Request: true"});
    }
    auto res = client.Do("POST", till.base() + c.path, c.body, headers);
    ASSERT_EQ(res.code, CURLE_OK);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
    EXPECT_EQ(Books(t.data), before) << "nothing changed";
  }

  // The till sells as before, and the shift closes on what its drawer took.
  auto basket = reg.Get("/ui/basket");
  EXPECT_NE(basket.body.find("data-line-count=\"1\""), std::string::npos) << basket.body;
  auto sale = reg.Tender();
  ASSERT_EQ(sale.status, 200) << sale.body;
  EXPECT_EQ(till.output().find("panic recovered"), std::string::npos) << till.output();
  auto close = client.Do("POST", till.base() + "/api/shifts/close",
                         "{" + sid + R"("closing_cash":0})",
                         {cookie, "Origin: " + till.base(), "Content-Type: application/json", "Accept: application/json"});
  ASSERT_EQ(close.status, 200) << close.body;
  auto closed = nlohmann::json::parse(close.body, nullptr, false);
  ASSERT_TRUE(closed.is_object()) << close.body;
  const int64_t cash = closed["data"]["expected_cash"].get<int64_t>();
  EXPECT_EQ(till.stop(), 0) << till.output();
  // The float and the sale made in the shift; the first sale too when it
  // was stored within the second the shift opened.
  auto database = db::OpenReadOnly(t.data + "/corvane-pos.db");
  ASSERT_TRUE(database);
  auto totals = (*database)->QueryRow(Context(), "SELECT group_concat(total, ',') FROM (SELECT total FROM sales "
                                                 "ORDER BY rowid)").Get<std::string>();
  (*database)->Close();
  ASSERT_TRUE(totals);
  const auto comma = totals->find(',');
  ASSERT_NE(comma, std::string::npos) << *totals;
  const int64_t first_total = std::stoll(totals->substr(0, comma)), last_total = std::stoll(totals->substr(comma + 1));
  EXPECT_TRUE(cash == 5000 + last_total || cash == 5000 + last_total + first_total)
      << cash << " for sales of " << *totals;
}

}  // namespace
}  // namespace cv::reliability
