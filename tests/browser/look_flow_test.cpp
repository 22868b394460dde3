// The product look-up and the bought-together chips of the real program in a
// real browser, its product databases a loopback fake.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"

namespace cv {
namespace look_flow_flow {

TEST(Browser, LookFlow) {
  testsupport::TempDir tmp("browser-look");
  // Knows one code; the picture it names is on no allowed host, so the item is saved without it.
  testsupport::LoopbackHTTP databases([](const std::string& head) -> testsupport::LoopbackHTTP::Reply {
    if (head.find("GET /api/v2/product/5012345678900?") == std::string::npos) return {404, ""};
    return {200, R"({"status":1,"product":{"product_name":"Breakfast tea","generic_name":"Black tea",)"
                 R"("brands":"Leafy","quantity":"250 g","image_front_url":"https://images.example.com/t.jpg"}})"};
  });
  const std::string url = databases.URL();
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"},
                                               {"CV_PRODUCT_DB_URLS", url + "," + url + "," + url}},
                                       .cwd = tmp.path()});
  std::string base = browsertest::ListeningURL(till);
  ASSERT_FALSE(base.empty()) << till.Output();
  auto [setup_status, setup_output] = browsertest::RunScriptAt(base, "look_flow.js", {"setup"});
  ASSERT_EQ(setup_status, 0) << setup_output;

  // What the shop's sales would have taught the till: tea goes with milk, less often with biscuits.
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    for (std::string_view sql : {
             "INSERT INTO items (id, sku, name, base_price, is_active) VALUES "
             "('item-milk', 'MILK', 'Milk', 210, 1), ('item-bisc', 'BISC', 'Biscuits', 150, 1)",
             "INSERT INTO related_items (item_id, related_item_id, support, score) "
             "SELECT id, 'item-milk', 6, 0.6 FROM items WHERE name = 'Breakfast tea' UNION ALL "
             "SELECT id, 'item-bisc', 3, 0.3 FROM items WHERE name = 'Breakfast tea'",
         }) {
      ASSERT_TRUE((*database)->Exec(ctx, sql)) << sql;
    }
    auto photos = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM item_images").Get<int64_t>();
    ASSERT_TRUE(photos);
    EXPECT_EQ(*photos, 0) << "a picture from a host outside the databases' own is never fetched";
    auto audited = (*database)
                       ->QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'barcode_lookup'")
                       .Get<int64_t>();
    ASSERT_TRUE(audited);
    EXPECT_EQ(*audited, 3);
  }
  auto [status, output] = browsertest::RunScriptAt(base, "look_flow.js");
  EXPECT_EQ(status, 0) << output;
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

}  // namespace look_flow_flow
}  // namespace cv
