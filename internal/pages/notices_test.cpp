/*
 * Drives the notice routes over HTTP and checks both the answer and the mark or setting it leaves
 * in the store. Apart from the two tests about the switch itself, a test turns the feature on,
 * mirrors a list of notices, then makes requests with a cashier's, a manager's or an admin's
 * token. Time is pinned, so a notice's age and the moment of a mark are exact, and a test moves
 * the clock itself when two marks must differ.
 */
#include "internal/pages/notices.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/cloud/notice_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// 09:00 on 1 March 2026. The clock is pinned here and the dates of the notices are counted from
// it, so none expires because of the day the tests run.
const Time kNoticesNow = ToTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) + hours(9);

// A notice that is live at the pinned time: started an hour ago, with a day left. The title holds
// raw markup and the body markdown, so a test can tell escaping from rendering. Only CreatedAt
// moves with age: 0 gives 08:00 and ten minutes gives 07:50, which is how a test sets which notice
// is newer.
cloud::CloudNotice Notice(std::string id, std::string severity = "info", std::string link = "",
                          minutes age = minutes(0)) {
  return {.ID = std::move(id),
          .SenderKind = "platform",
          .SenderName = "Vendor",
          .Severity = std::move(severity),
          .Lang = "en",
          .Title = "Title <b>",
          .Body = "Body **bold**",
          .Rev = 1,
          .LinkJSON = std::move(link),
          .StartsAt = kNoticesNow - hours(1),
          .ExpiresAt = kNoticesNow + hours(24),
          .CreatedAt = kNoticesNow - hours(1) - age};
}

// The pin is a member, so the clock already stands still when SetUp runs and is held until the
// test is over.
class NoticesTest : public testing::PagesTest {
 protected:
  // The order matters: the settings store needs the database of fx_, the routes are registered
  // with deps_ once its settings are in place, and serving starts when the routes are there.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerNoticesPages(router_, deps_);
    Serve();
  }
  // Writes the setting through the store and not through the route, so the other tests do not
  // depend on the switch's own handler and add no audit rows by it.
  void Enable() { ASSERT_TRUE(deps_.Settings->SetMany(ctx_, {{"notices.enabled", "true"}})); }
  // The list replaces what was held: a notice left out of it is gone afterwards, and an empty list
  // empties the inbox.
  void Hold(const std::vector<cloud::CloudNotice>& list) { ASSERT_TRUE(Repo().Mirror(ctx_, list, kNoticesNow)); }
  cloud::CloudNoticeRepo Repo() { return cloud::CloudNoticeRepo(fx_->db()); }
  // Empty when no such notice is held. Tests that read a mark through the result count on the
  // notice still being there.
  std::optional<cloud::CloudNotice> Held(std::string_view id) { return Repo().Get(ctx_, id).value(); }
  // "<absent>" tells a key never written from one stored as an empty string; the switch test needs
  // both.
  std::string Setting(std::string_view key) { return deps_.Settings->Get(ctx_, key).value().value_or("<absent>"); }

  clock::ScopedPin pin_{kNoticesNow};
};

// Pages and marks answer 404, while the fragments that the shell loads answer 200 with nothing in
// them, so a page that asks for them simply shows nothing. The critical notice would fill the
// strip and the important one the toast, so an empty body here comes from the switch and not from
// a lack of notices.
TEST_F(NoticesTest, OffByDefaultHidesEverySurface) {
  Hold({Notice("c", "critical"), Notice("i", "important")});
  struct Case {
    std::string method, path;
    long status;
  } cases[] = {
      {"GET", "/notices", 404},          {"GET", "/notices/c/row", 404}, {"POST", "/notices/c/read", 404},
      {"POST", "/notices/c/dismiss", 404}, {"POST", "/notices/c/ack", 404}, {"GET", "/notices/bell", 200},
      {"GET", "/notices/strip", 200},    {"GET", "/notices/toast", 200},
  };
  for (const auto& c : cases) {
    // The manager has the right to read notices, so a refusal cannot be put down to the role.
    auto res = client_.Do(c.method, URL(c.path), "", {Cookie(manager_token_)});
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "") << c.path;
    }
  }
  // Nothing was marked on the way.
  EXPECT_FALSE(Held("i")->ToastedAt);
}

