/*
 * Runs a Supervisor against real shell-script processes and a test database, and judges it by
 * returned errors, audit_log rows, captured logs and the state of the pids. Native() puts a
 * program on disk together with the registry row and digest it is checked against; Start(),
 * AutoStartPlugins() or Reconcile() then brings it up. Processes change state on their own time,
 * so Await, Gone and Appears poll with a 60 s ceiling. Several tests change the plugins table or
 * the files while a process runs, to see which changes stop it, renew it or leave it alone.
 */
#include "internal/plugins/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>


#include "internal/base/hex.h"
#include "internal/dbtest/log_capture.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// exec replaces the shell with sleep, so the pid the supervisor holds is the sleep itself and
// killing it leaves no child behind. 600 s outlasts the 60 s polls, so a process seen to be gone
// did not just run out.
const std::string kSleeper = "#!/bin/sh\nexec sleep 600\n";
// Leaves what it saw and ends at once.
const std::string kExiter = "#!/bin/sh\nenv > env.txt\npwd > pwd.txt\nexit 0\n";

// Programs lie under dir_ as <id>/<version>/run.sh, inside the registry fixture's own folder.
class SupervisorTest : public pluginreg::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    dir_ = fs::path(fx_->dir()) / "plugins";
    // The empty deleter lends the database to the supervisor: the base fixture owns it, and
    // dropping the last shared_ptr must not delete it.
    sup_ = std::make_unique<Supervisor>(std::shared_ptr<db::DB>(&DB(), [](db::DB*) {}), dir_.string());
    // Pins the platform the start checks see, so results do not hang on the build's own channel.
    // The first test swaps these values to provoke refusals.
    sup_->SetPlatform("linux", "direct");
  }
  void TearDown() override {
    // Must come before the base teardown, because the supervisor still points at the fixture's
    // database.
    sup_.reset();
    RegistryTest::TearDown();
  }
  // An installed native plug-in with its program and the program's digest.
  fs::path Native(const std::string& id, const std::string& script, const std::string& trust = "trusted") {
    Plugin({.id = id, .runtime = "native"});
    fs::path folder = dir_ / id / "1.0.0";
    fs::create_directories(folder);
    Write(folder / "run.sh", script);
    // The digest is taken from the script text passed in, so a later Write to run.sh leaves the
    // row describing the old bytes. The tests with edited programs rest on that.
    Exec("UPDATE plugins SET entrypoint = 'run.sh', trust_level = ?, installed_sha256 = ? WHERE id = ?", trust,
         SHA256Hex(script), id);
    return folder;
  }
  // The unnamed stream closes at the end of its statement, so the bytes are written out before the
  // rename. The rename swaps the program in one step: a restart that happens meanwhile finds the
  // old script or the new one, not half of one.
  static void Write(const fs::path& p, const std::string& bytes) {
    fs::path tmp = p.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, p);
  }
  int64_t Rows(const std::string& id, const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'plugin' AND entity_id = ? AND action = ?", id,
                 action);
  }
  // The highest rowid wins, so this is the latest row. The text is raw JSON: a string comes back
  // with its quotes, an empty one as two quote characters.
  std::string Detail(const std::string& id, const std::string& action) {
    return Text("SELECT data_json FROM audit_log WHERE entity_id = ? AND action = ? ORDER BY rowid DESC LIMIT 1",
                id, action);
  }
  // Waits for the row; the limit only stops a hung test.
  bool Await(const std::string& id, const std::string& action, int64_t n = 1) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      // Rows can arrive between two polls, so a count beyond n also ends the wait. Callers that
      // need an exact number check it afterwards.
      if (Rows(id, action) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
  // waited for still exists, so this turns true only once the process has been reaped.
  static bool Gone(int pid) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Passes the entry point straight to StartPlugin, so a test can ask for one that differs from
  // the row's.
  Status Start(const std::string& id, const std::string& entry = "run.sh", RestartPolicy p = {}) {
    return sup_->StartPlugin(ctx_, id, entry, {}, p);
  }

  fs::path dir_;
  std::unique_ptr<Supervisor> sup_;
};

