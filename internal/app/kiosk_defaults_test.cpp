/*
 * Tests the kiosk provisioning in three parts: the flags through a table of command lines, the
 * writes against fresh databases, and the retry helper through counted calls. The database tests
 * call provisionDesktopKioskDefaults directly, so the folder lock and the env file play no part in
 * them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::app {
namespace {

using namespace std::chrono_literals;

TEST(KioskFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    // When err is set, trigger and staged are not compared, since a refused parse returns no
    // flags.
    std::string trigger;
    bool staged;
    std::string err;  // "" when the flags parse
  } cases[] = {
      {{}, "manual", false, ""},
      {{"--trigger", "installer"}, "installer", false, ""},
      {{"-trigger=first-login", "--autostart-staged"}, "first-login", true, ""},
      {{"--autostart-staged=false", "-trigger", "x"}, "x", false, ""},
      {{"--trigger="}, "", false, ""},
      {{"extra", "--bogus"}, "manual", false, ""},
      {{"--", "--bogus"}, "manual", false, ""},
      {{"--bogus"}, "", false, "flag provided but not defined: -bogus"},
      {{"--trigger"}, "", false, "flag needs an argument: -trigger"},
      {{"--autostart-staged=maybe"}, "", false, "invalid boolean value \"maybe\" for -autostart-staged: parse error"},
      {{"---trigger=x"}, "", false, "bad flag syntax: ---trigger=x"},
  };
  for (const auto& c : cases) {
    std::string said;
    auto got = parseKioskFlags(c.args, &said);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    if (c.err.empty()) {
      ASSERT_TRUE(got) << name << ": " << got.error();
      EXPECT_EQ(got->trigger, c.trigger) << name;
      EXPECT_EQ(got->autostart_staged, c.staged) << name;
      // Nothing may be said on success; the text is meant for a command line that was refused.
      EXPECT_TRUE(said.empty()) << name;
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().message(), c.err) << name;
      EXPECT_TRUE(said.starts_with(c.err + "\nUsage of provision-desktop-kiosk-defaults:\n")) << said;
    }
  }
  // Help stands apart from the table because its text is the usage alone, without the error
  // message in front.
  std::string said;
  auto help = parseKioskFlags(std::vector<std::string>{"-h"}, &said);
  ASSERT_FALSE(help);
  EXPECT_TRUE(said.starts_with("Usage of provision-desktop-kiosk-defaults:\n")) << "the usage alone: " << said;
  EXPECT_NE(said.find("what invoked this provisioning run (recorded in the audit entry) (default \"manual\")"),
            std::string::npos);
}

TEST(KioskDefaults, WrittenOnceAndAuditedThenLeftToTheShop) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  // A missing key reads as "(none)", so a setting that was never written shows up plainly in a
  // failed comparison.
  auto value = [&](std::string_view key) {
    return fx->db().QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Get<std::string>().value_or("(none)");
  };
  auto first = provisionDesktopKioskDefaults(ctx, fx->db(), "installer", true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(value("display.window_mode"), "kiosk");
  EXPECT_EQ(value("display.launch_on_startup"), "true");
  // The mark holds the time of the run, so it is parsed here rather than compared with a fixed
  // text.
  auto mark = ParseRFC3339(value("install.desktop_kiosk_overlay_provisioned"));
  ASSERT_TRUE(mark) << value("install.desktop_kiosk_overlay_provisioned");

  auto rows = fx->db().Query(ctx,
                             "SELECT actor_id, entity_type, entity_id, data_json, created_at FROM audit_log "
                             "WHERE action = 'desktop_kiosk_overlay_provisioned'");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_TRUE(rows->Next());
  std::string actor, type, id, data, at;
  ASSERT_TRUE(rows->Scan(actor, type, id, data, at));
  EXPECT_EQ(actor, "system");
  EXPECT_EQ(type, "settings");
  EXPECT_EQ(id, "display.window_mode");
  EXPECT_EQ(nlohmann::json::parse(data), (nlohmann::json{{"trigger", "installer"},
                                                          {"window_mode", "kiosk"},
                                                          {"launch_on_startup", true},
                                                          {"autostart_staged", true}}));
  // The row is written in UTC and the mark in local time, so their texts can differ; only the
  // parsed instants must match.
  auto audited = ParseRFC3339(at);
  ASSERT_TRUE(audited) << at;
  EXPECT_EQ(audited->time, mark->time) << "the mark and the audit row name one instant";
  // No second row: one run leaves exactly one audit entry.
  EXPECT_FALSE(rows->Next());

  // The shop chooses a window of its own; later runs leave it be.
  ASSERT_TRUE(fx->db().Exec(ctx, "UPDATE settings SET value = 'windowed' WHERE key = 'display.window_mode'"));
  // Other arguments than the first time: the mark alone decides, and the count below shows that
  // this run added no audit entry.
  auto again = provisionDesktopKioskDefaults(ctx, fx->db(), "manual", false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(value("display.window_mode"), "windowed");
  EXPECT_EQ(fx->db()
                .QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'desktop_kiosk_overlay_provisioned'")
                .Get<int64_t>()
                .value_or(-1),
            1);
}

TEST(KioskDefaults, AFailedAuditLeavesNoMarkSoTheNextRunFinishes) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  // With the table renamed away, the audit insert fails after the settings were written and before
  // the mark is.
  ASSERT_TRUE(fx->db().Exec(ctx, "ALTER TABLE audit_log RENAME TO audit_log_away"));
  EXPECT_FALSE(provisionDesktopKioskDefaults(ctx, fx->db(), "manual", false));
  EXPECT_EQ(fx->db()
                .QueryRow(ctx, "SELECT COUNT(*) FROM settings WHERE key = 'install.desktop_kiosk_overlay_provisioned'")
                .Get<int64_t>()
                .value_or(-1),
            0);
  ASSERT_TRUE(fx->db().Exec(ctx, "ALTER TABLE audit_log_away RENAME TO audit_log"));
  // Without a mark this run starts from the beginning, writes the settings again and now gets
  // through to the mark, so it answers true.
  auto done = provisionDesktopKioskDefaults(ctx, fx->db(), "manual", false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
}

TEST(RetryOnError, PausesBetweenTriesOnlyAndAnswersTheLastError) {
  struct Case {
    int attempts;
    int fail_first;  // tries that fail before one succeeds
    // The smaller of the attempts, at least one, and fail_first + 1: {8, 2} gives 3 calls, {3, 5}
    // gives 3 and {0, 5} gives 1.
    int want_calls;
    bool want_ok;
  } cases[] = {
      {8, 2, 3, true},   // busy twice, free at the third: two pauses
      {8, 0, 1, true},
      {3, 5, 3, false},  // never free: the last try's error
      {0, 5, 1, false},  // at least once
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    auto st = retryOnError(c.attempts, 20ms, [&]() -> Status {
      ++calls;
      // The call's number in the message lets the check below tell the last error from an earlier
      // one.
      if (calls <= c.fail_first) return Fail(Error(fmt::format("database is locked ({})", calls)));
      return Ok();
    });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, c.want_calls) << c.attempts << "/" << c.fail_first;
    EXPECT_EQ(static_cast<bool>(st), c.want_ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), fmt::format("database is locked ({})", calls));
    }
    // A lower bound only, since a sleep may run long: three calls need at least 40 ms, and a
    // single call needs none.
    EXPECT_GE(took, 20ms * (c.want_calls - 1)) << "a pause between two tries";
  }
}

}  // namespace
}  // namespace cv::app
