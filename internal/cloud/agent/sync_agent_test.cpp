// The agent's ticks against a fake cloud on 127.0.0.1 over a real database:
// the check-in and sync bodies, the relayed values, the directives answered
// once each, the skip rules of an additional till, and the answers a till
// must not act on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/clock/clock.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/agent/fake_services_test.h"
#include "internal/cloud/change_events.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/operator_window.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/secrets/keystore.h"
#include "internal/settings/settings_repo.h"
#include "internal/tasks/group.h"
#include "tests/support/fake_cloud.h"

namespace cv::cloudsync {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;

class CloudSyncAgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CV_MARKETPLACE_STORE_ID");
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/key.bin", nullptr));
    resetCheckinStateForTest();
    ClearAuthLockout();
    Put("marketplace.device_id", "till-own");
    Put("marketplace.store_id", "store-1");
    Put("marketplace.token", "tok-1");
    cfg_.Marketplace.EndpointURL = cloud_.Base() + "/";
    cfg_.Marketplace.PublicKey = "k";
    cfg_.DBPath = fx_->dir() + "/corvane-pos.db";
    enroll::Init(ctx_, cfg_, settings_, wg_);
    till_->extra = ojson{{"theme", "dark"}, {"name", "not the till's"}, {"lan_address", "10.0.0.2:8080"}};
    services_.Till = till_;
    services_.Settings = std::make_shared<Settings>(this);
  }
  // Settings written through the directive's transaction; the till's name
  // taken into the device record.
  struct Settings : fakes::FakeSettings {
    explicit Settings(CloudSyncAgentE2E* t) : FakeSettings(std::make_shared<fakes::Calls>()), t(t) {}
    Text SetSetting(const Context& ctx, Q q, const std::string& key, const std::string& value) override {
      ++t->applied_;
      if (auto st = settings::SettingsRepo(t->fx_->db()).Set(ctx, q, key, value); !st) return Fail(st.error());
      if (value == "throw") throw std::runtime_error("secret detail");
      return key + " = " + value;
    }
    Text RenameTill(const Context&, Q, const std::string& name) override {
      ++t->applied_;
      t->renamed_ = name;
      if (t->till_->extra.contains("till_name")) t->till_->extra["till_name"] = name;
      return std::string("till renamed");
    }
    CloudSyncAgentE2E* t;
  };
  void TearDown() override {
    secrets::SetDefault(nullptr);
    setStoreTransportForTest(nullptr);
  }

  void Put(std::string_view k, std::string_view v) { ASSERT_TRUE(settings_.Set(ctx_, k, v)); }
  std::string Setting(std::string_view k) { return settings_.Get(ctx_, k).value().value_or("(none)"); }
  TickResult Tick() { return tick(ctx_, cfg_, fx_->db(), services_); }
  static std::string Directive(const std::string& id, const std::string& type, const std::string& payload) {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","payload":)" + payload + R"(,"created_by":"owner"})";
  }
  void QueueDirectives(const std::string& list) { cloud_.QueueSync(FakeCloud::SyncAnswer(R"({"directives":[)" + list + "]}")); }
  std::vector<FakeCloud::Seen> Posts(const std::string& path) { return cloud_.Requests("POST", path); }
  std::optional<cloud::DirectiveResult> Stored(std::string_view id) {
    return cloud::DirectiveResultsRepo(fx_->db()).Get(ctx_, id).value();
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  enroll::DBSettings settings_{fx_->db()};
  tasks::Group wg_;
  FakeCloud cloud_;
  config::Config cfg_;
  std::shared_ptr<fakes::FakeTill> till_ = std::make_shared<fakes::FakeTill>();
  Services services_;
  int applied_ = 0;
  std::string renamed_;
};