TEST_F(SupervisorTest, OnlyTheInstalledProgramOfATrustedPluginStarts) {
  Native("plain", kSleeper, "untrusted");
  fs::path changed = Native("changed", kSleeper);
  // The extra shell comment changes the digest but not what the script does, so a failed start
  // comes from the digest and not from a broken program.
  Write(changed / "run.sh", kSleeper + "# edited\n");
  Native("escape", kSleeper);
  Native("gone", kSleeper);
  fs::remove(dir_ / "gone" / "1.0.0" / "run.sh");
  fs::path linked = Native("linked", kSleeper);
  fs::remove(linked / "run.sh");
  // The link's name lies inside the folder and its target does not. A check on the name alone
  // would let it pass.
  fs::create_symlink("/bin/sh", linked / "run.sh");
  struct Case {
    std::string id, entry, want;
    // True where a rule turns the start down, which leaves a plugin_start_refused row. A missing
    // or altered program fails with "start plugin process: " and leaves no such row.
    bool refusal_row;
  } cases[] = {
      {"plain", "run.sh", "plugin plain: start refused: trust level untrusted may not run a process", true},
      {"escape", "../../other/run.sh", "plugin escape: start refused: entry point \"../../other/run.sh\" is outside", true},
      {"escape", "/bin/sh", "plugin escape: start refused: entry point \"/bin/sh\" is outside", true},
      {"linked", "run.sh", "plugin linked: start refused: entry point \"run.sh\" is outside", true},
      {"changed", "run.sh", "start plugin process: ", false},
      {"gone", "run.sh", "start plugin process: ", false},
      {"nobody", "run.sh", "plugin nobody: start refused: no installed plug-in", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.entry);
    auto st = Start(c.id, c.entry);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    // Compared as a yes or no because "escape" is tried twice and its rows add up over the cases.
    EXPECT_EQ(Rows(c.id, "plugin_start_refused") > 0, c.refusal_row);
    EXPECT_FALSE(sup_->IsRunning(c.id));
  }
  EXPECT_EQ(Rows("changed", "plugin_started"), 0);

  // This one is trusted and unaltered, so the platform alone is the reason for the refusals below.
  Native("ok", kSleeper);
  for (auto [os, channel, want] : {std::tuple{"android", "direct", "plugin ok: process plugins cannot run on android"},
                                   std::tuple{"ios", "direct", "plugin ok: process plugins cannot run on ios"},
                                   std::tuple{"linux", "appstore",
                                              "plugin ok: code plugins cannot be installed on this build (runtime "
                                              "\"native\")"}}) {
    sup_->SetPlatform(os, channel);
    auto st = Start("ok");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
  }
  EXPECT_TRUE(sup_->ListRunning().empty());
}

TEST_F(SupervisorTest, StartStopRestartAndShutdown) {
  Native("sleeper", kSleeper);
  ASSERT_TRUE(Start("sleeper"));
  auto st = Start("sleeper");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plugin sleeper is already running");
  auto info = sup_->GetProcessInfo("sleeper");
  ASSERT_TRUE(info);
  EXPECT_GT(info->PID, 0);
  EXPECT_EQ(sup_->ListRunning(), std::vector<std::string>{"sleeper"});

  ASSERT_TRUE(sup_->RestartPlugin(ctx_, "sleeper"));
  EXPECT_TRUE(Gone(info->PID));
  auto again = sup_->GetProcessInfo("sleeper");
  ASSERT_TRUE(again);
  EXPECT_NE(again->PID, info->PID);
  // A restart on request starts the count afresh; the count grows with the automatic restarts
  // after a crash, as the next test shows.
  EXPECT_EQ(again->RestartCount, 0);
  EXPECT_EQ(Rows("sleeper", "plugin_started"), 2);

  ASSERT_TRUE(sup_->StopPlugin(ctx_, "sleeper"));
  EXPECT_TRUE(Gone(again->PID));
  // One row comes from RestartPlugin, which stops before it starts, and one from StopPlugin. A
  // process ended on request must not be recorded as crashed, although it too ends early.
  EXPECT_EQ(Rows("sleeper", "plugin_stopped"), 2);
  EXPECT_EQ(Rows("sleeper", "plugin_crashed"), 0);
  EXPECT_EQ(sup_->StopPlugin(ctx_, "sleeper").error().message(), "plugin sleeper is not running");
  EXPECT_FALSE(sup_->GetProcessInfo("sleeper"));

  ASSERT_TRUE(Start("sleeper"));
  int pid = sup_->GetProcessInfo("sleeper")->PID;
  ASSERT_TRUE(sup_->Shutdown(ctx_));
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(Rows("sleeper", "plugin_shutdown"), 1);
  EXPECT_FALSE(sup_->IsRunning("sleeper"));
  EXPECT_EQ(Rows("sleeper", "plugin_crashed"), 0);
}

