// Held sales of the real program in a real browser.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(Browser, HeldSales) {
  testsupport::TempDir tmp("browser-held");
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
                                  "('item-beans', 'BEANS', 'Coffee beans', 1200, 'tax_std', 1), "
                                  "('item-milk', 'MILK', 'Milk', 210, 'tax_red', 1), "
                                  "('item-tea', 'TEA', 'Green tea', 350, 'tax_std', 1)"));
  }
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();

  auto [status, output] = browsertest::RunScriptAt(url, "held_sales.js");
  EXPECT_EQ(status, 0) << output;

  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(30s), 0) << till.Output();
}

}  // namespace
}  // namespace cv
