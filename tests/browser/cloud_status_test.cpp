// The cloud status screens in a real browser against the real program and a
// fake cloud: a fresh till joins an existing shop in the setup wizard, the
// shop's move request is declined on its review page with a manager PIN, and
// the settings page's registration card stops the till's check-ins.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/browser/browser_server.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv {
namespace cloud_status_flow {

constexpr char kMove[] = "6f1c2a7e-5b4d-4c3a-9e8f-0a1b2c3d4e5f";

TEST(Browser, CloudStatus) {
  testsupport::TempDir tmp("browser-cloud-status");
  testsupport::FakeCloud cloud;
  cloud.SetShop("store-9", "tok-9-0123456789");
  cloud.AddPairCode("JOIN-1", {.store_id = "store-9",
                               .token = "tok-9-0123456789",
                               .store_json = R"({"name":"Harbour Café","country":"GB","currency":"GBP","shop_type":"cafe"})"});
  const nlohmann::json move = {{"move_id", kMove},       {"source_store", "store-9"},
                               {"target_store", "store-2"}, {"target_name", "مقهى الميناء"},
                               {"nonce", "n-1"},          {"expires_at", "2099-01-01T00:00:00Z"}};
  cloud.QueueSync({200, nlohmann::json{{"data", {{"directives", nlohmann::json::array()},
                                                  {"pending_moves", nlohmann::json::array({move})}}}}
                            .dump()});
  cloud.AddMove({.move_id = kMove, .source = "store-9", .target = "store-2", .target_name = "مقهى الميناء",
                 .nonce = "n-1", .expires_at = "2099-01-01T00:00:00Z"});
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"},
                                               {"CV_LAN_DISCOVERY", "false"},
                                               {"CV_TEST_CLOUDSYNC_TICK_MS", "500"},
                                               {"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto [status, output] = browsertest::RunScriptAt(url, "cloud_status.js", {kMove});
  EXPECT_EQ(status, 0) << output << till.Output();
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
  bool declined = false;
  for (const auto& d : cloud.Decisions()) declined = declined || (d.move_id == kMove && d.decision == "decline" && d.verified);
  EXPECT_TRUE(declined) << "the decline reached the cloud, signed";
}

}  // namespace cloud_status_flow
}  // namespace cv