TEST_F(NoticesTest, TheSwitchTurnsOnWithOneOrOnAndOffClearsTheHeldNotices) {
  EXPECT_EQ(PostForm("/api/settings/notices", cashier_token_, {{"enabled", "on"}}).status, 403);
  // The refused request must not write even a "false".
  EXPECT_EQ(Setting("notices.enabled"), "<absent>");

  // Both spellings are stored as "true". The second pass finds the switch already on and is still
  // answered and audited like the first.
  for (std::string value : {"1", "on"}) {
    auto res = PostForm("/api/settings/notices", manager_token_, {{"enabled", value}});
    EXPECT_EQ(res.status, 204) << value;
    EXPECT_EQ(res.Header("HX-Trigger"), "notices-changed");
    EXPECT_EQ(Setting("notices.enabled"), "true") << value;
  }
  Hold({Notice("a")});
  // Gives the two keys a value, so that their clearing below can be seen.
  ASSERT_TRUE(deps_.Settings->SetMany(ctx_, {{"notices.rev", "r9"}, {"notices.lang", "en-gb"}}));
  // Only "1" and "on" turn the switch on, so "true" turns it off, as does a form without the
  // field, which is what a browser sends for an unticked checkbox.
  for (std::vector<std::pair<std::string, std::string>> form : {std::vector<std::pair<std::string, std::string>>{
                                                                    {"enabled", "true"}},
                                                                {}}) {
    EXPECT_EQ(PostForm("/api/settings/notices", manager_token_, form).status, 204);
    EXPECT_EQ(Setting("notices.enabled"), "false");
    EXPECT_FALSE(Held("a"));
    // Emptied, not removed: a missing key would read "<absent>" here.
    EXPECT_EQ(Setting("notices.rev"), "");
    EXPECT_EQ(Setting("notices.lang"), "");
  }
  auto rows = AuditRows("notices_enabled_changed");
  // Two posts that turned it on and two that turned it off. A post that changes nothing is counted
  // too; the cashier's refused one is not.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.front().ActorID, manager_);
  EXPECT_EQ(rows.front().EntityID, "notices.enabled");
  EXPECT_EQ(Get("/notices", manager_token_).status, 404);
}

TEST_F(NoticesTest, BellCountsUnreadAndFlagsCritical) {
  Enable();
  // The count is of all unread notices, critical ones included: one info and one critical make 2.
  // Nine is the last number shown as it is; ten becomes "9+". The badge text is matched with its
  // closing tag, so "9+" cannot pass for "9".
  struct Case {
    int info;
    bool critical;
    std::string badge;
  } cases[] = {{0, false, ""}, {9, false, ">9</span>"}, {10, false, ">9+</span>"}, {1, true, ">2</span>"}};
  for (const auto& c : cases) {
    std::vector<cloud::CloudNotice> list;
    for (int i = 0; i < c.info; ++i) list.push_back(Notice("n" + std::to_string(i)));
    if (c.critical) list.push_back(Notice("crit", "critical"));
    Hold(list);
    auto res = Get("/notices/bell", manager_token_);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("href=\"/notices\""), std::string::npos);
    if (c.badge.empty()) {
      EXPECT_EQ(res.body.find("data-testid=\"notices-badge\""), std::string::npos);
      // With nothing unread the burger's badge is still sent, hidden, as an out-of-band swap.
      // Without it the number from an earlier answer would stay on the page.
      EXPECT_NE(res.body.find("id=\"notices-burger-badge\" class=\"notices-badge\" hx-swap-oob=\"true\" hidden"),
                std::string::npos);
    } else {
      EXPECT_NE(res.body.find(c.badge), std::string::npos) << c.info << "\n" << res.body;
    }
    // Checks both ways: the critical style is there with a critical notice and missing without
    // one.
    EXPECT_EQ(res.body.find("notices-badge critical") != std::string::npos, c.critical) << c.info;
  }
  // Without the right to read notices the bell is not there.
  EXPECT_EQ(Get("/notices/bell", cashier_token_).body, "");
}

