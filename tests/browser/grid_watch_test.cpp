// The sale screen's change watcher on the real program, an item renamed
// behind the server while the screen is open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace grid_watch_flow {

// Runs a second thread beside the browser script, the two meeting through files in a shared
// folder. The thread waits for ready, renames the item directly in the database and then leaves
// renamed, so the server takes no part in the change.
TEST(Browser, GridWatcherFollowsARenameBehindTheServer) {
  testsupport::TempDir tmp("browser-watch");
  browsertest::SeedSaleItems(tmp.path(), {"INSERT INTO categories (id, name) VALUES ('cat-coffee', 'Coffee')",
                                          "UPDATE items SET category_id = 'cat-coffee' WHERE id = 'item-beans'",
                                          "INSERT OR REPLACE INTO settings (key, value) VALUES "
                                          "('sale.browsing_mode', 'strip_overflow')"});
  if (HasFatalFailure()) return;
  std::filesystem::path meet = std::filesystem::path(tmp.path()) / "meet";
  std::filesystem::create_directories(meet);
  std::thread renamer([&] {
    // Gives up after 1200 waits of 100 ms, about two minutes, so the join below cannot hang when
    // ready never comes.
    for (int i = 0; i < 1200 && !std::filesystem::exists(meet / "ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop also ends on timeout, so the file is looked for again.
    if (!std::filesystem::exists(meet / "ready")) return;
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    if (!database) return;
    Context ctx;
    if ((*database)->Exec(ctx, "UPDATE items SET name = 'Dark roast beans' WHERE id = 'item-beans'")) {
      std::ofstream(meet / "renamed") << "";
    }
  });
  browsertest::RunScriptOnProgram(tmp.path(), "grid_watch.js", nullptr, {meet.string()});
  // A thread destroyed while still joinable would terminate the test program.
  renamer.join();
}

}  // namespace grid_watch_flow
}  // namespace cv
