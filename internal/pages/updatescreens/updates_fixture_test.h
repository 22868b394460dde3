/*
 * Tests script an outcome with Offer, SetRunning or FailInstallsWith, then drive the routes or the
 * logic and read back what Installs recorded. The fakes sit in the process-wide updateOps and
 * capture the fixture, so they must be taken out again before it is destroyed.
 */
#pragma once
// The update screens' tests: the settings fixture with the update routes on
// its router and the operations of the update check and the self-update
// replaced by a scripted release and install, in UTC so that windows read as
// written.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/updatescreens/routes.h"
#include "internal/pages/updatescreens/update_logic.h"

namespace cv::pages::updatescreens::testing {

// A wall-clock instant in UTC.
inline TimePoint At(int year, int month, int day, int hour, int minute, int second = 0) {
  // tm counts years from 1900 and months from 0: March 2025 becomes tm_year 125 and tm_mon 2.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever TZ says, where mktime would apply the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class UpdatesTest : public pages::testing::SettingsTest {
 protected:
  void SetUp() override {
    // Set before the base fixture starts, so its setup already runs in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    SettingsTest::SetUp();
    // Saved before the first replacement below, or TearDown would put fakes back.
    saved_ = updateOps();
    resetFollowForTest();
    updates::SetAutoUpdateStuck(false);
    UpdateOps& ops = updateOps();
    ops.current = [this] {
      std::lock_guard lock(mu_);
      return status_;
    };
    ops.check_now = [this](const Context&) {
      std::lock_guard lock(mu_);
      ++checks_;
      return status_;
    };
    ops.supported = [this] { return supported_.load(); };
    ops.linux_unwritable = [this] { return unwritable_.load(); };
    ops.apply = [this](const Context&) { return Install(""); };
    // The busy test is kept, not called: a test can call idle_ itself to see what the caller would
    // answer.
    ops.apply_when_idle = [this](const Context&, std::string_view v, std::function<bool()> idle) {
      idle_ = std::move(idle);
      return Install(v);
    };
    ops.running = [this] {
      std::lock_guard lock(mu_);
      return running_;
    };
    ops.checks_on = [] { return true; };
    ops.install_pending = [this] { return install_pending_.load(); };
    // Always the lowest value, so random delays are predictable.
    ops.random = [](int lo, int) { return lo; };
    ops.os = [] { return std::string("linux"); };
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.till_id", "abc"));  // offset 0
    registerUpdateAPI(router_, deps_, sale_services_);
    registerTillUpdateNow(router_, deps_, links_);
    Serve();
  }
  void TearDown() override {
    // Also drops the lambdas that hold this fixture's pointer.
    updateOps() = saved_;
    resetFollowForTest();
    updates::SetAutoUpdateStuck(false);
    SettingsTest::TearDown();
  }
  // Records the attempt even when it is scripted to fail, "" standing for an apply without a
  // version. The running version stays as it was until SetRunning changes it.
  Status Install(std::string_view v) {
    std::lock_guard lock(mu_);
    installs_.push_back(std::string(v));
    return install_result_;
  }
  // Replaces the whole status, so fields not named here return to their defaults.
  void Offer(std::string latest, bool available = true) {
    std::lock_guard lock(mu_);
    status_ = {.Available = available, .Latest = std::move(latest), .URL = "https://releases.example/v"};
  }
  std::vector<std::string> Installs() {
    std::lock_guard lock(mu_);
    return installs_;
  }
  void SetRunning(std::string v) {
    std::lock_guard lock(mu_);
    running_ = std::move(v);
  }
  // Holds for every later install until it is set again.
  void FailInstallsWith(Status st) {
    std::lock_guard lock(mu_);
    install_result_ = std::move(st);
  }

  std::mutex mu_;
  updates::Status status_;
  std::string running_ = "0.36.3";
  int checks_ = 0;
  std::vector<std::string> installs_;
  Status install_result_ = Ok();
  std::atomic<bool> supported_{true}, unwritable_{false}, install_pending_{false};
  // Empty until apply_when_idle has run; calling it before then throws.
  std::function<bool()> idle_;

 private:
  UpdateOps saved_;
};

}  // namespace cv::pages::updatescreens::testing