TEST_F(NoticesTest, ReadingDismissingAndAcknowledgingInPlace) {
  Enable();
  Hold({Notice("crit", "critical"), Notice("imp", "important"), Notice("info")});

  // Reading answers with the opened row. The tab travels in the row's own links, so closing it
  // again stays within the unread tab.
  auto read = PostForm("/notices/info/read?tab=unread", manager_token_, {});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.Header("HX-Trigger"), "notices-changed");
  EXPECT_NE(read.body.find("id=\"notice-info\""), std::string::npos);
  EXPECT_NE(read.body.find("<strong>bold</strong>"), std::string::npos);
  EXPECT_NE(read.body.find("Title &lt;b&gt;"), std::string::npos);
  EXPECT_NE(read.body.find("/notices/info/row?tab=unread"), std::string::npos);
  EXPECT_NE(read.body.find("notice-dismiss"), std::string::npos);
  Time first_read = *Held("info")->ReadAt;
  // Without this step a second read would fall on the same pinned instant, and an overwritten time
  // would look like a kept one.
  pin_.Advance(minutes(5));
  // The first read time kept is what is checked.
  (void)PostForm("/notices/info/read", manager_token_, {});
  EXPECT_EQ(*Held("info")->ReadAt, first_read);

  // A critical notice is never dismissed, only acknowledged.
  auto dismiss = PostForm("/notices/crit/dismiss", manager_token_, {});
  EXPECT_EQ(dismiss.status, 200);
  EXPECT_NE(dismiss.body.find("/notices/crit/read"), std::string::npos);  // the collapsed row
  EXPECT_FALSE(Held("crit")->DismissedAt);
  EXPECT_EQ(PostForm("/notices/imp/dismiss", manager_token_, {}).status, 200);
  EXPECT_TRUE(Held("imp")->DismissedAt);

  auto ack = PostForm("/notices/crit/ack", manager_token_, {});
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body.find("notice-ack"), std::string::npos);
  Time acked = *Held("crit")->AckedAt;
  pin_.Advance(minutes(5));
  // A second acknowledgement, here by someone else, succeeds but keeps the first time.
  EXPECT_EQ(PostForm("/notices/crit/ack", admin_token_, {}).status, 200);
  EXPECT_EQ(*Held("crit")->AckedAt, acked);
  EXPECT_FALSE(Held("crit")->ReadAt);  // acknowledging is not reading

  // Only a critical notice can be acknowledged; another severity is answered like an unknown id.
  EXPECT_EQ(PostForm("/notices/imp/ack", manager_token_, {}).status, 404);
  EXPECT_EQ(PostForm("/notices/nope/ack", manager_token_, {}).status, 404);

  // A notice gone from the store: the row disappears and the shell refreshes.
  auto gone = Get("/notices/nope/row", manager_token_);
  // By default htmx does not swap in an error answer, so a 404 would leave the stale row on the
  // page.
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(gone.Header("HX-Trigger"), "notices-changed");
}

TEST_F(NoticesTest, WhatEachRoleMaySee) {
  Enable();
  Hold({Notice("crit", "critical"), Notice("imp", "important")});

  // A cashier sees the strip, with no way into the inbox.
  auto strip = Get("/notices/strip", cashier_token_);
  EXPECT_NE(strip.body.find("Ask a manager"), std::string::npos) << strip.body;
  // Without the right to view, the strip must offer no link that would end in a 403.
  EXPECT_EQ(strip.body.find("href="), std::string::npos);
  EXPECT_EQ(Get("/notices/toast", cashier_token_).body, "");
  EXPECT_EQ(Get("/notices", cashier_token_).status, 403);
  EXPECT_EQ(PostForm("/notices/imp/read", cashier_token_, {}).status, 403);

  // A manager may open and acknowledge from the strip.
  strip = Get("/notices/strip", manager_token_);
  EXPECT_NE(strip.body.find("/notices?tab=all&amp;open=crit"), std::string::npos) << strip.body;
  EXPECT_NE(strip.body.find("/notices/crit/ack?from=strip"), std::string::npos);
  // The origin decides the answer: from the strip it is the strip's next content, not a row of the
  // inbox.
  auto acked = PostForm("/notices/crit/ack?from=strip", manager_token_, {});
  EXPECT_EQ(acked.status, 200);
  EXPECT_EQ(acked.body, "");  // no other critical notice waits
  EXPECT_EQ(acked.Header("HX-Trigger"), "notices-changed");

  // A role that was given the right but is no manager reads, and does not acknowledge.
  Hold({Notice("crit2", "critical"), Notice("imp", "important")});
  auto& repo = deps_.AuthSvc->Repo();
  // Only the permission changes and the role stays cashier, which separates the two conditions for
  // acknowledging. The notice is a new one because the first is already acknowledged.
  ASSERT_TRUE(repo.SetRolePermission(ctx_, repo.handle(), "cashier", "notices.view", true));
  strip = Get("/notices/strip", cashier_token_);
  EXPECT_NE(strip.body.find("open=crit2"), std::string::npos);
  EXPECT_EQ(strip.body.find("/ack"), std::string::npos);
  auto row = PostForm("/notices/crit2/read", cashier_token_, {});
  EXPECT_EQ(row.status, 200);
  EXPECT_EQ(row.body.find("notice-ack"), std::string::npos);
  EXPECT_EQ(PostForm("/notices/crit2/ack", cashier_token_, {}).status, 403);
  // Dismissing needs no more than the right to view.
  EXPECT_EQ(PostForm("/notices/imp/dismiss", cashier_token_, {}).status, 200);
  EXPECT_TRUE(Held("imp")->DismissedAt);
}

