// A card payment whose outcome nobody knows, on the real program in a real
// browser: the card plug-in runs past its time limit, the sale screen says
// the card may have been charged and holds the basket, its lines still in
// full view beside the alert, and taking the money another way is refused.
// The stored rows are read back.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace unknown_outcome_flow {

// A card terminal whose authorize never ends, and a tap-to-pay entry whose
// plug-in answers that it cannot tell.
const char* kTerminal = R"(
#include <stdio.h>
#include <string.h>
static char in[1 << 16];
int main(int argc, char **argv) {
  fread(in, 1, sizeof in - 1, stdin);
  if (argc > 1 && strcmp(argv[1], "payment.tap.authorize") == 0) {
    printf("{\"decline_code\":\"outcome_unknown\"}");
    return 2;
  }
  for (volatile unsigned n = 0;; ++n) {}
}
)";

void runWith(const std::string& method) {
  std::string err;
  const std::string module = wasm::testing::WasiC(kTerminal, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-unknown-outcome");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT OR REPLACE INTO settings (key, value) VALUES ('pos.allow_negative_inventory', 'true')",
       "INSERT INTO items (id, sku, name, base_price, is_active) VALUES ('item-oats', 'OATS', 'Oats', 180, 1), "
       "('item-jam', 'JAM', 'Strawberry jam', 290, 1), ('item-rice', 'RICE', 'Basmati rice', 240, 1), "
       "('item-soap', 'SOAP', 'Olive soap', 150, 1), ('item-salt', 'SALT', 'Sea salt', 90, 1)",
       browsertest::kCardTerminalListing, browsertest::kCardTerminalPlugin,
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json, "
       "trigger_event) VALUES ('card-terminal/card', 'card-terminal', 'payment', 'card', 'Card', 0, 1, '{}', "
       "'payment.card.requested'), ('card-terminal/tap', 'card-terminal', 'payment', 'tap', 'Tap to pay', 1, 1, "
       "'{\"tap\":true,\"provider\":\"stripe\"}', 'payment.tap.requested')",
       "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES "
       "('card-terminal:authorize', 'card-terminal', 'payment.card.authorize', 'run'), "
       "('card-terminal:tap', 'card-terminal', 'payment.tap.authorize', 'run')",
       browsertest::kCardTerminalGrant});
  if (::testing::Test::HasFatalFailure()) return;
  browsertest::PlaceCardTerminal(tmp.path(), module);

  browsertest::RunScriptOnProgram(tmp.path(), "unknown_outcome.js", nullptr, {method});
  if (::testing::Test::HasFatalFailure()) return;

  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  EXPECT_EQ((*database)->QueryRow(Context(), "SELECT COUNT(*) FROM sales").Get<int64_t>().value_or(-1), 0)
      << "nothing is stored while the card's outcome is open";
}

TEST(Browser, UnknownOutcomeOfACard) { runWith("card"); }
TEST(Browser, UnknownOutcomeOfATap) { runWith("tap"); }

}  // namespace unknown_outcome_flow
}  // namespace cv
