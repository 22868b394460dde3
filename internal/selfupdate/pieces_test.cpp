// The self-update's pieces on their own: archive entries and extraction,
// moves, the smoke run, the marker, the reconciliation at start, rollback,
// the restart's tasks and the pruning of installer attempts.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

#include "internal/selfupdate/selfupdate_fixture_test.h"
#include "tests/support/log_capture.h"

namespace cv::selfupdate {
namespace {

using testing::Entry;
using testing::InstallTest;
using testing::VersionScript;
using testing::WriteTarGz;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteTextFile;

// Most cases here build small trees and scripts in a TempDir, call one function and check the
// files, the error text or the log it leaves. The plain TEST cases need nothing but their folder.
// The TEST_F cases run on InstallTest's dir_ and exe_ and replace process-wide calls through ops()
// or the plan, so that a restart can be tried without losing the test process. Steps inside one
// test often start from the files and flags the step before left behind, so their order matters.
TEST(Archive, EntryNamesStayInsideTheStage) {
  struct Case {
    std::string name;
    bool dir;
    std::string target;  // "" for a refusal, "skip" for a skipped entry
  } cases[] = {
      {"corvane-pos", false, "/s/corvane-pos"}, {"web/app.js", false, "/s/web/app.js"},
      {"./web/", true, "/s/web"},               {"./", true, "skip"},
      {".", false, ""},                          {"../x", false, ""},
      {"web/../../x", false, ""},                {"web/../x", false, ""},
      {"/etc/passwd", false, ""},                {"a\\..\\b", false, ""},
      {"a//b", false, "/s/a/b"},
  };
  // The stage is passed as "/s/" while the targets show one slash, and "a//b" becomes "/s/a/b":
  // separators are never doubled. "web/../x" would still end inside the stage, but a ".." part is
  // refused wherever it leads, also when written with backslashes. "./" as a folder is the stage
  // itself and is skipped; "." as a file is refused.
  for (const auto& c : cases) {
    auto t = archiveEntryTarget("/s/", c.name, c.dir);
    if (c.target.empty()) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().message(), "unsafe path in archive: " + c.name);
    } else {
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(t->skip ? "skip" : t->path, c.target) << c.name;
    }
  }
}

