/*
 * Drives the advertiser by calling tick directly, so the tests do not wait for the 30 s interval.
 * Make replaces the responder factory and the address list: a start is recorded in seen_.started
 * and a shutdown in seen_.stopped. The tests change settings, ips_ or the gates' flags between
 * ticks and compare those records. Settings come from a real store on the test database, so the
 * name, the id and the main till's address take their normal path.
 */
#include "internal/fleet/advertiser.h"

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"
#include "internal/discovery/lan_switch.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"
#include "tests/support/log_capture.h"

namespace cv::fleet {
namespace {

// Records what it was asked to announce and whether it was shut down.
struct Announcements {
  std::vector<discovery::MDNSZone> started;
  int stopped = 0;
};
// Writes into the fixture's Announcements by reference, since the advertiser owns the responder
// and destroys it after shutdown; the records have to outlive it.
class RecordingResponder final : public discovery::MDNSResponder {
 public:
  explicit RecordingResponder(Announcements& a) : a_(a) {}
  Status Shutdown() override {
    ++a_.stopped;
    return Ok();
  }
  int port() const override { return 0; }

 private:
  Announcements& a_;
};

class AdvertiserTest : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    settings_ = std::make_shared<settings::Store>(DB());
    // A fixed id lets the instance, the host and the name's tail be compared literally.
    Set("lan_discovery.till_id", "3f2c-abcd-9e01");
  }
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_->Set(ctx_, key, value)); }
  // The lambdas capture the fixture, so the advertiser must not outlive the test. ips_ is read at
  // each call, which lets a test change the till's addresses between two ticks.
  std::shared_ptr<Advertiser> Make(RoleCheck check, int port = 9000) {
    auto a = std::make_shared<Advertiser>(settings_, std::move(check), port);
    a->new_server = [this](const discovery::MDNSZone& z) -> Result<std::unique_ptr<discovery::MDNSResponder>> {
      seen_.started.push_back(z);
      return std::unique_ptr<discovery::MDNSResponder>(new RecordingResponder(seen_));
    };
    a->addresses = [this] { return ips_; };
    return a;
  }
  std::shared_ptr<settings::Store> settings_;
  Announcements seen_;
  std::vector<std::string> ips_ = {"192.168.1.5", "10.0.0.5"};
};

TEST_F(AdvertiserTest, AnnouncesTheServiceOfAMainTill) {
  Set("store.name", "Corner <Shop>");
  auto a = Make(RoleCheckFromSettings(settings_));
  a->tick(ctx_);
  ASSERT_EQ(seen_.started.size(), 1u);
  const auto& z = seen_.started[0];
  EXPECT_EQ(z.instance, "3f2c-abcd-9e01");
  EXPECT_EQ(z.service, "_corvane-sync._tcp");
  EXPECT_EQ(z.host, "3f2c-abcd-9e01.local.");
  EXPECT_EQ(z.port, 9000);
  EXPECT_EQ(z.ipv4, ips_) << "all of this till's LAN addresses";
  EXPECT_EQ(z.txt, (std::vector<std::string>{"v=1", "name=Corner <Shop>", "id=3f2c-abcd-9e01", "link=1"}));
  a->tick(ctx_);
  EXPECT_EQ(seen_.started.size(), 1u) << "a running announcement stays as it started";
  ips_ = {"192.168.1.9"};
  // tick compares the whole address lists, stops the first announcement and starts a second in the
  // same call, hence two starts and one stop.
  a->tick(ctx_);
  ASSERT_EQ(seen_.started.size(), 2u) << "a till that moved is announced at its new address";
  EXPECT_EQ(seen_.stopped, 1);
  EXPECT_EQ(seen_.started[1].ipv4, ips_);

  Set("sync.primary_url", "http://192.168.1.2:8080");
  // The role check now fails, so tick shuts the second announcement down, which takes stopped from
  // 1 to 2, and starts no other.
  a->tick(ctx_);
  EXPECT_EQ(seen_.stopped, 2) << "a till that joined a fleet stops announcing";
  EXPECT_FALSE(a->advertising());
}

TEST_F(AdvertiserTest, TheNameFallsBackToTheIDsTail) {
  EXPECT_EQ(advertisedName("  ", "3f2c-abcd-9e01"), "this shop (9e01)");
  EXPECT_EQ(advertisedName("", "ab"), "this shop (ab)");
  EXPECT_EQ(advertisedName("Corner", "ab"), "Corner");
  auto a = Make([](const Context&) { return true; }, 0);
  a->tick(ctx_);
  ASSERT_EQ(seen_.started.size(), 1u);
  EXPECT_EQ(seen_.started[0].txt[1], "name=this shop (9e01)");
  EXPECT_EQ(seen_.started[0].port, 8080) << "port 0 is announced as 8080";
}

TEST_F(AdvertiserTest, WithholdsItWhileSetUpIsDueReplacedOrWithoutAnAddress) {
  bool due = true, replaced = false;
  Result<bool> check_failed = Fail(Error("users table unreadable"));
  bool failing = false;
  // The flags due, failing and replaced are captured by reference, so one advertiser is led
  // through the states in turn without being rebuilt.
  auto a = Make(GateOnReplaced(GateOnFirstBoot(RoleCheckFromSettings(settings_),
                                               [&](const Context&) -> Result<bool> {
                                                 if (failing) return check_failed;
                                                 return due;
                                               }),
                               [&](const Context&) { return replaced; }));
  a->tick(ctx_);
  EXPECT_TRUE(seen_.started.empty()) << "first-run setup is due";
  due = false;
  failing = true;
  std::string logged = testsupport::Logged([&] { a->tick(ctx_); });
  EXPECT_TRUE(seen_.started.empty());
  EXPECT_NE(logged.find("lan discovery: first-boot check failed, withholding advertisement: users table unreadable"),
            std::string::npos)
      << logged;
  failing = false;
  // Setup is done and the check answers again, so the next tick gets as far as startLocked, which
  // gives up on the empty list before it calls new_server.
  ips_.clear();
  logged = testsupport::Logged([&] { a->tick(ctx_); });
  EXPECT_TRUE(seen_.started.empty());
  EXPECT_NE(logged.find("this till has no LAN address (will retry)"), std::string::npos) << logged;
  ips_ = {"192.168.1.5"};
  a->tick(ctx_);
  EXPECT_EQ(seen_.started.size(), 1u) << "it advertises as soon as it has an address";
  replaced = true;
  a->tick(ctx_);
  EXPECT_EQ(seen_.stopped, 1) << "a replaced till stops";
}

TEST_F(AdvertiserTest, NothingStartsWhileDiscoveryIsOff) {
  discovery::SetLANDisabled(true);
  tasks::Group wg;
  auto a = Make([](const Context&) { return true; });
  std::string logged = testsupport::Logged([&] { a->Start(ctx_, wg); });
  // The switch lives outside the fixture, so it is put back before the checks and not left on for
  // later tests.
  discovery::SetLANDisabled(false);
  // Zero shows that Start returned before adding its task to the group.
  EXPECT_EQ(wg.Running(), 0);
  EXPECT_NE(logged.find("LAN discovery off (CV_LAN_DISCOVERY): not advertising over mDNS"), std::string::npos);
}

}  // namespace
}  // namespace cv::fleet
