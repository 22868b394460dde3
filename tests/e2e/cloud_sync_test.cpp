// The real program with its own data folder against a loopback cloud: the
// sync loop starts with the page layer, checks in, reports the till, caches
// what the cloud relays and answers each directive once; under a cloud
// catalogue master it pulls the catalogue and uploads the till's edits.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "tests/e2e/support/process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using testsupport::Eventually;
using testsupport::FakeCloud;
using testsupport::kHangLimit;

// A till of the shop "store-1" on the fake cloud, ticking every 200 ms.
ProcessOptions CloudTill(const std::string& data, const FakeCloud& cloud, const std::string& cwd) {
  return {.env = {{"CV_DATA_DIR", data},
                  {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())},
                  {"CV_OPEN_BROWSER", "0"},
                  {"CV_TEST_CLOUDSYNC_TICK_MS", "200"},
                  {"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
                  {"CV_MARKETPLACE_STORE_ID", "store-1"},
                  {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}},
          .cwd = cwd};
}

std::string Directive(const std::string& id, const std::string& type, const std::string& payload) {
  return R"({"id":")" + id + R"(","type":")" + type + R"(","payload":)" + payload + "}";
}

TEST(CloudSyncAgentE2E, TheProgramChecksInReportsTheTillAndAnswersEachDirectiveOnce) {
  testsupport::TempDir tmp("cv-e2e-cloudsync");
  const std::string data = tmp.path() + "/data";
  FakeCloud cloud;
  cloud.SetLinkVersion(3);
  std::string revoke = Directive("d-1", "diagnostic_mode_revoke", R"({"session_id":"s-1"})");
  // A kind this till does not know (a newer cloud's): refused, not dropped.
  std::string unsupported = Directive("d-2", "retired_directive", "{}");
  cloud.QueueSync(FakeCloud::SyncAnswer(R"({"directives":[)" + revoke + "," + unsupported +
                                        R"(],"entitlement":{"currency":"chf","cloud_link":"realtime"}})"));
  cloud.QueueSync(FakeCloud::SyncAnswer(R"({"directives":[)" + revoke + "]}"));
  ProcessOptions opts = CloudTill(data, cloud, tmp.path());
  Process till(PosBinary(), opts);
  ASSERT_TRUE(Eventually([&] { return cloud.Results().size() >= 2; }, kHangLimit)) << till.Output();
  // The check-ins now name the known version; a new one brings the next delivery.
  ASSERT_TRUE(Eventually([&] { return cloud.Requests("GET", "/v1/stores/checkin").size() >= 2; }, kHangLimit));
  EXPECT_EQ(cloud.Requests("GET", "/v1/stores/checkin")[1].headers["if-none-match"], "\"store-1:3\"");
  cloud.SetLinkVersion(4);
  ASSERT_TRUE(Eventually([&] { return cloud.Results().size() >= 3; }, kHangLimit)) << till.Output();

  // The first post carries the whole device record, the main till's key among it.
  auto posts = cloud.Requests("POST", "/v1/stores/sync");
  ASSERT_GE(posts.size(), 2u);
  auto rec = nlohmann::json::parse(posts[0].body)["devices"][0];
  EXPECT_EQ(rec["role"], "primary");
  EXPECT_TRUE(rec["till_settings"].contains("receipt.footer")) << rec.dump();
  ASSERT_TRUE(rec.contains("directive_key")) << rec.dump();
  EXPECT_EQ(rec["directive_key"]["kid"].get<std::string>().size(), 16u);
  EXPECT_EQ(testsupport::FileMode(data + "/secrets/directive-x25519.key"), 0600u);
  EXPECT_EQ(testsupport::ReadFile(data + "/secrets/directive-x25519.key").size(), 32u);
  EXPECT_EQ(posts[0].headers["authorization"], "Bearer tok-1");

  auto results = cloud.Results();
  EXPECT_EQ(results[0]["directive_id"], "d-1");
  EXPECT_EQ(results[0]["status"], "applied");
  EXPECT_EQ(results[0]["message"], "diagnostic session s-1 was not active locally (already stopped)");
  EXPECT_EQ(results[1]["directive_id"], "d-2");
  EXPECT_EQ(results[1]["status"], "failed");
  EXPECT_EQ(results[1]["message"], "unknown directive type retired_directive");
  EXPECT_EQ(results[2], results[0]) << "the second delivery is answered from the store";

  till.Signal(SIGTERM);
  ASSERT_EQ(till.Wait(kHangLimit), 0) << till.Output();
  auto db = db::OpenReadOnly(data + "/corvane-pos.db");
  ASSERT_TRUE(db);
  Context ctx;
  auto value = [&](const char* sql) { return (*db)->QueryRow(ctx, sql).Get<std::string>().value_or("(none)"); };
  EXPECT_EQ(value("SELECT COUNT(*) FROM audit_log WHERE action = 'diagnostics_revoked'"), "1")
      << "applied once though delivered twice";
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'entitlement.shop_currency'"), "CHF");
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'cloud.link_tier'"), "realtime");
  EXPECT_NE(value("SELECT value FROM settings WHERE key = 'registration.last_checkin_at'"), "(none)");
  EXPECT_EQ(value("SELECT group_concat(directive_id || ':' || posted, ',') FROM "
                  "(SELECT * FROM directive_results ORDER BY directive_id)"),
            "d-1:1,d-2:1");
  EXPECT_EQ(till.Output().find("tok-1"), std::string::npos) << "the credential is never logged";
}