TEST(Archive, ExtractsRegularFilesAndFoldersOnly) {
  TempDir dir("extract");
  std::string archive = dir / "a.tar.gz";
  // 06755 is 0755 with both the set-user and the set-group bit, which the extraction has to drop.
  // The hard link names a file of this same archive and is still passed over, so it is the kind of
  // entry that decides, not where it points.
  ASSERT_TRUE(WriteTarGz(archive, {{"./", "", 0755, Entry::kDir},
                                   {"bin/", "", 0755, Entry::kDir},
                                   {"bin/tool", "#!/bin/sh\n", 06755},
                                   {"notes.txt", "hello", 0640},
                                   {"link", "/etc/passwd", 0777, Entry::kSymlink},
                                   {"hard", "notes.txt", 0644, Entry::kHardlink}}));
  ASSERT_TRUE(extractTarGz(archive, dir / "stage"));
  EXPECT_EQ(ReadFile(dir / "stage/bin/tool"), "#!/bin/sh\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "stage/bin/tool").c_str(), &st), 0);
  // The mask 07777 keeps the set-id bits in the comparison; with 0777 a file left at 06755 would
  // pass.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits are cleared";
  EXPECT_EQ(ReadFile(dir / "stage/notes.txt"), "hello");
  // symlink_status looks at the entry itself. A plain exists() follows the link and would answer
  // for its target instead.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "stage/link"))) << "links are passed over";
  EXPECT_FALSE(std::filesystem::exists(dir / "stage/hard"));

  WriteTextFile(dir / "broken.tar.gz", "not an archive");
  // The file has a fitting name but no gzip content; it must come back as an error, not as an
  // empty stage.
  EXPECT_FALSE(extractTarGz(dir / "broken.tar.gz", dir / "stage2"));
}

TEST(Archive, MovesCopyAcrossVolumesToTheSameResult) {
  TempDir dir("move");
  WriteTextFile(dir / "from/a/b.txt", "b");
  WriteTextFile(dir / "from/c.txt", "c");
  ASSERT_TRUE(moveDir(dir / "from", dir / "to"));
  EXPECT_EQ(ReadFile(dir / "to/a/b.txt"), "b");
  EXPECT_FALSE(std::filesystem::exists(dir / "from"));
  // /dev/shm is another file system than the temporary folder on this machine
  // when it exists; the rename fails there and the copy takes over.
  if (std::filesystem::is_directory("/dev/shm")) {
    TempDir shm_parent("move-other");
    // The process id keeps two test runs on one machine out of each other's folder.
    std::string other = "/dev/shm/cv-move-" + std::to_string(::getpid());
    ASSERT_TRUE(moveDir(dir / "to", other));
    EXPECT_EQ(ReadFile(other + "/a/b.txt"), "b");
    EXPECT_EQ(ReadFile(other + "/c.txt"), "c");
    // This goes back the other way, so moveFile has to copy across file systems too.
    ASSERT_TRUE(moveFile(other + "/c.txt", dir / "c2"));
    EXPECT_EQ(ReadFile(dir / "c2"), "c");
    // A file that moveFile copied must carry all three execute bits, for owner, group and others:
    // this is how a program is put in place.
    EXPECT_EQ(testsupport::FileMode(dir / "c2") & 0111, 0111u);
    // The folder lies outside dir, so it is removed by hand.
    std::filesystem::remove_all(other);
  }
}

// A move onto a volume that runs out of room says the disk is full, whatever
// call failed before the copy began, and leaves no half program behind.
TEST(Archive, AMoveOntoAFullVolumeSaysSoAndLeavesNothing) {
  TempDir dir("move-full");
  std::filesystem::create_directories(dir / "small");
  // Mounting needs privileges many test runs lack; the case is then skipped, not failed.
  if (::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "a small volume needs root to mount: " << std::strerror(errno);
  }
  // Declared after dir, so it is destroyed first: the volume is detached before the TempDir that
  // holds its mount point goes. MNT_DETACH works even while something on the volume is still open.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir / "small"};
  // 512 << 10 is 524288 bytes, eight times the 64k volume, so the copy starts and then runs out of
  // room.
  WriteTextFile(dir / "program", std::string(512 << 10, 'x'));
  Status st = moveFile(dir / "program", dir / "small/cv-new-corvane-pos");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoRoomForUpdate)) << st.error().message();
  EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos) << st.error().message();
  // The rename fails first because the target is another file system. Its error must not hide the
  // one from the copy, which tells the user what to do.
  EXPECT_EQ(st.error().message().find("cross-device"), std::string::npos) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "small/cv-new-corvane-pos"));
  EXPECT_TRUE(std::filesystem::exists(dir / "program")) << "what could not be moved stays where it was";
}

