#pragma once
// A card terminal's payment plug-in in a stopped till's data folder: its
// rows (subscribed to "payment.card.authorize" and "payment.card.refund",
// owning the method "card") and its module, which a test builds from C so
// that it answers, declines or never ends as the test needs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/db/db.h"
#include "internal/pages/plugin_rows_test.h"
#include "tests/e2e/support/fleet_till.h"

namespace cv::e2e {

// The C of a terminal's module that answers every payment and refund at
// once ("transaction_ref" "txn-" and the amount), except where stuck, a C
// condition over the amount asked (amount) and the request's text (in),
// holds: there it traps, so nobody learns whether the money moved.
inline std::string TrappingTerminalC(std::string_view stuck) {
  return std::string(R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static char in[1 << 16];
int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  const char *p = strstr(in, "\"amount\":");
  long amount = p ? atol(p + 9) : 0;
  if ()") + std::string(stuck) + R"() __builtin_trap();
  printf("{\"transaction_ref\":\"txn-%ld\"}", amount);
  return 0;
}
)";
}

// In the data folder dir (its database corvane-pos.db and its plug-ins).
inline void InstallCardTerminal(const std::string& dir, const std::string& module) {
  {
    auto database = db::Open(dir + "/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    pages::testing::InsertHookedPlugin(**database, "com.example.terminal", "Terminal", "1.0.0", "installed",
                                       {"payment.card.authorize", "payment.card.refund"}, {"events:receive"});
    ASSERT_TRUE((*database)->Exec(Context(),
                                  "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, "
                                  "config_json, trigger_event) VALUES ('com.example.terminal/card', "
                                  "'com.example.terminal', 'payment', 'card', 'Card', 0, 1, '{}', "
                                  "'payment.card.requested')"));
    (*database)->Close();
  }
  const auto file = std::filesystem::path(dir) / "plugins" / "com.example.terminal" / "1.0.0" / "plugin.wasm";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << module;
}

inline void InstallCardTerminal(const Till& till, const std::string& module) { InstallCardTerminal(till.Dir(), module); }

}  // namespace cv::e2e