// A main till whose check-ins all answer 304 and whose shop does not change
// posts nothing more once the cloud has its record: each check-in's own
// bookkeeping (the time of the last check-in) moves the shop's administrative
// generation, but not what the cloud holds.
TEST(CloudSyncAgentE2E, AQuietTillSendsNothingWhenNothingChanged) {
  testsupport::TempDir tmp("cv-e2e-cloudsync-quiet");
  FakeCloud cloud;
  cloud.SetLinkVersion(3);
  ProcessOptions opts = CloudTill(tmp.path() + "/data", cloud, tmp.path());
  Process till(PosBinary(), opts);
  // The posts between the fifth check-in and the twenty-fifth: the record has
  // settled by the fifth (the first post, and one more at most once the
  // roles the cloud has are left out of it).
  ASSERT_TRUE(Eventually([&] { return cloud.Requests("GET", "/v1/stores/checkin").size() >= 25; }, kHangLimit))
      << till.Output();
  int checkins = 0, late_posts = 0, posts = 0;
  for (const auto& q : cloud.Requests()) {
    if (q.method == "GET" && q.path == "/v1/stores/checkin") ++checkins;
    if (q.method == "POST" && q.path == "/v1/stores/sync") {
      ++posts;
      if (checkins >= 5 && checkins < 25) ++late_posts;
    }
  }
  EXPECT_GE(posts, 1) << "the first check-in is posted";
  EXPECT_EQ(late_posts, 0) << posts << " posts in all";
  till.Signal(SIGTERM);
  ASSERT_EQ(till.Wait(kHangLimit), 0) << till.Output();
}

