// The automatic close and the daily archive prune, on a real database in a
// fixed time zone with the clock pinned.
#include "internal/pages/reportscreens/eod_scheduler.h"

#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/report_retention.h"
#include "internal/reports/reports_fixture_test.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"

namespace cv::pages::reportscreens {
namespace {

using nlohmann::json;
using reports::reportstest::At;

TEST(EODDue, TheSetTimeOfAnOpenDay) {
  reports::reportstest::ScopedTZ tz("Asia/Dubai");
  struct Case {
    std::string name;
    bool enabled;
    std::string time, now;  // now as local time in Dubai
    bool closed;
    reports::BusinessDayStart start;
    bool want;
  } cases[] = {
      {"a second before", true, "22:00", "2026-03-14T21:59:59+04:00", false, {}, false},
      {"at the time", true, "22:00", "2026-03-14T22:00:00+04:00", false, {}, true},
      {"after it", true, "22:00", "2026-03-14T23:30:00+04:00", false, {}, true},
      {"closed today", true, "22:00", "2026-03-14T23:30:00+04:00", true, {}, false},
      {"switched off", false, "22:00", "2026-03-14T23:30:00+04:00", false, {}, false},
      {"a one-digit hour", true, "7:30", "2026-03-14T23:30:00+04:00", false, {}, false},
      {"with seconds", true, "07:30:00", "2026-03-14T23:30:00+04:00", false, {}, false},
      {"24:00", true, "24:00", "2026-03-14T23:59:00+04:00", false, {}, false},
      {"blank", true, "", "2026-03-14T23:59:00+04:00", false, {}, false},
      {"midnight is due all day", true, "00:00", "2026-03-14T00:00:30+04:00", false, {}, true},
      {"02:00 in a day from 04:00: not at 05:00", true, "02:00", "2026-03-14T05:00:00+04:00", false, {4, 0}, false},
      {"nor at 23:00", true, "02:00", "2026-03-14T23:00:00+04:00", false, {4, 0}, false},
      {"but at 02:00", true, "02:00", "2026-03-15T02:00:00+04:00", false, {4, 0}, true},
      {"and till the day ends at 04:00", true, "02:00", "2026-03-15T03:59:00+04:00", false, {4, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(eodDue(At(c.now), c.enabled, c.time, c.closed, c.start), c.want) << c.name;
}

TEST(EODDue, TheRetentionCutoffIsTenLocalYearsBack) {
  reports::reportstest::ScopedTZ tz("Europe/Berlin");
  EXPECT_EQ(reportRetentionCutoff(At("2026-05-01T12:00:00+02:00")), "2016-05-01");
  EXPECT_EQ(reportRetentionCutoff(At("2026-04-30T23:30:00Z")), "2016-05-01") << "already 1 May in Berlin";
  EXPECT_EQ(reportRetentionCutoff(At("2028-02-29T12:00:00+01:00")), "2018-03-01");
}

class EODSchedulerTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    eodClock().WaitUntil = [this](const Context&, Time t) -> Status {
      if (clock::Now() < t) pin_.Set(t);
      return Ok();
    };
  }
  void TearDown() override {
    eodClock().WaitUntil = waitUntilWall;
    PagesTest::TearDown();
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), key, value));
  }
  int64_t Rows(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }

  reports::reportstest::ScopedTZ tz_{"Asia/Dubai"};
  clock::ScopedPin pin_{At("2026-03-14T06:00:00Z")};
  reports::ReportsRepo repo_;
};

TEST_F(EODSchedulerTest, TicksCloseEachDayOnceAtItsTime) {
  struct Tick {
    std::string name, now;  // local time in Dubai
    std::map<std::string, std::string> settings;
    bool manual;  // a person closes instead of the tick
    int64_t closes;
  } ticks[] = {
      {"off by default", "2026-03-14T23:00:00+04:00", {}, false, 0},
      {"\"TRUE\" is not on", "2026-03-14T23:00:00+04:00", {{"reports.eod_enabled", "TRUE"}, {"reports.eod_time", "22:00"}}, false, 0},
      {"nor \"yes\"", "2026-03-14T23:00:00+04:00", {{"reports.eod_enabled", "yes"}}, false, 0},
      {"\" true \" is", "2026-03-14T21:59:59+04:00", {{"reports.eod_enabled", " true "}}, false, 0},
      {"the first tick at the time closes", "2026-03-14T22:00:05+04:00", {}, false, 1},
      {"later ticks of the day do not", "2026-03-14T22:00:35+04:00", {}, false, 1},
      {"a manual close at 21:00 the next day", "2026-03-15T21:00:00+04:00", {}, true, 2},
      {"leaves nothing for 22:00", "2026-03-15T22:00:05+04:00", {}, false, 2},
      {"a close at 23:59:59.5 counts to the 16th", "2026-03-16T23:59:59.5+04:00", {{"reports.eod_time", "00:00"}}, false, 3},
      {"so the midnight time closes the 17th", "2026-03-17T00:00:30+04:00", {}, false, 4},
      {"a one-digit hour never comes", "2026-03-18T23:00:00+04:00", {{"reports.eod_time", "7:30"}}, false, 4},
  };
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.name);
    for (const auto& [k, v] : t.settings) Set(k, v);
    pin_.Set(At(t.now));
    if (t.manual) {
      ASSERT_TRUE(generateEOD(ctx_, deps_, manager_, "", "").value());
    } else {
      EXPECT_TRUE(eodSchedulerTick(ctx_, deps_, repo_));
    }
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive WHERE kind = 'eod'"), t.closes);
  }
  auto audit = AuditRows("eod_generated");
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].ActorID, "system");
  auto last = repo_.ListArchivedReports(ctx_, fx_->db(), 1).value();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(reports::DecodeEODReport(last[0].Content)->GeneratedBy, "system");
}