TEST(SmokeRun, ReadsTheLastLineTheProgramPrints) {
  TempDir dir("smoke");
  // An empty err stands for success. The script with "%080d" prints 80 zeros, of which the message
  // shows 64 and an ellipsis. The one that prints the right version and then exits with 3 shows
  // that good output does not excuse a failing exit status.
  struct Case {
    std::string label, script, err;
  } cases[] = {
      {"banner first", "echo Corvane POS\necho\necho ' 0.36.4 '", ""},
      {"nothing", "true", "prog --version reported \"\", want \"0.36.4\""},
      {"another version", "echo 0.36.3", "prog --version reported \"0.36.3\", want \"0.36.4\""},
      {"a long line", "printf '%080d\\n' 0",
       "prog --version reported \"" + std::string(64, '0') + "…\", want \"0.36.4\""},
      {"a failure", "echo 0.36.4; exit 3", "prog --version: exit status 3"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, and the messages name it "prog", without its folder.
    std::string prog = dir / "prog";
    WriteTextFile(prog, "#!/bin/sh\n" + c.script + "\n");
    ::chmod(prog.c_str(), 0755);
    auto st = smokeRun(prog, "0.36.4");
    EXPECT_EQ(st ? std::string() : st.error().message(), c.err) << c.label;
  }
  // Only the start of the message is checked, since the rest depends on how the system words the
  // failed start.
  EXPECT_NE(smokeRun(dir / "missing", "0.36.4").error().message().find("missing --version: "), std::string::npos);
  // A program that never ends is stopped at the limit (this case takes its 10 s).
  WriteTextFile(dir / "hang", "#!/bin/sh\nexec sleep 600\n");
  ::chmod((dir / "hang").c_str(), 0755);
  // The script uses exec, so the process that was started is itself the sleeper and stopping it
  // leaves no child behind.
  EXPECT_EQ(smokeRun(dir / "hang", "0.36.4").error().message(), "hang --version did not finish within 10s");
}

TEST(Marker, ReadsOnlyAWholeRegularFile) {
  TempDir dir("marker");
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(writePending(dir.path(), "0.36.4", now));
  auto p = readPending(dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "0.36.4");
  // The times are compared exactly, so a marker that rounded to whole seconds would fail here.
  EXPECT_EQ(p->swapped_at, now) << "fractional seconds survive the round trip";
  std::string marker = dir / std::string(kMarkerName);
  // Each make() puts one unusable thing at the marker's path. The JSON is 56 bytes, padded with
  // 4041 spaces to 4097; it would still parse, so only its size can refuse it. The link likewise
  // leads to a well-formed marker, so it is refused for being a link.
  struct Case {
    std::string label;
    std::function<void()> make;
  } absent[] = {
      {"4097 bytes", [&] { WriteTextFile(marker, R"({"version":"0.36.4","swapped_at":"2027-01-01T00:00:00Z"})" + std::string(4097 - 56, ' ')); }},
      {"a link", [&] {
         WriteTextFile(dir / "real", R"({"version":"0.36.4","swapped_at":"2027-01-01T00:00:00Z"})");
         std::filesystem::create_symlink(dir / "real", marker);
       }},
      {"a blank version", [&] { WriteTextFile(marker, R"({"version":"  ","swapped_at":"2027-01-01T00:00:00Z"})"); }},
      {"not JSON", [&] { WriteTextFile(marker, "0.36.4"); }},
      {"a folder", [&] { std::filesystem::create_directory(marker); }},
  };
  for (const auto& c : absent) {
    // remove_all clears a file, a link or a folder alike, and removes a link without touching its
    // target. Without it the valid marker from above would still be there and creating the link
    // would fail.
    std::filesystem::remove_all(marker);
    c.make();
    EXPECT_FALSE(readPending(dir.path())) << c.label;
  }
}

TEST_F(InstallTest, ReconcileAtStartupSettlesTheMarker) {
  struct Case {
    std::string label, marker_version;
    bool program_newer;  // the program file changed after the marker
    bool pending, kept;
    std::string line;
  } cases[] = {
      {"newer and waiting", "0.36.4", false, true, true, "[selfupdate] v0.36.4 was installed at "},
      {"the running one", "0.36.3", false, false, false, "[selfupdate] update to v0.36.3 is running (installed "},
      {"replaced afterwards", "0.36.4", true, false, false,
       "[selfupdate] dropped the v0.36.4 update marker: the binary was replaced after it was written"},
  };
  for (const auto& c : cases) {
    auto at = std::chrono::system_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(writePending(dir_.path(), c.marker_version, at));
    // Five minutes on either side of the marker's time make the order plain although time_t drops
    // the fraction of a second.
    auto mtime = std::chrono::system_clock::to_time_t(c.program_newer ? at + std::chrono::minutes(5) : at - std::chrono::minutes(5));
    utimbuf times{mtime, mtime};
    ::utime(exe_.c_str(), &times);
    EXPECT_EQ(CurrentStatus().RestartPending, c.pending) << c.label;
    // CurrentStatus has judged the marker already; writing it again makes sure ReconcileAtStartup
    // meets one too, whatever the first call did with it.
    if (c.program_newer) {
      ASSERT_TRUE(writePending(dir_.path(), c.marker_version, at));
    }
    bool pending = false;
    std::string logged = testsupport::Logged([&] { pending = ReconcileAtStartup(); });
    EXPECT_EQ(pending, c.pending) << c.label;
    // The lines that go on with a time are listed only up to it, hence the search for a part.
    EXPECT_NE(logged.find(c.line), std::string::npos) << c.label << ": " << logged;
    EXPECT_EQ(readPending(dir_.path()).has_value(), c.kept) << c.label;
    std::filesystem::remove(dir_ / std::string(kMarkerName));
  }
}

TEST_F(InstallTest, AStartAfterACrashInTheSwapUndoesIt) {
  // The new program runs, but the till stopped before its smoke run and marker.
  WriteTextFile(exe_ + ".bak", VersionScript("0.36.2"));
  WriteTextFile(dir_ / "web.bak/index.html", "older web");
  // The version being installed equals the running 0.36.3, which is how the start knows that the
  // new program is already in place and must be taken back.
  ASSERT_TRUE(writeIntent(dir_.path(), {.version = "0.36.3", .previous = "0.36.2", .web = dir_ / "web"}));
  std::string replaced;
  ops().exec_now = [&](const std::string& path) -> Status {
    replaced = path;
    return Ok();
  };
  std::string logged = testsupport::Logged([&] { EXPECT_FALSE(ReconcileAtStartup()); });
  EXPECT_NE(logged.find("[selfupdate] update to v0.36.3 did not finish before the till stopped; kept version v0.36.2"),
            std::string::npos)
      << logged;
  EXPECT_EQ(ReadFile(exe_), VersionScript("0.36.2"));
  EXPECT_EQ(ReadFile(dir_ / "web/index.html"), "older web");
  EXPECT_EQ(replaced, exe_) << "the previous program is started in this one's place";
  EXPECT_FALSE(readIntent(dir_.path()));

  // The previous program runs: the swap never reached its file; what it left is cleared.
  std::filesystem::rename(dir_ / "web", dir_ / "web.bak");
  WriteTextFile(dir_ / "cv-new-corvane-pos", "half");
  ASSERT_TRUE(writeIntent(dir_.path(), {.version = "0.36.4", .previous = "0.36.3", .web = dir_ / "web"}));
  replaced.clear();
  logged = testsupport::Logged([&] { ReconcileAtStartup(); });
  EXPECT_NE(logged.find("the update to v0.36.4 stopped before it was installed; kept version v0.36.3"), std::string::npos);
  // The right program is running already, so nothing is started in its place.
  EXPECT_EQ(replaced, "");
  EXPECT_EQ(ReadFile(dir_ / "web/index.html"), "older web");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cv-new-corvane-pos"));

  // A marker or swap record a power cut caught half-written beside the
  // program never took effect: the start clears it.
  WriteTextFile(dir_ / ("cv-" + std::string(kMarkerName) + ".tmp"), R"({"version":"0.3)");
  WriteTextFile(dir_ / ("cv-" + std::string(kIntentName) + ".tmp"), "");
  ReconcileAtStartup();
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("cv-" + std::string(kMarkerName) + ".tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("cv-" + std::string(kIntentName) + ".tmp")));

  // A guard's record of a rolled-back update becomes a problem once.
  WriteTextFile(lastFailurePath(), R"({"version":"0.36.4","kept":"0.36.3","reason":"the new program exited"})");
  logged = testsupport::Logged([&] { ReconcileAtStartup(); });
  EXPECT_NE(logged.find("[selfupdate] update to v0.36.4 could not start (the new program exited); kept version v0.36.3"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(logging::HasOpenProblem("selfupdate.update_failed"));
  EXPECT_FALSE(std::filesystem::exists(lastFailurePath()));
}

TEST(Rollback, ReportsEveryStepThatFailed) {
  TempDir dir("rollback");
  WriteTextFile(dir / "corvane-pos", "new");
  // There is no .bak file, so the rename back fails; the empty web path leaves no folder to
  // restore.
  auto st = rollbackSwap(dir / "corvane-pos", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("restore binary: rename ")) << st.error().message();
  // A line break would mean that the error of a second step was joined to the first.
  EXPECT_EQ(st.error().message().find('\n'), std::string::npos) << "no marker to remove is no error";
}

TEST_F(InstallTest, AFailedReplacementLeavesTheRestartPending) {
  RestartPlan plan = newRestartPlan(exe_, "0.36.4", "");
  plan.delay = 0ms;
  plan.watchdog_after = 0ms;
  plan.exec = [](const std::string&) -> Status { return Fail(Error("exec format error")); };
  std::string logged = testsupport::Logged([&] {
    // The order matters: without an idle check restartInto marks the idle moment as seen in the
    // shared state, and restartWatchdog waits for that mark without a limit. The other way round
    // this thread would hang.
    restartInto(plan);
    restartWatchdog(plan);
  });
  EXPECT_NE(logged.find("[selfupdate] re-exec into v0.36.4 failed: exec format error"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[selfupdate] v0.36.4 is installed but v0.36.3 is still running — restart pending"), std::string::npos);

  // Under a service manager a program that does not start is rolled back.
  WriteTextFile(exe_ + ".bak", VersionScript("0.36.3"));
  WriteTextFile(exe_, "#!/bin/sh\nexit 1\n");
  ::chmod(exe_.c_str(), 0755);
  plan.systemd = true;
  // Set beforehand, so that the check at the end shows the rollback cleared it.
  restartPendingFlag().store(true);
  logged = testsupport::Logged([&] { restartInto(plan); });
  EXPECT_NE(logged.find("[selfupdate] update to v0.36.4 could not start (corvane-pos --version: exit status 1); kept "
                        "version v0.36.3"),
            std::string::npos)
      << logged;
  // restartInto worked on a copy of the plan, but the copy points to the same shared state.
  EXPECT_TRUE(plan.shared->rolled_back.load());
  EXPECT_EQ(ReadFile(exe_), VersionScript("0.36.3"));
  EXPECT_FALSE(InstallPending()) << "the program back in place may be updated again";
}

TEST_F(InstallTest, PruningRemovesOldAttemptsOnly) {
  std::string updates_dir = ops().update_dir();
  WriteTextFile(updates_dir + "/attempt-1/setup.exe", std::string(1000, 'x'));
  WriteTextFile(updates_dir + "/attempt-2/cv-updater.ps1", "abc");
  WriteTextFile(updates_dir + "/updater.log", "log");
  // One second after the clock's epoch: no folder made today is older than that.
  EXPECT_EQ(PruneStaleAttempts(Time(std::chrono::seconds(1)))->folders, 0) << "nothing older than the cut-off";
  // While the hand-over flag is set nothing is pruned, even with a cut-off that covers everything.
  handOverFlag().store(true);
  EXPECT_EQ(PruneStaleAttempts(Time::max())->folders, 0);
  handOverFlag().store(false);
  auto pruned = PruneStaleAttempts(Time::max());
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->folders, 2);
  // 1000 bytes of setup.exe and 3 of the script; the log beside the folders is neither counted nor
  // removed.
  EXPECT_EQ(pruned->bytes, 1003);
  EXPECT_EQ(ReadFile(updates_dir + "/updater.log"), "log");
  std::filesystem::remove_all(updates_dir);
  EXPECT_EQ(PruneStaleAttempts(Time::max())->folders, 0) << "a missing folder is nothing to prune";
}

TEST(Restart, HealthIsAskedOnTheTillsOwnAddress) {
  // An address that means "listen everywhere" cannot be asked, so it turns into loopback of the
  // same family. "[::]:81" splits into "::" and "81", becomes "::1" and gets its brackets back
  // because the host contains a colon.
  struct Case {
    std::string listen, want;
  } cases[] = {{":8080", "127.0.0.1:8080"},     {"0.0.0.0:9000", "127.0.0.1:9000"}, {"[::]:81", "[::1]:81"},
               {"192.168.1.5:8080", "192.168.1.5:8080"}, {"", "127.0.0.1:8080"}};
  for (const auto& c : cases) EXPECT_EQ(healthHostPort(c.listen), c.want) << c.listen;
}

}  // namespace
}  // namespace cv::selfupdate
