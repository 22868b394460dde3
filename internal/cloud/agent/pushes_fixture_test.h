/*
 * Puts one till and one cloud in the same process, so a test seeds settings or rows, runs a tick
 * or a single push, and then reads the requests that arrived. SetUp clears the state that outlives
 * a test (check-in state, snapshot guard, push throttles) before it writes the credentials and
 * calls Init, and TearDown takes back the key store and transport overrides. The helpers and the
 * pushes share one database and one config.
 */
#pragma once
// The pushes' tests: an enrolled main till over a fresh database, the fake
// cloud on 127.0.0.1, a pinned clock, and the short ways to write the rows
// the pushes read and to see what reached the cloud.

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/clock/clock.h"
#include "internal/cloud/agent/fake_services_test.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/secrets/keystore.h"
#include "internal/tasks/group.h"
#include "tests/support/fake_cloud.h"

namespace cv::cloudsync::pushestest {

using namespace std::chrono_literals;
using testsupport::FakeCloud;

inline Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value().time; }

class PushesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CV_MARKETPLACE_STORE_ID");
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/key.bin", nullptr));
    resetCheckinStateForTest();
    resetSnapshotGuard();
    // 0 counts as never run, so passThrottle lets the first push through even if another test
    // pushed moments ago.
    aggregates_last_run = archives_last_run = 0;
    Put("marketplace.device_id", "till-own");
    Put("marketplace.store_id", "store-1");
    Put("marketplace.token", "tok-1");
    // The trailing slash is there for endpointBase to strip.
    cfg_.Marketplace.EndpointURL = cloud_.Base() + "/";
    cfg_.Marketplace.PublicKey = "k";
    cfg_.DBPath = fx_->dir() + "/corvane-pos.db";
    enroll::Init(ctx_, cfg_, settings_, wg_);
  }
  void TearDown() override {
    secrets::SetDefault(nullptr);
    setStoreTransportForTest(nullptr);
  }

  // A failed ASSERT returns from Put alone; the calling test is marked failed but runs on.
  void Put(std::string_view k, std::string_view v) { ASSERT_TRUE(settings_.Set(ctx_, k, v)); }
  std::string Setting(std::string_view k) { return settings_.Get(ctx_, k).value().value_or(""); }
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = fx_->db().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // -1 stands for a failed query, so it can't be taken for an empty table.
  template <class... A>
  int64_t Count(std::string_view sql, const A&... args) {
    return fx_->db().QueryRow(ctx_, sql, args...).template Get<int64_t>().value_or(-1);
  }
  TickResult Tick() { return tick(ctx_, cfg_, fx_->db(), services_); }
  std::vector<FakeCloud::Seen> Posts(const std::string& path) { return cloud_.Requests("POST", path); }
  // Ordered JSON keeps the keys as they were sent, which is what lets KeysOf check their order.
  std::vector<nlohmann::ordered_json> Bodies(const std::string& path) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : Posts(path)) out.push_back(nlohmann::ordered_json::parse(r.body));
    return out;
  }
  static std::vector<std::string> KeysOf(const nlohmann::ordered_json& o) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  db::DB& DB() { return fx_->db(); }

  Context ctx_;
  // Declared before settings_, which is built from its database: members are made in this order
  // and destroyed in reverse.
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  enroll::DBSettings settings_{fx_->db()};
  tasks::Group wg_;
  FakeCloud cloud_;
  config::Config cfg_;
  Services services_;
};

}  // namespace cv::cloudsync::pushestest