TEST_F(NoticesTest, PartnerCriticalNoticesNeverReachTheStrip) {
  Enable();
  auto partner = Notice("p", "critical");
  // The severity stays critical, so the sender's kind alone keeps it off the strip. The inbox
  // still shows it, with the sender's name escaped.
  partner.SenderKind = "partner";
  partner.SenderName = "Acme & Co";
  Hold({partner});
  EXPECT_EQ(Get("/notices/strip", manager_token_).body, "");
  auto row = PostForm("/notices/p/read", manager_token_, {});
  EXPECT_NE(row.body.find("From Acme &amp; Co"), std::string::npos) << row.body;
}

TEST_F(NoticesTest, OpeningFromTheInboxReadsIt) {
  Enable();
  Hold({Notice("a", "info", "", minutes(1)), Notice("b")});
  // This GET also writes: it marks the notice read, yet still lists it, opened, in the unread tab
  // of the same answer. It leaves that tab on the next load.
  auto page = Get("/notices?tab=unread&open=a", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"notice-a\" class=\"notice-row sev-info open\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("id=\"notice-b\" class=\"notice-row sev-info unread\""), std::string::npos);
  EXPECT_TRUE(Held("a")->ReadAt);

  // Without a tab the inbox shows the unread ones.
  page = Get("/notices", manager_token_);
  EXPECT_EQ(page.body.find("id=\"notice-a\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"notice-b\""), std::string::npos);
  page = Get("/notices?tab=all", manager_token_);
  EXPECT_NE(page.body.find("id=\"notice-a\""), std::string::npos);

  Hold({});
  page = Get("/notices", manager_token_);
  EXPECT_NE(page.body.find("notices-empty"), std::string::npos);
}

TEST_F(NoticesTest, ImportantNoticesToastOnceEach) {
  Enable();
  Hold({Notice("old", "important", "", minutes(10)), Notice("new", "important"), Notice("info")});
  std::vector<std::string> shown;
  // Each answer uses up one notice, the newest first. Two important notices give two toasts and
  // the third request must come back empty; a repeat, or a toast for the info notice, would add a
  // third entry to the list.
  for (int i = 0; i < 3; ++i) {
    auto res = Get("/notices/toast", manager_token_);
    ASSERT_EQ(res.status, 200);
    if (res.body.empty()) break;
    EXPECT_NE(res.body.find("data-dismiss-ms=\"10000\""), std::string::npos);
    shown.push_back(res.body.find("open=new") != std::string::npos ? "new" : "old");
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"new", "old"}));
}

// A link that fails the check costs the notice only its link; the row is still shown. A route is
// not accepted for its prefix: "/settings" passes and "/settings/users" does not.
TEST_F(NoticesTest, OnlyLinksThatPassTheCheckAreShown) {
  Enable();
  struct Case {
    std::string link;
    std::string shown;  // "" for none
  } cases[] = {
      {R"({"kind":"route","target":"/settings","label":"Settings"})", "href=\"/settings\""},
      {R"({"kind":"https","target":"https://corvane.com/news"})", "href=\"https://corvane.com/news\""},
      {R"({"kind":"https","target":"https://elsewhere.example/"})", ""},
      {R"({"kind":"route","target":"/settings/users"})", ""},
  };
  for (const auto& c : cases) {
    Hold({Notice("l", "info", c.link)});
    auto row = PostForm("/notices/l/read", manager_token_, {});
    if (c.shown.empty()) {
      EXPECT_EQ(row.body.find("notice-link"), std::string::npos) << c.link;
    } else {
      EXPECT_NE(row.body.find(c.shown), std::string::npos) << c.link << "\n" << row.body;
    }
  }
  // A web link leaves the till's own navigation; a blank label reads "Open".
  Hold({Notice("l", "info", R"({"kind":"https","target":"https://corvane.com/x","label":" "})")});
  auto row = PostForm("/notices/l/read", manager_token_, {});
  EXPECT_NE(row.body.find("target=\"_blank\" rel=\"noopener noreferrer\" hx-boost=\"false\""), std::string::npos);
  EXPECT_NE(row.body.find(">Open</a>"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages
