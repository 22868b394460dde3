// The started till: where it is found, what environment it gets, how its end
// is reported, that it is stopped in order, and the readiness wait.
#include "desktop/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/desktop.h"
#include "platform/http/server.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"

namespace cv::desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::kHangLimit;
using testsupport::TempDir;

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  // The stream is a temporary that closes at the end of this statement. The text is then on file,
  // and no write handle stays open, with which Linux would refuse to execute the script.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ChildEnvironment, ControlVariablesAndOverrides) {
  // CV_DESKTOP_CONTROL_ADDRESS starts with the full name of a control variable, so it would be
  // lost if names were matched by prefix.
  std::vector<std::string> shell = {"PATH=/usr/bin",
                                    "CV_DESKTOP_CONTROL_ADDR=127.0.0.1:9",
                                    "CV_LISTEN_ADDR=:9999",
                                    "CV_DESKTOP_CONTROL_TOKEN=old",
                                    "CV_OPEN_BROWSER=1",
                                    "CV_DATA_DIR=/srv/till",
                                    "CV_DESKTOP_CONTROL_ADDRESS=kept"};
  EXPECT_EQ(filterEnv(shell, {"CV_DESKTOP_CONTROL_ADDR", "PATH"}),
            (std::vector<std::string>{"CV_LISTEN_ADDR=:9999", "CV_DESKTOP_CONTROL_TOKEN=old", "CV_OPEN_BROWSER=1",
                                      "CV_DATA_DIR=/srv/till", "CV_DESKTOP_CONTROL_ADDRESS=kept"}))
      << "whole names only, order kept";

  // The inherited CV_LISTEN_ADDR and CV_OPEN_BROWSER give way to the appended ones, because an
  // entry stays only when no later one has its name. That is why both show up near the end and not
  // at their old places.
  EXPECT_EQ(childEnv(shell, "127.0.0.1:8080", ControlChannel{"127.0.0.1:4000", std::string(64, 'a')}),
            (std::vector<std::string>{"PATH=/usr/bin", "CV_DATA_DIR=/srv/till", "CV_DESKTOP_CONTROL_ADDRESS=kept",
                                      "CV_OPEN_BROWSER=0", "CV_LISTEN_ADDR=127.0.0.1:8080",
                                      "CV_DESKTOP_CONTROL_ADDR=127.0.0.1:4000",
                                      "CV_DESKTOP_CONTROL_TOKEN=" + std::string(64, 'a')}));
  EXPECT_EQ(childEnv(shell, "127.0.0.1:41234", std::nullopt),
            (std::vector<std::string>{"PATH=/usr/bin", "CV_DATA_DIR=/srv/till", "CV_DESKTOP_CONTROL_ADDRESS=kept",
                                      "CV_OPEN_BROWSER=0", "CV_LISTEN_ADDR=127.0.0.1:41234"}))
      << "without a control server an inherited address is still removed";
}

TEST(ServerLocation, ProgramAndWorkingFolder) {
  TempDir root("install");
  std::string bin = root / "app/bin";
  std::filesystem::create_directories(bin);
  EXPECT_EQ(serverProgram(bin), "corvane-pos") << "not beside the shell: the search path";
  // An empty file without execute permission is enough here: serverProgram asks only whether a
  // regular file is there.
  std::ofstream(bin + "/corvane-pos") << "";
  EXPECT_EQ(serverProgram(bin), bin + "/corvane-pos");

  // From here the web folders are added from the least preferred place to the most preferred. The
  // earlier ones stay, so each step shows that the new folder wins over those already there.
  EXPECT_EQ(serverWorkdir(bin), bin) << "no web folder anywhere";
  std::filesystem::create_directories(root / "app/web");
  EXPECT_EQ(serverWorkdir(bin), root / "app");
  std::filesystem::create_directories(root / "app/Resources/web");
  EXPECT_EQ(serverWorkdir(bin), root / "app/Resources") << "Resources comes before the parent";
  std::filesystem::create_directories(bin + "/web");
  EXPECT_EQ(serverWorkdir(bin), bin) << "the shell's own folder first";
  EXPECT_TRUE(dirHasWeb(bin));
}

