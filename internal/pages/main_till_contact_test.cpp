// The verdict on the main till from the record of recent exchanges, and the
// test the screens lock on, over a real settings store.
#include "internal/pages/main_till_contact.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/pages/deps.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages {
namespace {

using namespace std::chrono_literals;

const Time kContactNow(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 10h);

TEST(MainTillContact, Verdict) {
  struct Case {
    const char* what;
    std::optional<Time> contact;  // a contact made since start, before the failures
    int failures;
    std::string stored;           // "sync.last_contact_at"
    bool unreachable;
  } cases[] = {
      {"never failed", std::nullopt, 0, "", false},
      {"one failure, no contact known", std::nullopt, 1, "", true},
      {"one failure, stored contact unreadable", std::nullopt, 1, "yesterday", true},
      {"one failure, stored contact 30 s ago", std::nullopt, 1, "2026-12-16T09:59:30Z", false},
      {"one failure, stored contact 90 s ago", std::nullopt, 1, "2026-12-16T09:58:30Z", true},
      {"two failures, contact 30 s ago", kContactNow - 30s, 2, "", false},
      {"three failures, contact 30 s ago", kContactNow - 30s, 3, "", true},
      {"one failure, contact 2 min ago", kContactNow - 2min, 1, "2026-12-16T09:59:59Z", true},
  };
  for (const Case& c : cases) {
    MainTillContact m;
    if (c.contact) m.ContactOK(*c.contact);
    for (int i = 0; i < c.failures; ++i) m.ContactFailed();
    EXPECT_EQ(m.Unreachable(kContactNow, c.stored), c.unreachable) << c.what;
  }
  MainTillContact m;
  for (int i = 0; i < 5; ++i) m.ContactFailed();
  m.ContactOK(kContactNow);
  EXPECT_FALSE(m.Unreachable(kContactNow, "")) << "an answer ends the outage";
}

class MainTillUnreachableTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
};

TEST_F(MainTillUnreachableTest, FollowsThePairingAndTheContacts) {
  struct Case {
    const char* what;
    std::string primary, bearer, till_id;
    bool failed;
    bool want;
  } cases[] = {
      {"a main or single till", "", "b-1", "t-2", true, false},
      {"paired, never failed", "http://127.0.0.1:1", "b-1", "t-2", false, false},
      {"paired, the last exchange failed", "http://127.0.0.1:1", "b-1", "t-2", true, true},
      {"no bearer: it must join again", "http://127.0.0.1:1", "", "t-2", false, true},
      {"no till id: it must join again", "http://127.0.0.1:1", "b-1", "  ", false, true},
  };
  for (const Case& c : cases) {
    MainTillContact contact;
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", c.primary));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", c.bearer));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.till_id", c.till_id));
    if (c.failed) contact.ContactFailed();
    EXPECT_EQ(mainTillUnreachable(ctx_, deps_, contact), c.want) << c.what;
  }
}

}  // namespace
}  // namespace cv::pages
