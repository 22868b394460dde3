/*
 * Checks the log lines and error texts of repoObservability, and the rule for received names. The
 * first two tests send a real logger's output into a LogCapture and count its lines, so an extra
 * or lost line fails them. The name test needs neither logger nor database.
 */
#include "internal/data/observability.h"

#include <gtest/gtest.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/data/received_name.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/logging/logger.h"

namespace cv::data {
namespace {

const Error kDiskError = Error("disk I/O error").WithDetail(db::SQLiteError{10});

TEST(RepoObservability, WrapAndWrapfLogOnceAndKeepTheCause) {
  dbtest::LogCapture cap;
  logging::Logger log(logging::Level::kDebug, cap.writer());
  repoObservability obs("settings", &log);

  Error w = obs.wrap("set_many", kDiskError);
  EXPECT_EQ(w.message(), "settings.set_many: disk I/O error");
  EXPECT_TRUE(Is(w, kDiskError));
  Error f = obs.wrapf("get", "get setting store.locale", kDiskError);
  EXPECT_EQ(f.message(), "get setting store.locale: disk I/O error");
  EXPECT_TRUE(Is(f, kDiskError));
  auto lines = cap.Lines();
  // One line per wrapping call: both log on their own, without a trace around them.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[ERROR] data.settings.set_many: disk I/O error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[ERROR] data.settings.get: disk I/O error"), std::string::npos) << lines[1];

  // With a null logger the wrapped message must stay the same, and a failing trace must not touch
  // the logger.
  repoObservability quiet("settings", nullptr);
  EXPECT_EQ(quiet.wrap("set_many", kDiskError).message(), "settings.set_many: disk I/O error");
  (void)quiet.traced("get", [] { return Status(Fail(kDiskError)); });
  EXPECT_EQ(cap.Lines().size(), 2u) << "no logger, no lines";
}

TEST(RepoObservability, TraceLogsEveryCallWithItsDuration) {
  dbtest::LogCapture cap;
  logging::Logger log(logging::Level::kDebug, cap.writer());
  repoObservability obs("settings", &log);
  const Error refused("refused");

  EXPECT_TRUE(obs.traced("get", [] { return Status(Ok()); }));
  (void)obs.traced("set", [&] { return Status(Fail(obs.wrapf("set", "set setting k", kDiskError))); });
  (void)obs.traced("set_if_replica", [&] { return Status(Fail(refused)); }, &refused);
  auto lines = cap.Lines();
  // Three calls give four lines: "get" one, "set" two because wrapf logs the cause and the trace
  // then logs the failure, and "set_if_replica" one.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].find("[DEBUG] data.settings.get ok in ") != std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].find("[ERROR] data.settings.set: disk I/O error") != std::string::npos) << lines[1];
  // The trace prints the error as the body returned it, so the line ends with wrapf's detail
  // before the cause.
  EXPECT_TRUE(lines[2].find("[ERROR] data.settings.set failed in ") != std::string::npos &&
              lines[2].ends_with(": set setting k: disk I/O error\n"))
      << lines[2];
  EXPECT_TRUE(lines[3].find("data.settings.set_if_replica ok in ") != std::string::npos)
      << "an expected refusal is timed as success: " << lines[3];
}

TEST(CheckReceivedName, UnchangedNamesPassAndNewOnesMeetTheRule) {
  // Without its outer spaces the received name equals the stored one, so its inner tab is
  // accepted.
  auto same = checkReceivedName("  Old\tname  ", "Old\tname");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "Old\tname") << "a name stored before the rule never blocks an edit that keeps it";
  // With nullopt there is no stored name to match, so the rule applies and the outer spaces go.
  auto fresh = checkReceivedName(std::nullopt, "  Coffee  ");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "Coffee");
  auto broken = checkReceivedName(std::nullopt, "two\nlines");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Is(broken.error(), catalogrules::ErrNameNotSingleLine)) << broken.error();
  EXPECT_FALSE(checkReceivedName("Old", "New\nname")) << "a changed name meets the rule";
}

}  // namespace
}  // namespace cv::data
