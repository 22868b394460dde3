// A till stopped and started again under its open sale screen: the pay
// dialog a restart left open, a sale held on a card payment nobody could
// confirm, and the restore that carries that payment, in a real browser
// against the real program (stopped_till.js).
#include <gtest/gtest.h>

#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/e2e/support/card_terminal.h"
#include "tests/support/files.h"

namespace cv {
namespace stopped_till {

TEST(Browser, AStoppedTillsOpenScreensSayWhatItHolds) {
  std::string err;
  const std::string module = wasm::testing::WasiC(e2e::TrappingTerminalC("amount % 100 == 19"), &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-stopped-till");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT OR REPLACE INTO settings (key, value) VALUES ('pos.allow_negative_inventory', 'true')",
       "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
       "('item-pen', 'PEN', 'Pen', 119, 'tax_std', 1)",
       browsertest::kCardTerminalListing, browsertest::kCardTerminalPlugin, browsertest::kCardTerminalGrant,
       browsertest::kCardTerminalCardEntry,
       "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('card-terminal/authorize', 'card-terminal', "
       "'payment.card.authorize', 'run')"});
  if (HasFatalFailure()) return;
  browsertest::PlaceCardTerminal(tmp.path(), module);
  browsertest::RunScriptAcrossRestarts(tmp.path(), "stopped_till.js");
}

}  // namespace stopped_till
}  // namespace cv
