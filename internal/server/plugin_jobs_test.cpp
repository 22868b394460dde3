#include "internal/server/plugin_jobs.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/server/capture_test.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"

namespace cv::server {
namespace {

TEST(PluginJobs, RevocationTickDisablesAndReloadsTelemetryWaitsForOptIn) {
  auto fx = dbtest::FreshDB::MustMake();
  std::shared_ptr<db::DB> db(std::shared_ptr<void>(), &fx->db());
  Context bg;
  for (const char* id : {"com.a", "com.b"}) {
    ASSERT_TRUE(db->Exec(bg, fmt::format("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, "
                                         "package_url, sha256, min_pos_version, api_version, published_at) VALUES "
                                         "('{0}', '1.0.0', '{0}', 'wasm', 'p.wasm', '', '', '', '', '')",
                                         id)));
    ASSERT_TRUE(db->Exec(bg, fmt::format("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, "
                                         "install_state) VALUES ('{0}', '{0}', '1.0.0', 'p.wasm', 'wasm', 1, "
                                         "'installed')",
                                         id)));
  }
  plugins::testmarket::FakeMarket fake;
  fake.SetAnswer("/v1/revocations", {200, R"({"revocations":[{"manifestId":"com.a","reason":"r"},)"
                                          R"({"manifestId":"com.b","reason":"r"}]})"});
  config::Config cfg;
  cfg.Marketplace.EndpointURL = fake.Base();
  cfg.Marketplace.StoreID = "s-1";
  cfg.Marketplace.MerchantToken = "tok";
  std::atomic<int> reloads = 0;
  BackgroundJobs jobs(db, cfg, {.reload = [&](const Context&) {
                                  ++reloads;
                                  return Status(Ok());
                                }});
  jobs.telemetryInterval = jobs.revocationInterval = std::chrono::milliseconds(20);
  Captured log;
  auto [ctx, cancel] = WithCancel(bg);
  tasks::Group wg;
  jobs.Start(ctx, wg);
  EXPECT_NE(log.WaitFor("[Scheduler] disabled 2 revoked plugins"), "");
  EXPECT_TRUE(testsupport::Eventually([&] { return reloads.load() == 1; }));
  // Not opted in: the telemetry task, ticking as often, says nothing to the cloud.
  EXPECT_TRUE(testsupport::Eventually([&] { return log.Count("[Scheduler] checking for revoked plugins") >= 3; }));
  cancel();
  wg.Wait();
  for (const auto& s : fake.Requests()) EXPECT_NE(s.path, "/api/v1/telemetry/report");
  EXPECT_EQ(log.Count("[Scheduler] disabled"), 1) << "a revoked plug-in is disabled once";
  EXPECT_EQ(reloads.load(), 1);
}

TEST(PluginJobs, TelemetryIdentityFromTheConfiguration) {
  config::Config cfg;
  cfg.Marketplace = {.EndpointURL = "https://m.example", .StoreID = "s", .DeviceID = "d", .MerchantToken = "t",
                     .ClientID = "c"};
  auto id = telemetryIdentity(cfg);
  EXPECT_EQ(id.EndpointURL, "https://m.example");
  EXPECT_EQ(id.DeviceID, "d");
  EXPECT_EQ(id.MerchantID, "c");
  EXPECT_EQ(id.StoreID, "s");
  EXPECT_EQ(id.Token, "t");
}

}  // namespace
}  // namespace cv::server