TEST_F(EODSchedulerTest, PrunesOncePerDateByTheRetentionMode) {
  // Four closes of kind "eod", all but the last older than ten years, two of
  // them acknowledged by the cloud; the newest is also the highest Z.
  auto lay = [&] {
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM report_archive"));
    ASSERT_TRUE(fx_->db().Exec(
        ctx_,
        "INSERT INTO report_archive (id, kind, period, content_json, created_at, z_number, cloud_acked_at) VALUES "
        "('z1', 'eod', '2016-04-29T23:00:00+04:00', '{}', '2016-04-29 19:00:00', 1, '2016-05-01T00:00:00Z'), "
        "('z2', 'eod', '2016-04-30T23:59:59+04:00', '{}', '2016-04-30 19:59:59', 2, NULL), "
        "('z3', 'eod', '2016-05-01T00:00:00+04:00', '{}', '2016-04-30 20:00:00', 3, '2016-05-02T00:00:00Z'), "
        "('z4', 'eod', '2026-04-30T23:00:00+04:00', '{}', '2026-04-30 19:00:00', 4, NULL)"));
  };
  struct Case {
    std::string mode, primary;
    std::vector<std::string> left;
    std::string predicate, shown_mode;
    bool main_till;
  } cases[] = {
      {"", "", {"z3", "z4"}, "age", "till", true},
      {" till ", "https://main.local:8080", {"z3", "z4"}, "age", "till", false},
      {"cloud", "", {"z2", "z4"}, "acked", "cloud", true},
      {"both", "", {"z2", "z3", "z4"}, "acked_and_age", "both", true},
      {"Till", "", {"z3", "z4"}, "age", "Till", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    lay();
    Set(kRetentionModeKey, c.mode);
    Set("sync.primary_url", c.primary);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log WHERE action = 'report_archive_pruned'"));
    std::string last;
    const Time now = At("2026-05-01T10:00:00+04:00");
    ASSERT_TRUE(pruneReportArchive(ctx_, deps_, repo_, now, last));
    EXPECT_EQ(last, "2026-05-01");
    std::vector<std::string> left;
    auto rows = fx_->db().Query(ctx_, "SELECT id FROM report_archive ORDER BY id");
    while (rows && rows->Next()) {
      std::string id;
      EXPECT_TRUE(rows->Scan(id));
      left.push_back(id);
    }
    EXPECT_EQ(left, c.left);
    auto audit = AuditRows("report_archive_pruned");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].ActorID, "system");
    EXPECT_EQ(audit[0].EntityType, "report_archive");
    EXPECT_EQ(audit[0].EntityID, "2016-05-01");
    EXPECT_EQ(json::parse(audit[0].DataJSON),
              (json{{"rows_deleted", 4 - static_cast<int64_t>(c.left.size())}, {"cutoff", "2016-05-01"},
                    {"mode", c.shown_mode}, {"predicate", c.predicate}, {"main_till", c.main_till}}));
    // Once per local date: the same date prunes nothing more.
    lay();
    ASSERT_TRUE(pruneReportArchive(ctx_, deps_, repo_, now + std::chrono::hours(10), last));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), 4);
  }
  // A prune that deletes nothing writes no audit row, and is the day's prune.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log WHERE action = 'report_archive_pruned'"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM report_archive WHERE id <> 'z4'"));
  std::string last = "2026-05-01";
  ASSERT_TRUE(pruneReportArchive(ctx_, deps_, repo_, At("2026-05-02T10:00:00+04:00"), last));
  EXPECT_EQ(last, "2026-05-02");
  EXPECT_TRUE(AuditRows("report_archive_pruned").empty());
}

TEST_F(EODSchedulerTest, AFailingTickIsFollowedByOneThatCloses) {
  logging::ResetProblemsForTest();
  Set("reports.eod_enabled", "true");
  Set("reports.eod_time", "22:00");
  pin_.Set(At("2026-03-14T22:30:00+04:00"));
  std::atomic<int> ticks{0};
  auto [ctx, cancel] = WithCancel(Context());
  std::thread task([&, ctx = ctx] {
    runEODScheduler(ctx, std::chrono::milliseconds(5), [&]() -> Status {
      if (ticks++ == 0) throw std::runtime_error("settings vanished");
      return eodSchedulerTick(ctx, deps_, repo_);
    });
  });
  EXPECT_TRUE(testsupport::Eventually([&] { return Rows("SELECT COUNT(*) FROM report_archive") != 0; }));
  cancel();
  task.join();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), 1);
  EXPECT_GE(ticks.load(), 2);
  bool logged = false;
  for (const auto& p : logging::Recent()) {
    if (p.Key == "eod_scheduler" && p.Msg.find("settings vanished") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(logging::HasOpenProblem("eod_scheduler")) << "the tick that closed settled it";
}

TEST_F(EODSchedulerTest, TheTaskStopsWithItsContext) {
  auto [ctx, cancel] = WithCancel(Context());
  tasks::Group wg;
  StartEODScheduler(ctx, deps_, wg);
  EXPECT_EQ(wg.Running(), 1);
  cancel();
  EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));
}

}  // namespace
}  // namespace cv::pages::reportscreens