// A form post of a signed-in manager, as the catalogue screen sends it.
std::string Post(int port, const std::string& path, const std::string& form, const std::string& cookie) {
  std::string host = "127.0.0.1:" + std::to_string(port);
  return testsupport::RawExchange("127.0.0.1", port,
                                  "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                      "\r\nCookie: " + cookie +
                                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                      std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
}

TEST(CloudSyncAgentE2E, ACloudMasteredTillPullsTheCatalogueUploadsAScreenEditAndGivesUpAChangeNeverSettled) {
  testsupport::TempDir tmp("cv-e2e-cloudcatalog");
  const std::string data = tmp.path() + "/data";
  const std::string item = "00000000-0000-4000-8000-000000000005", cat = "00000000-0000-4000-8000-000000000003";
  FakeCloud cloud;
  cloud.QueueSync(FakeCloud::SyncAnswer(R"({"directives":[],"entitlement":{"catalog_master":"cloud"}})"));
  cloud.AddCatalogRow({{"kind", "category"}, {"cloud_id", cat}, {"version", 1}, {"data", {{"name", "Drinks"}}}});
  cloud.AddCatalogRow({{"kind", "item"}, {"cloud_id", item}, {"version", 2},
                       {"data", {{"name", "Tea"}, {"price_minor", 300}, {"category_cloud_id", cat}}}});
  int port = FreeLoopbackPort();
  ProcessOptions opts{.env = {{"CV_DATA_DIR", data},
                              {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                              {"CV_OPEN_BROWSER", "0"},
                              {"CV_TEST_CLOUDSYNC_TICK_MS", "200"},
                              {"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
                              {"CV_MARKETPLACE_STORE_ID", "store-1"},
                              {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}},
                      .cwd = tmp.path()};
  Process till(PosBinary(), opts);
  ASSERT_TRUE(till.WaitForOutput("cloudsync: catalogue pull: 2 applied, 0 refused", kHangLimit)) << till.Output();

  // A manager renames the pulled item on the catalogue screen.
  ASSERT_TRUE(till.WaitForOutput("listening on 127.0.0.1:", kHangLimit));
  std::string signup = Post(port, "/api/auth/setup", "store_name=Test+shop&pin=1357&pin_confirm=1357", "x=1");
  auto at = signup.find("cv_session=");
  ASSERT_NE(at, std::string::npos) << signup;
  std::string cookie = signup.substr(at, signup.find(';', at) - at);
  std::string form = "id=" + item + "&name=Chai&price=300&categoryId=" + cat + "&isActive=1";
  std::string saved = Post(port, "/api/catalog/item/update", form, cookie);
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200")) << saved;
  // The next check-in that exchanges with the cloud uploads it.
  cloud.SetLinkVersion(2);
  ASSERT_TRUE(Eventually([&] { return !cloud.CatalogChanges().empty(); }, kHangLimit)) << till.Output();
  nlohmann::json change = cloud.CatalogChanges()[0];
  EXPECT_EQ(change["op"], "update");
  EXPECT_EQ(change["cloud_id"], item);
  EXPECT_EQ(change["after"], nlohmann::json({{"name", "Chai"}}));
  ASSERT_TRUE(till.WaitForOutput("cloudsync: catalogue upload: 1 sent, 1 accepted", kHangLimit)) << till.Output();

  // A change the cloud keeps refusing is given up after ten posts.
  cloud.SetCatalogAnswerer([](const nlohmann::json& c) {
    return nlohmann::json{{"change_id", c["change_id"]}, {"status", "rejected"}, {"code", "locked"}};
  });
  form = "id=" + item + "&name=Chai&price=350&categoryId=" + cat + "&isActive=1";
  ASSERT_TRUE(Post(port, "/api/catalog/item/update", form, cookie).starts_with("HTTP/1.1 200"));
  for (int64_t v = 3; v < 14; ++v) {
    cloud.SetLinkVersion(v);
    ASSERT_TRUE(Eventually([&] { return cloud.Requests("GET", "/v1/stores/catalog").size() >= static_cast<size_t>(v); },
                           kHangLimit))
        << till.Output();
  }
  ASSERT_TRUE(till.WaitForOutput("change set aside: not accepted by the cloud after 10 tries (last code: locked)",
                                 kHangLimit))
      << till.Output();
  EXPECT_EQ(cloud.CatalogChanges().size(), 11u) << "the first change, then the refused one ten times";

  till.Signal(SIGTERM);
  ASSERT_EQ(till.Wait(kHangLimit), 0) << till.Output();
  auto db = db::OpenReadOnly(data + "/corvane-pos.db");
  ASSERT_TRUE(db);
  Context ctx;
  auto value = [&](const char* sql) { return (*db)->QueryRow(ctx, sql).Get<std::string>().value_or("(none)"); };
  EXPECT_EQ(value("SELECT name || '/' || base_price FROM items WHERE id = '00000000-0000-4000-8000-000000000005'"),
            "Chai/350");
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_outbox"), "0");
  EXPECT_EQ(value("SELECT reason FROM cloud_apply_failures WHERE entity = 'item'"),
            "not accepted by the cloud after 10 tries (last code: locked)");
}

}  // namespace
}  // namespace cv::e2e