TEST_F(CloudSyncAgentE2E, CheckInAndSyncCarryTheDeviceRecordAndTheRelayedValuesAreCached) {
  clock::ScopedPin pin(Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19)) + 9h);
  cloud_.SetLinkVersion(7);
  cloud_.QueueSync(FakeCloud::SyncAnswer(
      R"({"directives":[],"server_time":"2026-12-19T09:00:00Z","entitlement":{"currency":"eur","currency_decimals":2,"catalog_master":"cloud","cloud_link":"realtime","claimed":true}})"));
  auto r = Tick();
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_TRUE(r.completed);

  auto checkins = cloud_.Requests("GET", "/v1/stores/checkin");
  ASSERT_EQ(checkins.size(), 1u);
  EXPECT_EQ(checkins[0].query, "store_id=store-1");
  EXPECT_EQ(checkins[0].headers.count("if-none-match"), 0u) << "the first check-in of a process knows no version";
  EXPECT_EQ(checkins[0].headers["authorization"], "Bearer tok-1");
  auto posts = Posts("/v1/stores/sync");
  ASSERT_EQ(posts.size(), 1u);
  auto body = nlohmann::ordered_json::parse(posts[0].body);
  EXPECT_EQ(body["store_id"], "store-1");
  ASSERT_EQ(body["devices"].size(), 1u);
  const auto& rec = body["devices"][0];
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want_keys = {"device_id", "name",    "version", "platform", "channel",
                                        "role",      "health",  "till_id", "theme",    "lan_address"};
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(rec["device_id"], "till-own");
  EXPECT_NE(rec["name"], "not the till's") << "the agent's own keys win";
  EXPECT_EQ(rec["role"], "primary");
  EXPECT_TRUE(rec["platform"].get<std::string>().starts_with("linux/")) << rec["platform"];
  EXPECT_TRUE(rec["health"]["uptime_min"].is_number_integer());
  EXPECT_TRUE(rec["health"]["db_mb"].is_number_integer());

  EXPECT_EQ(Setting("entitlement.shop_currency"), "EUR");
  EXPECT_EQ(Setting("entitlement.shop_currency_decimals"), "2");
  EXPECT_EQ(Setting("entitlement.catalog_master"), "cloud");
  EXPECT_EQ(Setting("cloud.link_tier"), "realtime");
  EXPECT_EQ(Setting("cloud.link_mode"), "always");
  EXPECT_EQ(Setting("entitlement.claimed"), "true");
  EXPECT_EQ(Setting("entitlement.last_confirmed_at"), "2026-12-19T09:00:00Z");
  EXPECT_EQ(Setting("registration.last_checkin_at"), "2026-12-19T09:00:00Z");

  // Nothing new for the shop and nothing changed here: no post, the values confirmed.
  pin.Advance(599s);
  ASSERT_FALSE(Tick().err);
  checkins = cloud_.Requests("GET", "/v1/stores/checkin");
  ASSERT_EQ(checkins.size(), 2u);
  EXPECT_EQ(checkins[1].headers["if-none-match"], "\"store-1:7\"");
  EXPECT_EQ(Posts("/v1/stores/sync").size(), 1u);
  EXPECT_EQ(Setting("entitlement.last_confirmed_at"), "2026-12-19T09:09:59Z");
  EXPECT_EQ(Setting("registration.last_checkin_at"), "2026-12-19T09:09:59Z");

  // Ten minutes after the last post the till posts all the same.
  pin.Advance(1s);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(Posts("/v1/stores/sync").size(), 2u);

  // A change event waiting makes a post and is cleared only once it went out
  // (the till may report: its setup is done and the notice was shown).
  Put("setup.completed", "true");
  Put("registration.notice_version", "checkin-notice-v2");
  Put("registration.notice_shown_at", "2026-12-19T09:00:00Z");
  cloud::ChangeEventsRepo(fx_->db()).RecordVersionChangeNow(ctx_, [](const auto&) { return true; }, "1.0.0", "1.1.0");
  cloud_.Script("POST", "/v1/stores/sync", {503, "{}", "Retry-After: 30\r\n"});
  auto failed = Tick();
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(retryAfterHint(failed.err), 30s);
  EXPECT_EQ(cloud::ChangeEventsRepo(fx_->db()).ListPending(ctx_, 10)->size(), 1u);
  ASSERT_FALSE(Tick().err);
  auto last = nlohmann::json::parse(Posts("/v1/stores/sync").back().body);
  EXPECT_EQ(last["devices"][0]["events"][0]["kind"], "version");
  EXPECT_EQ(last["devices"][0]["events"][0]["to"], "1.1.0");
  EXPECT_TRUE(cloud::ChangeEventsRepo(fx_->db()).ListPending(ctx_, 10)->empty());
}

