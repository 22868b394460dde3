#pragma once
// The shell's side of the window-mode link: the first read of the wanted
// mode before the pages load, and the long poll that follows every change,
// applies it on the window's thread and reports it back in the next poll. A
// till server that stays away for over a minute while the window hides the
// desktop gets a normal window back, until it answers again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/netaccess/http.h"

namespace cv::desktop {

struct shellPrefs {
  std::string WindowMode = "normal";
  bool LaunchOnStartup = false;
  uint64_t Rev = 0;
  bool Read = false;  // the server answered; false: the defaults above
};

// GET base + "/api/window-mode" ("?control=live" when live), 2 s. Any
// failure gives the defaults; a mode outside the four reads as "normal".
shellPrefs fetchShellPrefsWithControl(std::string_view base, bool live);

// The apply function hands the mode to the window's thread and calls done
// there once it is applied.
using ApplyFunc = std::function<void(const std::string& mode, std::function<void()> done)>;

struct WatchTimings {
  std::chrono::nanoseconds retry = std::chrono::seconds(2);        // between failed polls
  std::chrono::nanoseconds unreachable = std::chrono::seconds(60);  // then a desktop-hiding mode is left
  std::chrono::nanoseconds apply_wait = std::chrono::seconds(2);    // at most, for the window's thread
};

// Polls until ctx ends (which abandons a held poll at once). back (when
// given) is called once the server answers again after the window left a
// desktop-hiding mode for it: such a window has no reload button of its own,
// and its page has been the engine's error page for a while.
void watchShellMode(const Context& ctx, const netaccess::Client& client, std::string_view base,
                    const std::string& first_mode, uint64_t first_rev, const ApplyFunc& apply,
                    const WatchTimings& timings = {}, const std::function<void()>& back = {});

}  // namespace cv::desktop
