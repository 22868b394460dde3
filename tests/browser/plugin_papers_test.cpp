// The shop's plug-ins at the counter, on the real program in a real browser:
// a shop plug-in whose charge policy adds a bag levy and an eco fee (and
// forbids a service charge), whose receipt policy narrows the shop's
// "always" to "ask", and whose receipt template carries a legal notice; and
// a card plug-in the till stopped. The basket, the pay panel and the receipt
// are looked at; the receipt the cashier then prints reaches a printer on
// loopback, whose paper is read back here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace plugin_papers_flow {

// Answers the till's two policy questions; every other event, nothing.
constexpr const char* kShopPlugin = R"(
#include <stdio.h>
#include <string.h>
static char in[1 << 16];
int main(int argc, char **argv) {
  fread(in, 1, sizeof in - 1, stdin);
  const char *t = argc > 1 ? argv[1] : "";
  if (!strcmp(t, "charge.policy.ask")) {
    puts("{\"service_charge_permitted\":false,\"charges\":["
         "{\"key\":\"bag_levy\",\"label\":\"Bag levy\",\"default_rate_bp\":500},"
         "{\"key\":\"eco_fee\",\"label\":\"Eco fee\",\"default_rate_bp\":200}]}");
  } else if (!strcmp(t, "receipt.policy.ask")) {
    puts("{\"allowed_policies\":[\"ask\",\"never\"]}");
  }
  return 0;
}
)";

void place(const std::string& dir, const std::string& id, const std::string& version, const std::string& module) {
  auto folder = std::filesystem::path(dir) / "data" / "plugins" / id / version;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "plugin.wasm", std::ios::binary) << module;
}

TEST(Browser, PluginPapers) {
  std::string err;
  const std::string module = wasm::testing::WasiC(kShopPlugin, &err);
  ASSERT_EQ(err, "");
  print::FakePrinter printer;
  printer.Listen();
  testsupport::TempDir tmp("browser-plugin-papers");
  browsertest::SeedSaleItems(
      tmp.path(),
      {std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('printer.mode', 'network'), "
                   "('printer.address', '") + printer.addr() +
           "'), ('printer.charset', 'utf8'), ('printer.receipt_policy', 'always'), "
           "('pos.allow_negative_inventory', 'true')",
       browsertest::kCardTerminalListing, browsertest::kCardTerminalPlugin, browsertest::kCardTerminalGrant,
       browsertest::kCardTerminalCardEntry,
       "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('card-terminal/authorize', 'card-terminal', "
       "'payment.card.authorize', 'run')"});
  if (HasFatalFailure()) return;
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    pages::testing::InsertHookedPlugin(**database, "com.example.shop", "Fiscal X", "1.2.0", "installed",
                                       {"charge.policy.ask", "receipt.policy.ask"}, {"events:receive"});
    Context ctx;
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, "
                                  "config_json) VALUES ('com.example.shop/legal', 'com.example.shop', "
                                  "'receipt_template', 'legal', 'Legal', 0, 1, "
                                  "'{\"legal_lines\": [\"Keep this receipt for returns\", \"Register 0042\"]}')"));
    // The till stopped the card terminal for running too long.
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO plugin_stalls (plugin_id, version, event_type, overruns, window_s, "
                                  "limit_ms, stalled_at) VALUES ('card-terminal', '1.0.0', 'payment.card.authorize', "
                                  "3, 60, 2000, ?)",
                                  FormatRFC3339UTC(clock::Now() - std::chrono::minutes(5))));
    (*database)->Close();
  }
  place(tmp.path(), "com.example.shop", "1.2.0", module);
  browsertest::PlaceCardTerminal(tmp.path(), module);

  browsertest::RunScriptOnProgram(tmp.path(), "plugin_papers.js");
  if (HasFatalFailure()) return;

  // The receipt each language's sale printed when the cashier asked for it:
  // every charge by its name and the plug-in's notice under its name.
  // Each print answered once the printer had it; the script waited for both.
  ASSERT_TRUE(printer.WaitFor(2, true));
  int receipts = 0;
  for (const auto& c : printer.Conns()) {
    // The till asks the printer's status on connections of their own.
    if (!c.bytes.starts_with("\x1b@")) continue;
    ++receipts;
    auto paper = print::paper::DecodeDoc(c.bytes, "utf8");
    ASSERT_TRUE(paper) << paper.error().message() << " (" << c.bytes.size() << " bytes)";
    std::string text;
    for (const auto& l : paper->lines) text += l.text + "\n";
    for (const char* want : {"Bag levy", "0.60", "Eco fee", "0.24", "Fiscal X 1.2.0", "Keep this receipt for returns",
                             "Register 0042"}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
    }
    EXPECT_EQ(text.find("ervice"), std::string::npos) << "no service charge:\n" << text;
  }
  EXPECT_EQ(receipts, 2) << "one receipt a sale, each printed on the cashier's press";
}

}  // namespace plugin_papers_flow
}  // namespace cv