TEST_F(CloudSyncAgentE2E, WhileAnOperatorWaitsForTheCloudEveryCheckInPosts) {
  clock::ScopedPin pin(Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19)));
  ASSERT_FALSE(Tick().err);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(Posts("/v1/stores/sync").size(), 1u) << "304 and nothing changed";
  cloud::OpenOperatorWindow(2min);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(Posts("/v1/stores/sync").size(), 2u);
  pin.Advance(2min);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(Posts("/v1/stores/sync").size(), 2u) << "the window closed";
  cloud::ResetOperatorWindowForTest();
}

TEST_F(CloudSyncAgentE2E, ACustomerChunkDeliveredAgainIsAnsweredWithItsStoredRows) {
  int imports = 0;
  struct People : fakes::FakePeople {
    People(int& imports, db::DB& db) : FakePeople(std::make_shared<fakes::Calls>()), imports(imports), db(db) {}
    Result<ImportCustomersResult> ImportCustomers(const Context& ctx, Q q, const ImportCustomersDirective& d) override {
      ++imports;
      if (auto st = settings::SettingsRepo(db).Set(ctx, q, "customers.last_job", d.JobID); !st) {
        return Fail(st.error());
      }
      return ImportCustomersResult{"imported 2 rows", R"({"counts":{"created":2}})"};
    }
    int& imports;
    db::DB& db;
  };
  services_.People = std::make_shared<People>(imports, fx_->db());
  std::string d = Directive("c-1", "import_customers", R"({"job_id":"j-1","sealed":"v1.x","chunk_index":0})");
  QueueDirectives(d);
  QueueDirectives(d);
  ASSERT_FALSE(Tick().err);
  cloud_.SetLinkVersion(2);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(imports, 1);
  EXPECT_EQ(Setting("customers.last_job"), "j-1");
  auto results = cloud_.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[1]["data"], nlohmann::json::parse(R"({"counts":{"created":2}})"));
  EXPECT_EQ(results[1]["message"], "imported 2 rows");
}

TEST_F(CloudSyncAgentE2E, ACheckInTheTillCannotUseMakesItPostEveryTickForAnHour) {
  clock::ScopedPin pin(Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19)));
  cloud_.Script("GET", "/v1/stores/checkin", {404, "{}"});
  dbtest::LogCapture log;
  ASSERT_FALSE(Tick().err);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(cloud_.Requests("GET", "/v1/stores/checkin").size(), 1u);
  EXPECT_EQ(Posts("/v1/stores/sync").size(), 2u);
  EXPECT_EQ(log.Matching("cloudsync: check-in GET answered 404; posting every tick, asking again in 1h0m0s").size(), 1u);
  pin.Advance(3600s);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(cloud_.Requests("GET", "/v1/stores/checkin").size(), 2u);
}

TEST_F(CloudSyncAgentE2E, ADirectiveDeliveredTwiceIsAppliedOnceAndAnsweredAgain) {
  std::string d = Directive("d-1", "set_setting", R"({"key":"receipt.footer","value":"Thanks"})");
  QueueDirectives(d);
  QueueDirectives(d);
  ASSERT_FALSE(Tick().err);
  cloud_.SetLinkVersion(2);  // the second delivery comes with a new link version
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(applied_, 1);
  EXPECT_EQ(Setting("receipt.footer"), "Thanks");
  auto results = cloud_.Results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r, (nlohmann::json{{"store_id", "store-1"},
                                 {"directive_id", "d-1"},
                                 {"status", "applied"},
                                 {"message", "receipt.footer = Thanks"}}));
  }
  EXPECT_TRUE(Stored("d-1")->Posted);
}

