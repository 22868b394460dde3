#pragma once
// The enrolment's test fixture: a fresh database and data folder, the fake
// cloud on loopback, and the enrolment started on them. Every test hook of
// the package is put back afterwards and the background work is stopped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/pairing.h"
#include "internal/cloud/enrol/replica.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"
#include "internal/tasks/group.h"
#include "tests/support/fake_cloud.h"

namespace cv::enroll {

using testsupport::FakeCloud;

inline const std::string kKey(64, 'a');

// Settings over another store whose writes of the listed keys fail while
// failing is set; counts the writes of each key.
class FlakySettings final : public Settings {
 public:
  explicit FlakySettings(Settings& base) : base_(&base) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    return base_->Get(ctx, key);
  }
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override {
    ++writes[std::string(key)];
    if (failing.count(std::string(key))) return Fail(Error("disk full"));
    return base_->Set(ctx, key, value);
  }
  Result<std::string> GetOrCreate(const Context& ctx, std::string_view key, std::string_view value) override {
    ++writes[std::string(key)];
    if (failing.count(std::string(key))) return Fail(Error("disk full"));
    return base_->GetOrCreate(ctx, key, value);
  }
  Status SetMany(const Context& ctx, const std::map<std::string, std::string>& values) override {
    for (const auto& [k, v] : values) {
      ++writes[k];
      if (failing.count(k)) return Fail(Error("disk full"));
    }
    return base_->SetMany(ctx, values);
  }
  std::set<std::string> failing;
  std::map<std::string, int> writes;

 private:
  Settings* base_;
};

class EnrolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CV_MARKETPLACE_STORE_ID");
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/key.bin", nullptr));
    setCompiledKeyForTest(std::string());
    paths::SetDataDir(fx_->dir());
    resetApprovalReportsForTest();
    cloud_.SetSigningKey({200, R"({"data":{"algorithm":"ed25519","public_key_hex":")" + kKey + R"("}})"});
    cfg_.StoreName = "My Store";
    cfg_.Marketplace.EndpointURL = cloud_.Endpoint();
    cfg_.Marketplace.StoreID = "My Store";
  }
  void TearDown() override {
    cancel_();
    wg_.Wait();
    resetRuntimeForTest();
    setWaitForTest({});
    setJitterForTest({});
    setVouchSourceForTest({});
    UseCredentialWatch(nullptr);
    UseStoreLeaving(nullptr);
    ::unsetenv("CV_MARKETPLACE_STORE_ID");
    setCompiledKeyForTest(std::nullopt);
    secrets::SetDefault(nullptr);
    paths::SetDataDir("");
  }

  // A start of the enrolment on the configuration as given (copied, as each start reads it afresh).
  config::Config Start(config::Config cfg, bool tasks = false) {
    Init(ctx_, cfg, settings_, wg_, tasks);
    return cfg;
  }
  config::Config Start() { return Start(cfg_); }
  // A till registered with the fake cloud's shop ("store-1", "tok-1").
  config::Config StartRegistered(bool tasks = false) {
    Put("marketplace.store_id", "store-1");
    Put("marketplace.merchant_id", "m-1");
    Put("marketplace.token", "tok-1");
    Put("marketplace.public_key", kKey);
    if (Setting("marketplace.device_id") == "(none)") Put("marketplace.device_id", "till-under-test");
    cloud_.KnowDevice(Setting("marketplace.device_id"));
    return Start(cfg_, tasks);
  }
  // No background work of the enrolment runs.
  bool runtimeIdle() const { return wg_.Running() == 0; }
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_.Set(ctx_, key, value)); }
  std::string Setting(std::string_view key) { return settings_.Get(ctx_, key).value().value_or("(none)"); }
  std::string Raw(std::string_view key) {
    std::string v;
    auto st = fx_->db().QueryRow(ctx_, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
    return st ? v : "(none)";
  }
  nlohmann::json LastSent(const std::string& path) {
    auto seen = cloud_.Requests("POST", path);
    return seen.empty() ? nlohmann::json() : nlohmann::json::parse(seen.back().body, nullptr, false);
  }

  std::pair<Context, CancelFunc> root_ = WithCancel(Context());
  Context ctx_ = root_.first;
  CancelFunc cancel_ = root_.second;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  DBSettings settings_{fx_->db()};
  tasks::Group wg_;
  FakeCloud cloud_;
  config::Config cfg_;
};

}  // namespace cv::enroll
