/*
 * Drives the change-event outbox, the directive results and the sent issue reports against the
 * database supplied by the store fixture, and checks what is stored, refused, replaced or pruned.
 * Each test goes in through the repo methods or recordChangeEvent, then reads back either through
 * the repo or with plain SQL, so that the stored row is checked as well as the returned value.
 * Where a test needs rows of a chosen age or time, it inserts them by SQL. Steps inside a test
 * build on each other: later counts and states depend on the earlier writes.
 */
#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/cloud/change_events.h"
#include "internal/cloud/cloud_internal.h"
#include "internal/cloud/issue_reports_repo.h"
#include "internal/dbtest/log_capture.h"
#include "internal/dbtest/store_test.h"

namespace cv::cloud {
namespace {

using std::chrono::hours;

class ChangeEventsTest : public dbtest::StoreTest {
 protected:
  // Allows events while the till follows no main till.
  const ChangeEventPolicy allow_ = [](const auto& setting) { return setting("sync.primary_url").empty(); };
  // DB() is called while the fixture is being constructed, so the base class must have it ready
  // before any test setup hook runs.
  ChangeEventsRepo repo_{DB()};
};

// Three calls with the same event: an empty policy records nothing, a policy that says no records
// nothing, and the same policy records once the setting row is gone. The setting is therefore
// looked up per call, not remembered.
TEST_F(ChangeEventsTest, NothingIsRecordedWithoutAnAllowingPolicy) {
  recordChangeEvent(ctx_, DB(), {}, {.Kind = "plugin", .PluginID = "acme.tax", .Action = "install", .To = "1.2.0"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_change_events"), 0);
  Exec("INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://main')");
  recordChangeEvent(ctx_, DB(), allow_, {.Kind = "plugin", .PluginID = "acme.tax", .Action = "install", .To = "1.2.0"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_change_events"), 0);
  Exec("DELETE FROM settings WHERE key = 'sync.primary_url'");
  recordChangeEvent(ctx_, DB(), allow_, {.Kind = "plugin", .PluginID = "acme.tax", .Action = "install", .To = "1.2.0"});
  auto events = repo_.ListPending(ctx_, 10).value();
  ASSERT_EQ(events.size(), 1u);
  // The event was given neither an id nor a time, so both were filled in while recording.
  EXPECT_EQ(events[0].ID.size(), 32u);
  EXPECT_EQ(events[0].From, "");
  EXPECT_EQ(events[0].To, "1.2.0");
  EXPECT_NE(events[0].At, Time{});
}

// An empty target version is valid for a version event, but a missing time, 33 characters or a
// space inside the version are refused.
TEST_F(ChangeEventsTest, Validation) {
  Time t = clock::Now();
  struct Case {
    ChangeEvent ev;
    const char* want;  // "" valid
  } cases[] = {
      {{.Kind = "version", .From = "1.0", .To = "1.1", .At = t}, ""},
      {{.Kind = "version", .To = "", .At = t}, ""},
      {{.Kind = "version", .To = "1.1"}, "data: invalid change event: no time"},
      {{.Kind = "version", .To = std::string(33, '1'), .At = t}, "data: invalid change event: version"},
      {{.Kind = "version", .To = "1 1", .At = t}, "data: invalid change event: version"},
      {{.Kind = "version", .PluginID = "acme", .At = t}, "data: invalid change event: version event carries plugin fields"},
      {{.Kind = "plugin", .PluginID = "Acme", .Action = "install", .At = t}, "data: invalid change event: plugin id"},
      {{.Kind = "plugin", .PluginID = "acme", .Action = "wipe", .At = t}, "data: invalid change event: action"},
      {{.Kind = "shop", .At = t}, "data: invalid change event: kind"},
  };
  for (const Case& c : cases) {
    auto st = validateChangeEvent(c.ev);
    if (!*c.want) {
      EXPECT_TRUE(st) << c.ev.Kind << " " << c.ev.To;
      continue;
    }
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // The message carries the detail, while the error must still match the one sentinel callers
    // test for.
    EXPECT_TRUE(Is(st.error(), ErrInvalidChangeEvent));
  }
}

TEST_F(ChangeEventsTest, TheOutboxKeepsTheNewest200AndSaysSoOnce) {
  // Must exist before the loop, because the overflow is logged while recording.
  dbtest::LogCapture log;
  for (int i = 0; i < 202; ++i) {
    recordChangeEvent(ctx_, DB(), allow_, {.ID = fmt::format("e{:03}", i), .Kind = "version", .To = std::to_string(i)});
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_change_events"), 200);
  // Ids run from e000 to e201; the two beyond 200 push out e000 and e001, so e002 is now the
  // oldest. A limit of 0 does not mean no rows.
  auto events = repo_.ListPending(ctx_, 0).value();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().ID, "e002");
  EXPECT_EQ(repo_.ListPending(ctx_, 500).value().size(), 200u);
  // Two inserts overflowed, yet only one line is logged.
  EXPECT_EQ(log.Matching("change events: outbox is full (200)").size(), 1u);

  // A known id changes nothing.
  recordChangeEvent(ctx_, DB(), allow_, {.ID = "e100", .Kind = "version", .To = "other"});
  EXPECT_EQ(Text("SELECT to_version FROM till_change_events WHERE id = 'e100'"), "100");

  // Acknowledging an empty list succeeds, and an id that is not held is ignored: three ids remove
  // two rows, 200 to 198.
  ASSERT_TRUE(repo_.Ack(ctx_, {}));
  std::vector<std::string> ids = {"e002", "e003", "not-held"};
  ASSERT_TRUE(repo_.Ack(ctx_, ids));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM till_change_events"), 198);
}

TEST_F(ChangeEventsTest, DirectiveResultsKeepTheFirstAndArePruned) {
  DirectiveResultsRepo repo(DB());
  auto empty = repo.Save(ctx_, "", "stock", "applied", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "save directive result: empty directive id");
  ASSERT_TRUE(repo.Save(ctx_, "d1", "stock", "applied", "ok"));
  // The second save reports success but leaves the first result in place, so a repeated directive
  // cannot change its recorded outcome.
  ASSERT_TRUE(repo.Save(ctx_, "d1", "stock", "failed", "again"));
  auto got = repo.Get(ctx_, "d1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "applied");
  EXPECT_EQ(got->Message, "ok");
  EXPECT_FALSE(got->Posted);
  EXPECT_TRUE(got->CreatedAt.ends_with("Z"));

  Time now = clock::Now();
  auto ago = [&](int days) { return FormatRFC3339UTC(now - hours(24 * days)); };
  // Written by SQL because Save takes no creation time. Age and posted state decide together: the
  // posted row goes at 8 days, the unposted one stays at 8 and goes at 31.
  Exec(fmt::format("INSERT INTO directive_results (directive_id, directive_type, status, message, posted, created_at) "
                   "VALUES ('posted8', 't', 's', '', 1, '{}'), "
                   "('open8', 't', 's', '', 0, '{}'), ('open31', 't', 's', '', 0, '{}')",
                   ago(8), ago(8), ago(31)));
  ASSERT_TRUE(repo.MarkPosted(ctx_, "d1"));
  ASSERT_TRUE(repo.Save(ctx_, "d2", "stock", "applied", ""));
  // The inner select sorts the ids so the joined text has one expected value. d1 is posted too,
  // but is too young to be pruned.
  EXPECT_EQ(Text("SELECT group_concat(directive_id) FROM (SELECT directive_id FROM directive_results "
                 "ORDER BY directive_id)"),
            "d1,d2,open8");
  EXPECT_TRUE(repo.Get(ctx_, "d1").value()->Posted);
}

class IssueReportsTest : public dbtest::StoreTest {
 protected:
  IssueReportsRepo repo_{DB()};
};

// A second save replaces what the caller supplies, and audio falls back to false because it was
// left out; the ticket state and sync time set by UpdateStatus survive.
TEST_F(IssueReportsTest, SaveAgainKeepsTheTicketStateAndRefresh) {
  Time t = ToTime(std::chrono::sys_days{std::chrono::year{2026} / 5 / 4});
  ASSERT_TRUE(repo_.SaveSent(ctx_, {.ID = "r1", .Note = "drawer", .CapturedAt = t, .HadAudio = true, .ImageCount = 2}));
  EXPECT_EQ(Text("SELECT status FROM issue_reports_sent"), "sent");
  ASSERT_TRUE(repo_.UpdateStatus(ctx_, "r1", "filed", "https://github.com/acme/pos/issues/4", "open"));
  ASSERT_TRUE(repo_.SaveSent(ctx_, {.ID = "r1", .Note = "drawer 2", .CapturedAt = t, .Status = "received"}));
  auto list = repo_.ListSent(ctx_, 10).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Note, "drawer 2");
  EXPECT_EQ(list[0].Status, "received");
  EXPECT_FALSE(list[0].HadAudio);
  EXPECT_EQ(list[0].GithubIssueState, "open");
  EXPECT_TRUE(list[0].LastSyncedAt);
  EXPECT_EQ(list[0].CapturedAt, t);
  // Updating an unknown report is not an error.
  EXPECT_TRUE(repo_.UpdateStatus(ctx_, "nobody", "filed", "", ""));
}

// Link and state are judged separately: the lookalike host loses its link but keeps "open". All
// cases reuse one row, so the third, following a stored link and state, also shows that a refused
// value clears the old one.
TEST_F(IssueReportsTest, OnlyTicketsOnTheCodeHostAndKnownStatesAreStored) {
  struct Case {
    const char* url;
    const char* state;
    const char* want_url;
    const char* want_state;
  } cases[] = {
      {"https://github.com/acme/pos/issues/1", "closed_completed", "https://github.com/acme/pos/issues/1",
       "closed_completed"},
      {"https://github.com/", "closed_not_planned", "https://github.com/", "closed_not_planned"},
      {"http://github.com/acme/pos/issues/1", "closed", "", ""},
      {"https://github.com.evil.example/x", "open", "", "open"},
      {"https://example.com/github.com/", "", "", ""},
  };
  ASSERT_TRUE(repo_.SaveSent(ctx_, {.ID = "r1", .CapturedAt = clock::Now()}));
  for (const Case& c : cases) {
    ASSERT_TRUE(repo_.UpdateStatus(ctx_, "r1", "filed", c.url, c.state));
    EXPECT_EQ(Text("SELECT github_issue_url FROM issue_reports_sent"), c.want_url) << c.url;
    EXPECT_EQ(Text("SELECT github_issue_state FROM issue_reports_sent"), c.want_state) << c.state;
  }
}

TEST_F(IssueReportsTest, ListsTheNewestAndReadsBothTimeForms) {
  for (int i = 0; i < 150; ++i) {
    // One second apart: 149 becomes 00:02:29, so id order and time order agree and the newest 100
    // are r149 down to r050.
    Exec(fmt::format("INSERT INTO issue_reports_sent (id, captured_at) VALUES ('r{:03}', '2026-01-01T00:{:02}:{:02}Z')",
                     i, i / 60, i % 60));
  }
  auto list = repo_.ListSent(ctx_, 100).value();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().ID, "r149");
  EXPECT_EQ(list.back().ID, "r050");
  EXPECT_FALSE(list.front().LastSyncedAt);
  // The count covers all rows, not just the listed 100.
  EXPECT_EQ(repo_.CountSent(ctx_).value(), 150);

  EXPECT_EQ(parseStoredTime("2026-01-01 10:00:00"), parseStoredTime("2026-01-01T10:00:00Z"));
  // Without this, two failed parses would both give the zero time and the equality above would
  // still pass.
  EXPECT_NE(parseStoredTime("2026-01-01T10:00:00Z"), Time{});
  EXPECT_EQ(parseStoredTime(""), Time{});
}

}  // namespace
}  // namespace cv::cloud