TEST_F(CloudSyncAgentE2E, AResultTheCloudDidNotTakeIsPostedAgainOnReDelivery) {
  std::string d = Directive("d-2", "set_setting", R"({"key":"k.a","value":"1"})");
  std::string refused = Directive("d-3", "set_setting", R"({"value":"1"})");
  QueueDirectives(d + "," + refused);
  QueueDirectives(d);
  cloud_.Script("POST", "/v1/stores/directives/result", {503, "{}"});
  dbtest::LogCapture log;
  ASSERT_FALSE(Tick().err);
  EXPECT_FALSE(Stored("d-2")->Posted);
  EXPECT_EQ(Stored("d-3")->Message, "missing setting key");
  EXPECT_TRUE(Stored("d-3")->Posted);
  EXPECT_EQ(log.Matching("cloudsync: result for d-2 not delivered (re-posted when the cloud re-delivers it)").size(), 1u);
  cloud_.SetLinkVersion(2);
  ASSERT_FALSE(Tick().err);
  EXPECT_TRUE(Stored("d-2")->Posted);
  EXPECT_EQ(applied_, 1);
  EXPECT_EQ(cloud_.Results().size(), 2u) << "the 503 was not taken; d-3 and d-2's second post were";
}

TEST_F(CloudSyncAgentE2E, AnAdditionalTillSkipsMainTillKindsAndOthersTillsDirectives) {
  Put("sync.primary_url", "https://10.0.0.1:8080");
  std::string list = Directive("m-1", "save_item", R"({"id":"i"})") + "," +
                     Directive("t-1", "rename_till", R"({"device_id":"till-other","name":"B"})") + "," +
                     Directive("t-2", "print_report", R"({})") + "," +
                     Directive("t-3", "rename_till", R"({"device_id":" till-own ","name":"Front"})");
  QueueDirectives(list);
  QueueDirectives(Directive("m-1", "save_item", R"({"id":"i"})"));
  dbtest::LogCapture log;
  ASSERT_FALSE(Tick().err);
  cloud_.SetLinkVersion(2);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(log.Matching("cloudsync: directive m-1 (save_item) skipped: main till only").size(), 1u);
  EXPECT_EQ(log.Matching("cloudsync: directive t-1 (rename_till) skipped: addressed to another till").size(), 1u);
  EXPECT_EQ(log.Matching("cloudsync: directive t-2 (print_report) skipped: addressed to another till").size(), 1u);
  EXPECT_FALSE(Stored("m-1"));
  EXPECT_FALSE(Stored("t-1"));
  EXPECT_EQ(renamed_, "Front");
  auto results = cloud_.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["directive_id"], "t-3");

  // The replica's record drops what only a main till reports; its role says so.
  auto posts = Posts("/v1/stores/sync");
  auto rec = nlohmann::json::parse(posts[0].body)["devices"][0];
  EXPECT_EQ(rec["role"], "replica");
  EXPECT_FALSE(rec.contains("lan_address"));
}

TEST_F(CloudSyncAgentE2E, ARenameThatChangesTheRecordIsReportedAtOnce) {
  till_->extra = ojson{{"till_name", "Front"}};  // the rename sets it
  QueueDirectives(Directive("t-1", "rename_till", R"({"device_id":"till-own","name":"Back"})"));
  ASSERT_FALSE(Tick().err);
  auto posts = Posts("/v1/stores/sync");
  ASSERT_EQ(posts.size(), 2u) << "the device report follows the directives";
  EXPECT_EQ(nlohmann::json::parse(posts[1].body)["devices"][0]["till_name"], "Back");

  // The same name again leaves the record as it was: nothing more is sent.
  QueueDirectives(Directive("t-2", "rename_till", R"({"device_id":"till-own","name":"Back"})"));
  cloud_.SetLinkVersion(2);
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(Posts("/v1/stores/sync").size(), 3u);
}

