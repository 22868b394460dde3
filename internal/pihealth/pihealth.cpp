/*
 * Finds out whether a Raspberry Pi has too weak a power supply and keeps the answer in one atomic
 * flag. Start launches a task that calls CheckOnce at intervals until its context ends; CheckOnce
 * asks the firmware tool first and reads the negotiated current only if that gave no finding.
 * Underpowered reads the flag without waiting for a check.
 */
#include "internal/pihealth/pihealth.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/tasks/group.h"

extern char** environ;

namespace cv::pihealth {

namespace {

constexpr auto kFirstCheck = std::chrono::seconds(15);
constexpr auto kInterval = std::chrono::seconds(300);
// Bits 0 and 16; either one is enough. 0x50005 has both, 0x20000 has neither.
constexpr uint64_t kUnderVoltageMask = 0x10001;
constexpr size_t kMaxOutput = 4096;

std::atomic<bool> g_underpowered{false};

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tool's standard output, or nothing when it could not run or failed.
std::optional<std::string> RunTool(const Context& ctx, const std::string& tool) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the tool; the copy made by dup2 as its standard
  // output does not inherit that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = tool, arg1 = "get_throttled";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  // The parent's write end is closed right after this, since the read loop sees end of file only
  // when no write end is left open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[512];
  bool killed = false;
  for (;;) {
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The 100 ms limit lets the loop notice a cancelled context even while the tool prints
    // nothing.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond the limit is still read but dropped, so that the tool cannot block on a full
    // pipe.
    if (out.size() < kMaxOutput) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child on the killed path too; otherwise it would stay a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string PiModel(const Board& board) {
  auto text = ReadFile(board.model_path);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\0' || text->back() == '\n')) text->pop_back();
  if (text->size() < 12 || !text->starts_with("Raspberry Pi")) return {};
  return *text;
}

bool ThrottledUnderpowered(std::string_view output) {
  std::string_view s = TrimSpace(output);
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return false;
  s = s.substr(eq + 1);
  // from_chars takes no "0x" in base 16, so the prefix is removed first.
  if (s.starts_with("0x")) s.remove_prefix(2);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  return (v & kUnderVoltageMask) != 0;
}

bool CurrentUnderpowered(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  uint32_t ma = 0;
  // The bytes 00 00 0b b8 give 0x0bb8, 3000 mA, which is too little. Without the unsigned cast a
  // byte such as b8 could be sign-extended and overwrite the higher bits.
  for (int i = 0; i < 4; ++i) ma = (ma << 8) | static_cast<unsigned char>(bytes[i]);
  return ma >= 1 && ma < 5000;
}

void CheckOnce(const Context& ctx, const Board& board) {
  if (PiModel(board).empty()) {
    g_underpowered.store(false);
    return;
  }
  if (g_underpowered.load()) return;
  bool found = false;
  if (auto out = RunTool(ctx, board.vcgencmd)) found = ThrottledUnderpowered(*out);
  if (!found) {
    if (auto current = ReadFile(board.current_path)) found = CurrentUnderpowered(*current);
  }
  if (found) {
    g_underpowered.store(true);
    logging::L().Warnf("power supply too weak for this board: USB devices may misbehave");
  }
}

void Start(const Context& ctx, tasks::Group& wg, const Board& board) {
  if (PiModel(board).empty()) return;
  // Both are captured by value because the task outlives this call, and the default board is a
  // temporary.
  wg.Go("pihealth.loop", [ctx, board] {
    logging::RecoverAndLog("pihealth.loop", [&] {
      if (!ctx.SleepFor(kFirstCheck)) return;
      CheckOnce(ctx, board);
      while (ctx.SleepFor(kInterval)) CheckOnce(ctx, board);
    });
  });
}

bool Underpowered() { return g_underpowered.load(); }

void ResetForTest() { g_underpowered.store(false); }

}  // namespace cv::pihealth