TEST_F(SupervisorTest, AProgramThatKeepsEndingIsRestartedUpToItsLimit) {
  ::setenv("CV_TOKEN", "secret-token", 1);
  fs::path folder = Native("exiter", kExiter);
  // The 3 is the limit that comes back below as max_restarts=3.
  const RestartPolicy quick{true, 3, 5min, 10ms, 40ms};
  ASSERT_TRUE(Start("exiter", "run.sh", quick));
  ASSERT_TRUE(Await("exiter", "plugin_restart_limit"));
  ::unsetenv("CV_TOKEN");
  // The first run and its three restarts all end, which makes four crashes for three restarts. The
  // fourth crash meets the limit and writes plugin_restart_limit in place of another restart.
  EXPECT_EQ(Rows("exiter", "plugin_crashed"), 4);
  EXPECT_EQ(Rows("exiter", "plugin_restarted"), 3);
  EXPECT_EQ(Detail("exiter", "plugin_crashed"), "\"\"");  // exit status 0 is a crash too
  EXPECT_EQ(Detail("exiter", "plugin_restarted"), "\"restart_count=3\"");
  EXPECT_EQ(Detail("exiter", "plugin_restart_limit"), "\"max_restarts=3 reached\"");
  EXPECT_TRUE(sup_->IsRunning("exiter"));  // finished, still listed until stopped
  EXPECT_EQ(sup_->GetProcessInfo("exiter")->RestartCount, 3);
  // Started in its own folder with none of the till's own variables.
  std::ifstream pwd(folder / "pwd.txt");
  std::string where;
  std::getline(pwd, where);
  EXPECT_EQ(fs::path(where), fs::canonical(folder));
  // The script overwrites env.txt on each run, so this is what the last restarted process saw:
  // restarts must keep the environment clean as well as the first start.
  std::stringstream env;
  env << std::ifstream(folder / "env.txt").rdbuf();
  EXPECT_EQ(env.str().find("CV_"), std::string::npos) << env.str();
  // Looks for the value by itself too, in case it was handed on under another name.
  EXPECT_EQ(env.str().find("secret-token"), std::string::npos);

  // A program changed after its start is never restarted.
  Native("edited", kExiter);
  ASSERT_TRUE(Start("edited", "run.sh", AutoStartPolicy()));
  // The script ends at once, so restarts keep coming due; the next one after this write finds
  // bytes that no longer match installed_sha256.
  Write(dir_ / "edited" / "1.0.0" / "run.sh", kExiter + "# edited\n");
  ASSERT_TRUE(Await("edited", "plugin_restart_failed"));
  const std::string failed = Detail("edited", "plugin_restart_failed");
  EXPECT_TRUE(failed.starts_with("\"restart_failed: ")) << failed;
  EXPECT_NE(failed.find("is not the installed program"), std::string::npos) << failed;
}

TEST_F(SupervisorTest, AutoStartTakesNativePluginsOnly) {
  Plugin({.id = "wasmy"});
  Native("broken", kSleeper);
  fs::remove(dir_ / "broken" / "1.0.0" / "run.sh");
  Native("alive", kSleeper);
  dbtest::LogCapture logs;
  // One plug-in that cannot start does not fail the whole call. The result is still Ok, and the
  // failure shows only in the log lines checked below.
  ASSERT_TRUE(sup_->AutoStartPlugins(ctx_));
  EXPECT_EQ(sup_->ListRunning(), std::vector<std::string>{"alive"});
  EXPECT_EQ(logs.Matching("failed to auto-start plugin broken: start plugin process: ").size(), 1u);
  EXPECT_EQ(logs.Matching("Auto-started 1 plugins (1 failed)").size(), 1u);
  EXPECT_EQ(logs.Matching("Failed to start: [broken]").size(), 1u);
  // A plug-in with another runtime is passed over silently, neither started nor put on record as
  // refused.
  EXPECT_EQ(Rows("wasmy", "plugin_started") + Rows("wasmy", "plugin_start_refused"), 0);
}

// Each waits in its own folder until asked to end: one finishes its work,
// one ignores the request.
const std::string kPolite = "#!/bin/sh\ntrap ': > stopped; exit 0' TERM\n: > ready\nwhile :; do sleep 1; done\n";
// An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as the shell did. The
// ready file is made after the trap is set, so a test that waits for it cannot send the signal too
// early.
const std::string kStubborn = "#!/bin/sh\ntrap '' TERM\n: > ready\nexec sleep 600\n";

// Existence is enough to test for, since the scripts and the test create these files empty.
bool Appears(const fs::path& p) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits for a sign from the test, says it saw it, and runs on.
const std::string kWaiter =
    "#!/bin/sh\n: > ready\nwhile [ ! -e go ]; do sleep 0.2; done\n: > seen\nexec sleep 600\n";

