#pragma once
// The window mode this till wants, shared with the desktop shell that
// long-polls for it: the mode with a revision that grows by one at each
// change, and the mode the shell last reported as applied. One per process.
// One mutex guards every field and is never held while a caller waits (the
// waits release it). Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace cv::pages {

// A shell counts as attached when it polled no longer than this ago; a poll
// is held 25 seconds at the most, so a running shell polls again well within.
inline constexpr auto kShellAttachedWithin = std::chrono::seconds(60);

class ShellChannel {
 public:
  using NowFunc = std::function<Time()>;

  struct State {
    std::string mode;
    uint64_t rev = 0;
  };

  // Starts at revision 1 with mode through the four-mode rule; now is the
  // clock of Attached (the pinnable clock when none).
  explicit ShellChannel(std::string_view mode, NowFunc now = nullptr);

  State Snapshot() const;
  // Marks the mode as chosen on the server side; a different mode moves the
  // revision on and wakes every waiting poll.
  void SetMode(std::string_view mode);
  // SetMode only while the mode is still expected (true, also when next
  // changes nothing); false and no change otherwise.
  bool CompareAndSetMode(std::string_view expected, std::string_view next);

  // Set once at start when a desktop shell that can hand the screen back to
  // the desktop owns the window.
  void MarkExitPath();
  bool IsExitPath() const;

  // Lets a running shell's own window mode win once after a server start,
  // while nobody on the server side chose one. Never takes "fullscreen" or
  // "kiosk" over: a shell showing one of those is brought to the stored mode.
  bool AdoptIfUntouched(std::string_view applied);
  // A live poll just arrived with the shell's applied mode (possibly empty).
  void NoteSeen(std::string_view applied);
  // Whether the shell polled no longer than within ago.
  bool Attached(std::chrono::nanoseconds within) const;

  // Answers at once when the revision differs from since (also a lower one:
  // a shell that remembers a revision of an earlier server run), else when it
  // changes, the timeout passes or ctx ends, whichever comes first.
  State Wait(const Context& ctx, uint64_t since, std::chrono::nanoseconds timeout);
  // How many polls are inside Wait right now (the diagnostics and tests read
  // it to know a poll is held rather than guess from the time).
  size_t Waiting() const;
  // Whether the shell reports mode as applied within the timeout (at once
  // when it already has).
  bool WaitApplied(const Context& ctx, std::string_view mode, std::chrono::nanoseconds timeout);

 private:
  void storeLocked(std::string_view mode);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::condition_variable_any acked_;
  std::string mode_;
  uint64_t rev_ = 1;
  bool seen_ = false;
  Time last_seen_{};
  std::string last_applied_;
  bool exit_path_ = false;
  bool touched_ = false;
  bool adopted_ = false;
  size_t waiting_ = 0;
  NowFunc now_;
};

}  // namespace cv::pages
