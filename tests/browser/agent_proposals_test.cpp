// A change an AI plug-in proposes, in a real browser on the real program: the
// plug-in's page asks to raise a stock level, the till draws its own
// confirmation card, and nothing changes until the signed-in manager
// confirms it; a second proposal is cancelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/db/db.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace agent_proposals_flow {

// Every view ask proposes +5 of "item-1" and answers a card naming the proposal.
const char* kAgentPlugin = R"(
#include <stdio.h>
#include <string.h>
__attribute__((import_module("cv"), import_name("action_propose")))
int action_propose(const char*, int, const char*, int, char*, int);
static char in[1 << 16], out[256];
int main(void) {
  fread(in, 1, sizeof in - 1, stdin);
  const char *args = "{\"changes\":[{\"item_id\":\"item-1\",\"delta\":5,\"reason\":\"delivery\"}]}";
  int rc = action_propose("stock.adjust.v1", 15, args, (int)strlen(args), out, sizeof out);
  if (rc <= 0 || rc >= (int)sizeof out) {
    printf("{\"document\":{\"version\":1,\"components\":[{\"type\":\"notice\",\"level\":\"error\","
           "\"text\":{\"literal\":\"no proposal (%d)\"}}]}}", rc);
    return 0;
  }
  const char *id = strstr(out, "\"proposal\":\"") + 12;
  printf("{\"document\":{\"version\":1,\"title\":{\"literal\":\"Assistant\"},\"components\":["
         "{\"type\":\"text\",\"text\":{\"literal\":\"Tea is running low; a delivery of 5 came in.\"}},"
         "{\"type\":\"confirm\",\"proposal\":\"%.32s\"}]}}", id);
  return 0;
}
)";

// Compiles the plug-in, seeds a data folder as if it were already installed, lets the script drive
// the program, then reads the result from the database. The order matters: rows, module and
// manifest have to be in place before the program starts, and the counts are taken once the
// program has been stopped.
TEST(Browser, AnAgentProposalChangesNothingUntilConfirmed) {
  std::string err;
  // The C source above becomes the bytes of a WebAssembly module; a compile fault arrives as text
  // in err, so the check for an empty string shows the compiler's message when it fails.
  std::string module = wasm::testing::WasiC(kAgentPlugin, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-agent-proposals");
  // RunScriptOnProgram points the program at the "data" folder under the directory it is given, so
  // the seeded database has to lie in that folder to be the one the program opens.
  const std::string db_path = tmp.path() + "/data/corvane-pos.db";
  {
    // The block limits the life of this handle: it is gone before the program opens the same
    // database.
    auto database = db::Open(db_path);
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    // The rows describe one plug-in from every side: listing, installation, page entry, hook on
    // the view event and grants. They hang together by the id "acme", and the item has to be
    // "item-1" because the plug-in's proposal names that id.
    for (std::string_view sql : {
             "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 250)",
             "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
             "min_pos_version, api_version, published_at) VALUES ('acme', '1.0.0', 'Acme Assistant', 'wasm', "
             "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
             "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
             "('acme', 'Acme Assistant', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')",
             "INSERT INTO plugin_entries (id, plugin_id, type, key, label, route, sort_order, is_active, config_json) "
             "VALUES ('acme/assistant', 'acme', 'page', 'assistant', 'Assistant', '/plugin/acme/assistant', 1, 1, "
             "'{\"view\":\"assistant\"}')",
             "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('acme/view', 'acme', 'ui.view.ask', 'run')",
             "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
             "('acme/events', 'acme', 'events:receive', 1), ('acme/page', 'acme', 'ui:page', 1), "
             "('acme/agent', 'acme', 'ai.agent', 1), ('acme/write', 'acme', 'ai.tools.write:stock', 1)"}) {
      ASSERT_TRUE((*database)->Exec(ctx, sql)) << sql;
    }
  }
  // The folder is built from the plug-in's id and version, so "acme" and "1.0.0" must match the
  // seeded rows and the manifest; a version changed in one place has to change in all of them.
  auto dir = std::filesystem::path(tmp.path()) / "data" / "plugins" / "acme" / "1.0.0";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the module is fully written before
  // the program starts.
  std::ofstream(dir / "plugin.wasm", std::ios::binary) << module;
  // The manifest lists the same four permissions that the rows above grant.
  std::ofstream(dir / "manifest.json")
      << R"({"id":"acme","name":"Acme Assistant","version":"1.0.0","runtime":"wasm","entrypoint":"plugin.wasm",)"
      << R"("permissions":["events:receive","ui:page","ai.agent","ai.tools.write:stock"]})";
  browsertest::RunScriptOnProgram(tmp.path(), "agent_proposals.js");

  auto database = db::Open(db_path);
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // Both proposals ask for the same +5, so this count tells them apart by number: one confirmed
  // and one cancelled give 1, while a cancelled proposal that still moved stock would give 2.
  auto moves = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM stock_movements WHERE item_id = 'item-1' AND "
                                          "type = 'adjust' AND quantity = 5").Get<int64_t>();
  // A failed query becomes -1, which COUNT cannot return, so it fails the comparison instead of
  // passing for a real count.
  EXPECT_EQ(moves.value_or(-1), 1);
  auto confirmed = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'agent.action.confirmed'")
                       .Get<int64_t>();
  EXPECT_EQ(confirmed.value_or(-1), 1);
  auto cancelled = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'agent.action.cancelled'")
                       .Get<int64_t>();
  EXPECT_EQ(cancelled.value_or(-1), 1);
}

}  // namespace agent_proposals_flow
}  // namespace cv
