// The sale screen's payment dialog on the real program, a card plug-in
// installed in its data folder, the stored payments read back.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace pay_overlay_flow {

// A card terminal's plug-in: 3.50 is declined by the bank, any other amount
// is approved under a reference that names it.
const char* kCardPlugin = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char in[1 << 16];

int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  const char *p = strstr(in, "\"amount\":");
  long amount = p ? atol(p + 9) : 0;
  if (amount == 350) {
    printf("{\"decline_code\":\"insufficient_funds\"}");
    fprintf(stderr, "declined by the bank\n");
    return 2;
  }
  printf("{\"transaction_ref\":\"CARD-%ld\"}", amount);
  return 0;
}
)";

TEST(Browser, PayOverlay) {
  std::string err;
  std::string module = wasm::testing::WasiC(kCardPlugin, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-pay");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT OR REPLACE INTO settings (key, value) VALUES ('pos.allow_negative_inventory', 'true')",
       "INSERT INTO categories (id, name) VALUES ('cat-coffee', 'Coffee')",
       "UPDATE items SET category_id = 'cat-coffee' WHERE id = 'item-beans'",
       "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
       "('item-sandwich', 'SAND', 'Sandwich', 555, 'tax_std', 1)",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('sale.browsing_mode', 'strip_overflow')",
       browsertest::kCardTerminalListing, browsertest::kCardTerminalPlugin,
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json, "
       "trigger_event) VALUES ('card-terminal/card', 'card-terminal', 'payment', 'card', 'Card', 0, 1, '{}', "
       "'payment.card.requested')",
       "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES "
       "('card-terminal:authorize', 'card-terminal', 'payment.card.authorize', 'run')",
       browsertest::kCardTerminalGrant});
  if (HasFatalFailure()) return;
  browsertest::PlaceCardTerminal(tmp.path(), module);

  browsertest::RunScriptOnProgram(tmp.path(), "pay_overlay.js");
  if (HasFatalFailure()) return;

  // Beans tapped and milk scanned (14.10) paid with a 20.00 note; tea and
  // milk (5.60) on the card after the tea alone was declined; beans split
  // 5.00 cash and 7.00 card (the card taken first); tea in cash while a scan
  // was held back; in each language a 5.55 sandwich twice on a 2.55 card and a
  // 5.00 note, 2.00 back whichever was typed first. The declined and the lost
  // tenders stored nothing.
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto rows = (*database)->Query(ctx,
                                 "SELECT s.total, p.method_id, p.amount, p.change_given, COALESCE(p.trace_id, '') "
                                 "FROM sales s JOIN payments p ON p.sale_id = s.id "
                                 "ORDER BY s.created_at, s.rowid, p.rowid");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  while (rows->Next()) {
    int64_t total = 0, amount = 0, change = 0;
    std::string method, trace;
    ASSERT_TRUE(rows->Scan(total, method, amount, change, trace));
    got.push_back(fmt::format("{} {} {} {} {}", total, method, amount, change, trace));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1410 cash 2000 590 ", "560 card 560 0 CARD-560", "1200 card 700 0 CARD-700",
                                           "1200 cash 500 0 ", "350 cash 350 0 ", "555 card 255 0 CARD-255",
                                           "555 cash 500 200 ", "555 card 255 0 CARD-255", "555 cash 500 200 ",
                                           "555 card 255 0 CARD-255", "555 cash 500 200 ", "555 card 255 0 CARD-255",
                                           "555 cash 500 200 "}));
}

}  // namespace pay_overlay_flow
}  // namespace cv