TEST_F(SupervisorTest, APluginSwitchedOnWhileTheTillRunsStartsAtOnce) {
  Native("early", kSleeper);
  fs::path late = Native("late", kWaiter);
  Exec("UPDATE plugins SET is_active = 0 WHERE id = 'late'");
  Native("doubted", kSleeper, "untrusted");
  Exec("UPDATE plugins SET is_active = 0 WHERE id = 'doubted'");
  Plugin({.id = "wasmy", .active = false});
  sup_->Reconcile(ctx_);
  EXPECT_TRUE(sup_->ListRunning().empty()) << "before the boot's auto-start nothing is started here";
  // From this call on Reconcile may start processes. Before it, even the active "early" was left
  // alone.
  ASSERT_TRUE(sup_->AutoStartPlugins(ctx_));
  ASSERT_EQ(sup_->ListRunning(), std::vector<std::string>{"early"});

  // Switched on from a request whose context ends with its answer.
  Exec("UPDATE plugins SET is_active = 1 WHERE id IN ('late', 'doubted', 'wasmy')");
  Native("fresh", kSleeper);  // installed while the till runs
  {
    auto [request, done] = WithCancel(ctx_);
    sup_->Reconcile(request);
    done();
  }
  std::vector<std::string> running = sup_->ListRunning();
  // Sorted so that the comparison does not depend on the order in which ListRunning names them.
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::string>{"early", "fresh", "late"}));
  EXPECT_EQ(Rows("late", "plugin_started"), 1);
  EXPECT_EQ(Rows("early", "plugin_started"), 1) << "a running process is left alone";
  EXPECT_EQ(Rows("wasmy", "plugin_started") + Rows("wasmy", "plugin_start_refused"), 0);
  ASSERT_TRUE(Appears(late / "ready"));
  // The go file is made only after the request's context was cancelled, so a seen file can come
  // only from a process that survived the cancel.
  std::ofstream(late / "go").close();
  EXPECT_TRUE(Appears(late / "seen")) << "the process outlives the request that switched it on";

  // A refused start is on record once, and tried again once its install changes.
  EXPECT_EQ(Rows("doubted", "plugin_start_refused"), 1);
  // The row of "doubted" has not changed, so this pass must not try it again; otherwise repeated
  // passes would fill the audit log with the same refusal.
  sup_->Reconcile(ctx_);
  EXPECT_EQ(Rows("doubted", "plugin_start_refused"), 1);
  Exec("UPDATE plugins SET trust_level = 'trusted' WHERE id = 'doubted'");
  sup_->Reconcile(ctx_);
  EXPECT_TRUE(sup_->IsRunning("doubted"));

  // Off and on again: a new process.
  int before = sup_->GetProcessInfo("fresh")->PID;
  Exec("UPDATE plugins SET is_active = 0 WHERE id = 'fresh'");
  sup_->Reconcile(ctx_);
  EXPECT_FALSE(sup_->IsRunning("fresh"));
  EXPECT_TRUE(Gone(before));
  Exec("UPDATE plugins SET is_active = 1 WHERE id = 'fresh'");
  sup_->Reconcile(ctx_);
  EXPECT_TRUE(sup_->IsRunning("fresh"));
  // One start came from its installation and one from being switched back on.
  EXPECT_EQ(Rows("fresh", "plugin_started"), 2);

  // After the shutdown nothing starts again.
  auto [deadline, cancel] = WithTimeout(ctx_, 60s);
  ASSERT_TRUE(sup_->Shutdown(deadline));
  cancel();
  // The rows are still active, so only the supervisor's own state holds the starts back. The
  // unchanged count of 2 also rules out a process that was started and stopped again.
  sup_->Reconcile(ctx_);
  EXPECT_TRUE(sup_->ListRunning().empty());
  EXPECT_EQ(Rows("fresh", "plugin_started"), 2);
}

