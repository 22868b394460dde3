// Paying with a scanned gift voucher from the payment window of the real
// program in a real browser: each case's sale and the voucher's ledger read
// back from the database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace voucher_payment_flow {

// One sale paid with a voucher. rest is how the part the voucher leaves is
// paid ("" when it covers the sale): "cash" with the cash handed over typed
// in, or "split" with the split's first part in cash and the second, left
// blank, on the card (taken before the cash).
struct VoucherPayCase {
  std::string voucher;
  int64_t balance = 0;
  std::vector<std::string> items;
  std::string rest;
  std::string rest_cash;  // typed, in major units
  std::string rest_due;   // what the window shows as due once the voucher is held
  std::vector<std::string> payments;  // "method amount change voucher", in order
  int64_t left = 0;
};

const std::vector<VoucherPayCase> kCases = {
    {.voucher = "GV-COVER", .balance = 2500, .items = {"BEANS"},
     .payments = {"voucher 1200 0 GV-COVER"}, .left = 1300},
    {.voucher = "GV-SHORT", .balance = 500, .items = {"BEANS"}, .rest = "cash", .rest_cash = "10", .rest_due = "£7.00",
     .payments = {"voucher 500 0 GV-SHORT", "cash 1000 300 "}, .left = 0},
    {.voucher = "GV-SPLIT", .balance = 800, .items = {"BEANS", "TEA"}, .rest = "split", .rest_cash = "5",
     .rest_due = "£7.50", .payments = {"voucher 800 0 GV-SPLIT", "card 250 0 ", "cash 500 0 "}, .left = 0},
};

TEST(Browser, VoucherPayment) {
  testsupport::TempDir tmp("browser-voucher-pay");
  browsertest::SeedSaleItems(tmp.path(), {"INSERT OR REPLACE INTO settings (key, value) VALUES "
                                          "('pos.allow_negative_inventory', 'true')"});
  if (HasFatalFailure()) return;
  nlohmann::json cases = nlohmann::json::array();
  {
    // Vouchers sold earlier, as the ledger holds them.
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    for (const auto& c : kCases) {
      ASSERT_TRUE((*database)->Exec(ctx,
                                    "INSERT INTO vouchers (id, original_amount, balance, currency, voucher_type, "
                                    "purpose, status, created_at) VALUES (?, ?, ?, 'GBP', 'multi_purpose', "
                                    "'multi_purpose', 'active', '2026-01-05T10:00:00Z')",
                                    c.voucher, c.balance, c.balance));
      ASSERT_TRUE((*database)->Exec(ctx,
                                    "INSERT INTO voucher_transactions (id, voucher_id, type, amount, created_at) "
                                    "VALUES (?, ?, 'issue', ?, '2026-01-05T10:00:00Z')",
                                    "issue-" + c.voucher, c.voucher, c.balance));
      cases.push_back({{"voucher", c.voucher}, {"items", c.items}, {"rest", c.rest}, {"restCash", c.rest_cash},
                       {"restDue", c.rest_due}});
    }
  }
  browsertest::RunScriptOnProgram(tmp.path(), "voucher_payment.js", nullptr, {cases.dump()});
  if (HasFatalFailure()) return;

  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // Holding a voucher and the screenshots store nothing: one sale per case.
  EXPECT_EQ((*database)->QueryRow(ctx, "SELECT COUNT(*) FROM sales").Get<int64_t>().value_or(-1),
            static_cast<int64_t>(kCases.size()));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.voucher);
    auto sales = (*database)->Query(ctx, "SELECT DISTINCT sale_id FROM payments WHERE voucher_id = ?", c.voucher);
    ASSERT_TRUE(sales) << sales.error().message();
    std::vector<std::string> sale_ids;
    while (sales->Next()) {
      std::string id;
      ASSERT_TRUE(sales->Scan(id));
      sale_ids.push_back(id);
    }
    ASSERT_EQ(sale_ids.size(), 1u) << "the voucher pays one sale";

    auto rows = (*database)->Query(ctx,
                                   "SELECT method_id, amount, change_given, COALESCE(voucher_id, '') FROM payments "
                                   "WHERE sale_id = ? ORDER BY rowid",
                                   sale_ids[0]);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> payments;
    while (rows->Next()) {
      std::string method, voucher;
      int64_t amount = 0, change = 0;
      ASSERT_TRUE(rows->Scan(method, amount, change, voucher));
      payments.push_back(fmt::format("{} {} {} {}", method, amount, change, voucher));
    }
    EXPECT_EQ(payments, c.payments);

    auto ledger = (*database)->Query(ctx,
                                     "SELECT type, amount, COALESCE(sale_id, '') FROM voucher_transactions "
                                     "WHERE voucher_id = ? ORDER BY rowid",
                                     c.voucher);
    ASSERT_TRUE(ledger) << ledger.error().message();
    std::vector<std::string> got;
    while (ledger->Next()) {
      std::string type, sale;
      int64_t amount = 0;
      ASSERT_TRUE(ledger->Scan(type, amount, sale));
      got.push_back(fmt::format("{} {}{}", type, amount, sale == sale_ids[0] ? " (the sale)" : ""));
    }
    EXPECT_EQ(got, (std::vector<std::string>{fmt::format("issue {}", c.balance),
                                             fmt::format("redemption {} (the sale)", c.balance - c.left)}));
    EXPECT_EQ((*database)
                  ->QueryRow(ctx, "SELECT balance FROM vouchers WHERE id = ?", c.voucher)
                  .Get<int64_t>()
                  .value_or(-1),
              c.left);
  }
}

}  // namespace voucher_payment_flow
}  // namespace cv
