// The link between two processes: a main till started as a program of its
// own with its own data folder and LAN identity, and this process as the
// following till, dialling through the peer transport pinned to its key.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/lantls/peer_transport.h"
#include "internal/lantls/fake_main_till_peer_test.h"
#include "internal/tilllink/client.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/files.h"
#include "tests/support/eventually.h"

extern char** environ;

namespace cv::tilllink {
namespace {

using testsupport::Eventually;

using namespace std::chrono_literals;

class MainProcess {
 public:
  MainProcess(const std::string& dir, int port) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string port_text = std::to_string(port);
    char* argv[] = {const_cast<char*>(CV_TILLLINK_MAIN_TILL), const_cast<char*>(dir.c_str()),
                    port_text.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, CV_TILLLINK_MAIN_TILL, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char pin[65] = {};
    EXPECT_EQ(std::fscanf(f, "port %d pin %64s", &port_, pin), 2);
    pin_ = pin;
    std::fclose(f);
  }
  ~MainProcess() { Stop(SIGTERM); }
  // Ends the process; the exit status.
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  int port() const { return port_; }
  const std::string& pin() const { return pin_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string pin_;
};

TEST(TwoTills, TheLinkOutlivesAMainTillThatStopsOrDies) {
  testsupport::TempDir main_data("main-data"), replica_data("replica-data");
  // The main till comes back on its port twice: one the kernel does not hand
  // out to the client's own reconnects meanwhile.
  const int free_port = testsupport::FreeLoopbackPort();
  ASSERT_NE(free_port, 0);
  auto main = std::make_unique<MainProcess>(main_data.path(), free_port);
  const int port = main->port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::mutex mu;
  std::string pin = main->pin(), seen_pin;
  ASSERT_EQ(pin.size(), 64u);
  auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
    std::lock_guard lock(mu);
    return lantls::PeerTarget{base, pin, ""};
  });
  std::vector<std::string> lost;
  // Each attempt probes before it dials, so a probe counted means the
  // attempt before it has ended.
  std::atomic<int> probes{0}, hellos{0};
  // A quiet spell a busy machine causes is no outage: the losses below are
  // the closed connection of a main till that died.
  Client client({.config = {.PingInterval = 200ms, .PeerTimeout = testsupport::kHangLimit},
                 .BackoffMin = 50ms,
                 .BackoffMax = 300ms,
                 .RecheckEvery = 5s,
                 .TargetOf = [&](const Context&) -> std::optional<Target> { return Target{base, "good"}; },
                 .Probe = [&](const Context&, const Target&) -> Result<int> {
                   ++probes;
                   return 1;
                 },
                 .OnHello = [&](const Context&, const Hello& h, std::string_view p) {
                   ++hellos;
                   std::lock_guard lock(mu);
                   seen_pin = std::string(p);
                   EXPECT_EQ(h.role, "main");
                   EXPECT_EQ(h.peer_till_id, "till-1");
                 },
                 .OnLost = [&](const Context&, std::string_view why) {
                   std::lock_guard lock(mu);
                   lost.emplace_back(why);
                 }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { client.Run(ctx); });
  {
    auto [wait, stop] = WithTimeout(Context::Background(), testsupport::kHangLimit);
    ASSERT_TRUE(client.WaitLinkChanged(wait));
    stop();
  }
  ASSERT_TRUE(client.Linked());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_pin, pin);
  }

  // An orderly stop says bye: no outage is shown, and the restarted main till
  // (same port, same key) is linked again.
  EXPECT_EQ(main->Stop(SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return !client.Linked(); }));
  EXPECT_EQ(client.Status().LostAt, TimePoint{});
  main = std::make_unique<MainProcess>(main_data.path(), port);
  EXPECT_EQ(main->pin(), pin);
  ASSERT_TRUE(Eventually([&] { return client.Linked(); }));

  // A main till that dies without a word: the link is lost, its last frame noted.
  main->Stop(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return client.Status().LostAt != TimePoint{}; }));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(lost.empty());
  }

  // Another key at that address is refused before any frame: the client never
  // links. Two probes after the new main till answers on the port, the
  // attempt between them has dialled it and ended.
  testsupport::TempDir other_data("other-main");
  const int hellos_before = hellos.load();
  main = std::make_unique<MainProcess>(other_data.path(), port);
  EXPECT_NE(main->pin(), pin);
  const int probes_before = probes.load();
  ASSERT_TRUE(Eventually([&] { return probes.load() >= probes_before + 2; }));
  EXPECT_FALSE(client.Linked());
  EXPECT_EQ(hellos.load(), hellos_before) << "no hello from a till of another key";
  EXPECT_EQ(client.Status().Mode, LinkConnecting);
  cancel();
  runner.join();
  restore();
}

}  // namespace
}  // namespace cv::tilllink