TEST(ChildProcess, ReportsHowItEnded) {
  TempDir dir("child");
  struct Case {
    const char* body;
    const char* end;
  };
  // "$$" is the script's own process id, so the third script ends by a signal and not by an exit
  // code, which takes the other branch of the end text.
  for (const Case& c : {Case{"exit 1\n", "exit status 1"}, Case{"exit 0\n", ""}, Case{"kill -9 $$\n", "signal: Killed"}}) {
    auto child = ChildProcess::Start(script(dir, "c.sh", c.body), dir.path(), {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE((*child)->WaitExited(kHangLimit));
    // An empty text inside the optional means status 0, while an optional without a value means
    // the child has not ended. Comparing whole optionals keeps the two apart.
    EXPECT_EQ((*child)->Exited(), std::optional<std::string>(c.end)) << c.body;
  }
  // The name has no slash, so it is looked up in the PATH of the test process, not in the empty
  // environment meant for the child. The failure comes before any fork.
  auto missing = ChildProcess::Start("corvane-pos-that-is-not-there", dir.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"corvane-pos-that-is-not-there\": executable file not found in $PATH");
  // Here the fork succeeds and the child's chdir fails. Its errno comes back through the pipe, so
  // Start returns an error instead of a child that ends with status 127.
  auto bad_dir = ChildProcess::Start(script(dir, "ok.sh", "exit 0\n"), dir / "no-such-folder", {});
  ASSERT_FALSE(bad_dir);
  EXPECT_NE(bad_dir.error().message().find("no such file or directory"), std::string::npos) << bad_dir.error().message();
}

TEST(ChildProcess, RunsWhereAndWithWhatItIsGiven) {
  TempDir dir("child-env");
  std::filesystem::create_directories(dir / "work");
  // The relative "out.txt" lands in the working folder, so finding it under "work" already proves
  // the chdir. The environment holds no PATH, which is enough because pwd and echo are built into
  // the shell.
  auto child = ChildProcess::Start(script(dir, "c.sh", "pwd > out.txt; echo \"$CV_LISTEN_ADDR\" >> out.txt\n"),
                                   dir / "work", {"CV_LISTEN_ADDR=127.0.0.1:1234"});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitExited(kHangLimit));
  EXPECT_EQ(testsupport::ReadFile(dir / "work/out.txt"), dir / "work" + "\n127.0.0.1:1234\n");
}

TEST(ChildProcess, StopAsksFirstAndKillsOnlyAfterTheGrace) {
  TempDir dir("child-stop");
  // A server that stops in order when asked.
  auto orderly = ChildProcess::Start(
      script(dir, "orderly.sh", "trap 'echo term > got; exit 0' TERM\necho up > up\nwhile :; do sleep 0.05; done\n"),
      dir.path(), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(orderly);
  // Asked only once its trap is set, which a busy machine may take a while to reach.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir / "up"); }));
  (*orderly)->Stop(kHangLimit);
  // Only the TERM trap writes this file, so its text proves that the request arrived and was
  // handled before any kill.
  EXPECT_EQ(testsupport::ReadFile(dir / "got"), "term\n");
  EXPECT_EQ((*orderly)->Exited(), std::optional<std::string>(""));

  // One that ignores the request is killed once the grace is over.
  auto stubborn = ChildProcess::Start(script(dir, "stubborn.sh", "trap '' TERM\necho up > up2\nwhile :; do sleep 0.05; done\n"),
                                      dir.path(), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(stubborn);
  // The marker has a name of its own because "up" from the first script is still in this folder
  // and would end the wait at once. Without the wait, SIGTERM could arrive before the trap is set
  // and end the script as "Terminated".
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir / "up2"); }));
  auto t0 = std::chrono::steady_clock::now();
  (*stubborn)->Stop(300ms);
  // Only the lower bound is checked: a kill before 300 ms would break the promise of the grace,
  // while a slow machine may well take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ((*stubborn)->Exited(), std::optional<std::string>("signal: Killed"));
}

TEST(ChildProcess, ReadinessWait) {
  TempDir dir("child-ready");
  auto gone = ChildProcess::Start(script(dir, "fail.sh", "exit 3\n"), dir.path(), {});
  ASSERT_TRUE(gone);
  // Nothing listens on this port, so the wait cannot end as ready and has to notice that the child
  // is gone.
  auto exited = waitUntilReady(Context(), **gone, "127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()));
  EXPECT_EQ(exited.outcome, Readiness::kExited);
  EXPECT_EQ(exited.exit_error, "exit status 3");

  // The listener belongs to the test and not to the child, which only sleeps, and nothing serves
  // on it. An address that takes connections while the child runs is thus enough for kReady.
  auto listening = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listening);
  auto running = ChildProcess::Start(script(dir, "run.sh", "sleep 30\n"), dir.path(), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(running);
  EXPECT_EQ(waitUntilReady(Context(), **running, listening->addr()).outcome, Readiness::kReady);
  (*running)->Stop(5s);
}

}  // namespace
}  // namespace cv::desktop