TEST_F(SupervisorTest, ShutdownGivesAProcessItsDeadlineThenNamesAndKillsIt) {
  fs::path polite = Native("polite", kPolite);
  // The till blocks its stop signals in its threads: a program started from
  // one still hears them.
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // A blocked signal mask is inherited by a new process. Unless the supervisor clears it for the
  // child, SIGTERM stays pending there, the trap does not run and the stopped file is missing.
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  auto started = Start("polite");
  // Restored before the assertion, because a failed ASSERT leaves the function and the test thread
  // would keep SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(Appears(polite / "ready"));
  {
    dbtest::LogCapture logs;
    // The shell runs its trap only after the current "sleep 1" ends, so up to a second can pass
    // before it exits. The long deadline leaves room for that.
    auto [ctx, cancel] = WithTimeout(ctx_, 60s);
    ASSERT_TRUE(sup_->Shutdown(ctx));
    cancel();
    EXPECT_TRUE(fs::exists(polite / "stopped")) << "asked to end, not killed";
    EXPECT_TRUE(logs.Matching("shutdown deadline expired").empty());
  }

  fs::path stubborn = Native("stubborn", kStubborn);
  // An explicit start is still accepted after the Shutdown above.
  ASSERT_TRUE(Start("stubborn"));
  ASSERT_TRUE(Appears(stubborn / "ready"));
  int pid = sup_->GetProcessInfo("stubborn")->PID;
  dbtest::LogCapture logs;
  // The process ignores SIGTERM, so these 200 ms run out and only a kill can end it. Shutdown
  // still returns Ok; the expiry is reported in the log.
  auto [ctx, cancel] = WithTimeout(ctx_, 200ms);
  ASSERT_TRUE(sup_->Shutdown(ctx));
  cancel();
  auto lines = logs.Matching("shutdown deadline expired");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(plugins: stubborn)"), std::string::npos) << lines[0];
  EXPECT_TRUE(Gone(pid)) << "killed once its deadline passed";
  EXPECT_EQ(Rows("stubborn", "plugin_shutdown"), 1);
  EXPECT_EQ(Rows("stubborn", "plugin_crashed"), 0);
}

TEST_F(SupervisorTest, TheRegistryStopsOrRenewsARunningProcess) {
  struct Case {
    std::string id, change;
    // Whether the process is expected to survive the Reconcile below.
    bool runs;
  } cases[] = {
      {"removed", "DELETE FROM plugins WHERE id = ?", false},
      {"off", "UPDATE plugins SET is_active = 0 WHERE id = ?", false},
      {"revoked", "UPDATE plugins SET install_state = 'revoked' WHERE id = ?", false},
      {"demoted", "UPDATE plugins SET trust_level = 'untrusted' WHERE id = ?", false},
      {"kept", "UPDATE plugins SET name = 'renamed' WHERE id = ?", true},
  };
  std::map<std::string, int> pids;
  for (const auto& c : cases) {
    Native(c.id, kSleeper);
    ASSERT_TRUE(Start(c.id, "run.sh", AutoStartPolicy()));
    pids[c.id] = sup_->GetProcessInfo(c.id)->PID;
    Exec(c.change, c.id);
  }
  // An update: the new version's program takes the old one's place.
  Native("updated", kSleeper);
  ASSERT_TRUE(Start("updated", "run.sh", AutoStartPolicy()));
  int old = sup_->GetProcessInfo("updated")->PID;
  // The added line gives the new version a digest of its own while it behaves like the old one.
  const std::string next = kSleeper + "# 2.0.0\n";
  fs::create_directories(dir_ / "updated" / "2.0.0");
  Write(dir_ / "updated" / "2.0.0" / "run.sh", next);
  // The catalog gets a 2.0.0 row copied from the existing one before the plugins row moves to that
  // version with the new digest. Reconcile runs after both, so it meets a finished update.
  Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) SELECT id, '2.0.0', name, runtime, entrypoint, package_url, sha256, "
       "min_pos_version, api_version, published_at FROM plugin_catalog WHERE id = 'updated'");
  Exec("UPDATE plugins SET version = '2.0.0', installed_sha256 = ? WHERE id = 'updated'", SHA256Hex(next));

  sup_->Reconcile(ctx_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sup_->IsRunning(c.id), c.runs);
    if (c.runs) {
      // The same pid shows that the process was left alone and not replaced by a new one.
      EXPECT_EQ(sup_->GetProcessInfo(c.id)->PID, pids[c.id]);
    } else {
      EXPECT_TRUE(Gone(pids[c.id]));
      EXPECT_EQ(Rows(c.id, "plugin_stopped"), 1);
    }
  }
  EXPECT_TRUE(Gone(old));
  auto now = sup_->GetProcessInfo("updated");
  ASSERT_TRUE(now);
  // The kernel's cwd link tells which version folder the new process runs in. A restart from 1.0.0
  // would pass the pid and row checks and fail here.
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(now->PID) / "cwd"),
            fs::canonical(dir_ / "updated" / "2.0.0"));
  EXPECT_EQ(Rows("updated", "plugin_started"), 2);
  EXPECT_EQ(Rows("updated", "plugin_crashed"), 0);
}

}  // namespace
}  // namespace cv::plugins