TEST_F(CloudSyncAgentE2E, AThrowingHookIsAnsweredFailedAndItsWritesGo) {
  QueueDirectives(Directive("x-1", "set_setting", R"({"key":"receipt.header","value":"throw"})") + "," +
                  Directive("x-2", "set_setting", R"({"key":"receipt.footer","value":"after"})"));
  dbtest::LogCapture log;
  auto r = Tick();
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(Setting("receipt.header"), "(none)") << "the write of the failed directive was rolled back";
  EXPECT_EQ(Setting("receipt.footer"), "after");
  auto results = cloud_.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "failed");
  EXPECT_EQ(results[0]["message"], "internal error on the till");
  EXPECT_EQ(log.Matching("secret detail").size(), 1u) << "the detail stays in the log";
}

TEST_F(CloudSyncAgentE2E, AnAnswerTheTillCannotTrustIsNotActedOnAtAll) {
  std::string d = Directive("big-1", "set_setting", R"({"key":"k.big","value":"1"})");
  std::string pad(33u << 20, ' ');
  std::string nested = std::string(65, '[') + std::string(65, ']');
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"33 MiB", R"({"data":{"directives":[)" + d + R"(],"entitlement":{"currency":"USD"}}})" + pad},
      {"not JSON", "<html>"},
      {"65 levels", R"({"data":{"entitlement":{"currency":"USD"},"x":)" + nested + "}}"},
      {"a payload that is no object", R"({"data":{"entitlement":{"currency":"USD"},"directives":[{"id":"p","type":"set_setting","payload":"x"}]}})"},
  };
  for (const auto& c : cases) {
    cloud_.QueueSync({200, c.body});
    auto r = Tick();
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_FALSE(r.completed) << c.name;
    cloud_.SetLinkVersion(cloud_.Requests("GET", "/v1/stores/checkin").size() + 1);
  }
  EXPECT_EQ(applied_, 0);
  EXPECT_EQ(Setting("entitlement.shop_currency"), "(none)");
  EXPECT_TRUE(cloud_.Results().empty());
}

TEST_F(CloudSyncAgentE2E, RefusedCredentialsAndUnusableIdsAreHandedOnNotAnswered) {
  cloud_.Script("POST", "/v1/stores/sync",
                {401, R"({"error":{"code":"device_revoked"},"data":{"reason":"replaced","replaced_at":"2026-12-18T10:00:00Z","replaced_by":"till-new"}})"});
  dbtest::LogCapture log;
  auto r = Tick();
  ASSERT_TRUE(r.err);
  const StatusError* s = asStatusError(*r.err);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StatusCode, 401);
  EXPECT_EQ(s->Code, "device_revoked");
  ASSERT_TRUE(s->Replaced);
  EXPECT_EQ(s->Replaced->By, "till-new");
  EXPECT_EQ(Setting("till_identity.replaced_by"), "till-new");
  EXPECT_EQ(Setting("till_identity.replaced_at"), "2026-12-18T10:00:00Z");
  EXPECT_EQ(Setting("till_identity.replaced"), "1");

  std::string long_id(129, 'a');
  QueueDirectives(Directive(long_id, "set_setting", R"({"key":"k","value":"1"})") + "," +
                  R"({"id":"a\u0001b","type":"set_setting","payload":{"key":"k","value":"1"}})" + "," +
                  R"({"id":"n-1","type":"set_setting\u0000","payload":{}})");
  ASSERT_FALSE(Tick().err);
  EXPECT_EQ(applied_, 0);
  auto results = cloud_.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["directive_id"], "n-1");
  EXPECT_EQ(results[0]["message"], std::string("unknown directive type set_setting") + '\0');
}

TEST_F(CloudSyncAgentE2E, ATillWithoutACredentialDoesNothingButItsUploads) {
  Put("marketplace.token", "");
  cfg_.Marketplace.MerchantToken.clear();
  enroll::Init(ctx_, cfg_, settings_, wg_);
  auto r = Tick();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.completed);
  EXPECT_TRUE(cloud_.Requests().empty());
}

}  // namespace
}  // namespace cv::cloudsync
