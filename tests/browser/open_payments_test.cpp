// Payments whose outcome nobody learned, on the real program in a real
// browser, with a card plug-in that traps on amounts ending in 19: a card
// payment of 1.19 and a refund of 3.19 are left open, the sale screen's
// toast and the back office lead a manager to the payments-needing-
// attention screen, where the card payment is settled as not charged, and
// the refund is recorded on its refund screen once the terminal showed it
// paid back. The stored rows are read back.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace open_payments_flow {

constexpr const char* kTerminal = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static char in[1 << 16];
int main(void) {
  fread(in, 1, sizeof in - 1, stdin);
  const char *p = strstr(in, "\"amount\":");
  long amount = p ? atol(p + 9) : 0;
  if (amount % 100 == 19) __builtin_trap();
  printf("{\"transaction_ref\":\"txn-%ld\"}", amount);
  return 0;
}
)";

TEST(Browser, OpenPayments) {
  std::string err;
  const std::string module = wasm::testing::WasiC(kTerminal, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-open-payments");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT OR REPLACE INTO settings (key, value) VALUES ('pos.allow_negative_inventory', 'true')",
       "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
       "('item-pen', 'PEN', 'Pen', 119, 'tax_std', 1), ('item-pad', 'PAD', 'Pad', 319, 'tax_std', 1), "
       "('item-clip', 'CLIP', 'Clip', 101, 'tax_std', 1)",
       browsertest::kCardTerminalListing, browsertest::kCardTerminalPlugin, browsertest::kCardTerminalGrant,
       browsertest::kCardTerminalCardEntry,
       "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('card-terminal/authorize', 'card-terminal', "
       "'payment.card.authorize', 'run'), ('card-terminal/refund', 'card-terminal', 'payment.card.refund', 'run')"});
  if (HasFatalFailure()) return;
  browsertest::PlaceCardTerminal(tmp.path(), module);
  browsertest::RunScriptOnProgram(tmp.path(), "open_payments.js");
  if (HasFatalFailure()) return;
  auto database = db::OpenReadOnly(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  EXPECT_EQ((*database)
                ->QueryRow(ctx, "SELECT group_concat(kind || ' ' || amount_minor || ' ' || state || ' ' || reason, '; ') "
                                "FROM (SELECT * FROM payment_attempts WHERE state NOT IN ('approved') OR kind = 'refund' "
                                "ORDER BY kind)")
                .Get<std::string>()
                .value_or(""),
            "card 119 resolved_not_charged manager_override; refund 319 approved confirmed_on_terminal");
  EXPECT_EQ((*database)
                ->QueryRow(ctx, "SELECT COUNT(*) FROM sales WHERE sale_type = 'return'")
                .Get<int64_t>()
                .value_or(-1),
            1)
      << "recorded once";
}

}  // namespace open_payments_flow
}  // namespace cv
