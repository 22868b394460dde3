#pragma once
// The till server the shell starts: found beside the shell, given its
// environment, and tied to the shell's lifetime. On Linux the child runs in
// a process group of its own and is told to terminate when the shell's main
// thread ends, however the shell ends; the shell stops it in order when the
// window closes. The reaper thread waits for its end and keeps the result in
// a one-slot queue. Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace cv::desktop {

inline constexpr std::string_view kServerProgram = "corvane-pos";

// The folder of the running program ("." when it cannot be told).
std::string executableDir();
// Whether the folder holds a folder "web".
bool dirHasWeb(std::string_view dir);
// "corvane-pos" in the shell's folder when a file is there, else the bare
// name for the search path.
std::string serverProgram(std::string_view exe_dir);
// The shell's folder when it holds "web"; else the first of "Resources" in
// its parent and the parent itself that does; else the shell's folder.
std::string serverWorkdir(std::string_view exe_dir);

// The entries whose name (before the first "=") is none of names, in order.
std::vector<std::string> filterEnv(const std::vector<std::string>& env, const std::vector<std::string>& names);

struct ControlChannel {
  std::string addr;   // "127.0.0.1:<port>"
  std::string token;  // 64 hex digits
};
// The child's environment: the shell's without inherited control variables,
// then the browser switch, the listen address and, with a control server,
// its address and token. Later entries win over earlier ones of the same name.
std::vector<std::string> childEnv(const std::vector<std::string>& shell_env, std::string_view listen_addr,
                                  const std::optional<ControlChannel>& control);
// This process's environment as entries.
std::vector<std::string> processEnv();

class ChildProcess {
 public:
  // Starts program in workdir with env; its standard output and error are the
  // shell's. Must be called on the shell's main thread, whose end tells the
  // child to terminate.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& program, const std::string& workdir,
                                                     const std::vector<std::string>& env);
  ~ChildProcess();  // stops the child in order when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The end of the child once it ended: "" for status 0, else "exit status N"
  // or "signal: NAME". Never blocks.
  std::optional<std::string> Exited() const;
  // Waits for the end up to limit; true when it ended.
  bool WaitExited(std::chrono::nanoseconds limit) const;
  // Asks the child to stop (SIGTERM) and gives its stop sequence up to grace,
  // then kills it. Never kills first; returns once the child is gone.
  void Stop(std::chrono::nanoseconds grace);

 private:
  explicit ChildProcess(pid_t pid);
  // Sends sig to a child that was not reaped yet (to its group too when asked).
  void sendSignal(int sig, bool group);

  pid_t pid_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  std::optional<std::string> ended_;
  std::thread reaper_;
};

// The shell's order to stop its child: the server's stop takes up to half a
// minute (requests, background work, print jobs) before it is killed.
inline constexpr auto kChildStopGrace = std::chrono::seconds(30);

}  // namespace cv::desktop
